// Shape checks on successful answers, so a card never maps over something that
// is not a list or reads members of something that is not an object. A wrong
// shape fails like an answer that is not JSON: with an error that is not of the
// feature's class, which cards turn into their own fallback text.

export type JsonRecord = Record<string, unknown>;

export function is_record(value: unknown): value is JsonRecord {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function unexpected(path: string): TypeError {
  return new TypeError(`Unexpected answer from ${path}`);
}

export function expect_list<T>(path: string, answer: unknown): T[] {
  if (!Array.isArray(answer)) throw unexpected(path);
  return answer as T[];
}

export function expect_record<T>(path: string, answer: unknown): T {
  if (!is_record(answer)) throw unexpected(path);
  return answer as T;
}

export function expect_record_or_null<T>(path: string, answer: unknown): T | null {
  if (answer !== null && !is_record(answer)) throw unexpected(path);
  return answer as T | null;
}
