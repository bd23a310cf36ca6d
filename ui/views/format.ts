// Short texts the cards build from backend values. Pure, and total: every
// input gives a text, so a card never has to guard a call.

// Halves round upward (Math.round), which is the rule for every unit here.
function round_half_up(value: number): number {
  return Math.round(value);
}

// ISO 8601 as the backend sends it; without an offset the text is local time.
function parse_timestamp(timestamp: string): number {
  if (typeof timestamp !== "string") {
    return Number.NaN;
  }
  return Date.parse(timestamp);
}

export function format_relative_time(timestamp: string): string {
  const then = parse_timestamp(timestamp);
  if (Number.isNaN(then)) {
    return "unknown";
  }
  const seconds = Math.max(0, round_half_up((Date.now() - then) / 1000));
  if (seconds < 60) {
    return `${seconds}s ago`;
  }
  const minutes = round_half_up(seconds / 60);
  if (minutes < 60) {
    return `${minutes}m ago`;
  }
  // From the rounded minutes on purpose: 89.5 minutes read "2h ago".
  const hours = round_half_up(minutes / 60);
  return `${hours}h ago`;
}

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

export function format_byte_size(bytes: number): string {
  const n = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  // The unit comes from the unrounded count, so 1,048,575 bytes stay "1024.0 KB".
  // n / 1024^k is exact in binary, so toFixed rounds true halves upward.
  if (n < KIB) {
    return `${round_half_up(n)} B`;
  }
  if (n < MIB) {
    return `${(n / KIB).toFixed(1)} KB`;
  }
  if (n < GIB) {
    return `${(n / MIB).toFixed(1)} MB`;
  }
  return `${(n / GIB).toFixed(1)} GB`;
}

// Shared by both initials variants; they differ only in which end of a name
// without two words or two ASCII letters they take.
function initials(name: string, fallbackEnd: "first" | "last"): string {
  const trimmed = typeof name === "string" ? name.trim() : "";
  if (trimmed === "") {
    return "?";
  }
  const words = trimmed.split(/\s+/);
  if (words.length >= 2) {
    const first = Array.from(words[0] ?? "")[0] ?? "";
    const second = Array.from(words[1] ?? "")[0] ?? "";
    return `${first}${second}`.toUpperCase();
  }
  const letters = trimmed.replace(/[^A-Za-z]/g, "");
  if (letters.length >= 2) {
    return letters.slice(0, 2).toUpperCase();
  }
  const chars = Array.from(trimmed);
  const picked = fallbackEnd === "last" ? chars.slice(-2) : chars.slice(0, 2);
  return picked.join("").toUpperCase();
}

// A bare phone number shows its last two digits in a conversation avatar...
export function avatar_initials(name: string): string {
  return initials(name, "last");
}

// ...and the plus sign with the first digit on the call overlay.
export function caller_initials(name: string): string {
  return initials(name, "first");
}

// `locales` exists for tests; the page always uses the user's own locale.
export function format_clock_time(timestamp: string, locales?: string): string {
  const then = parse_timestamp(timestamp);
  if (Number.isNaN(then)) {
    return "";
  }
  return new Date(then).toLocaleTimeString(locales, { hour: "numeric", minute: "2-digit" });
}
