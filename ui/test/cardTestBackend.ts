// Test stand-in for the two parties the page talks to: the backend behind fetch and the host behind
// the script message bridge. The real request layer runs on top of it.
import { act } from "@testing-library/react";
import { vi } from "vitest";

export interface RecordedCall {
  method: string;
  path: string;
  query?: string; // as sent, with its leading "?"; only when there is one
  body: string | null;
}

export type Answer =
  { status: number; statusText?: string; body: string } | { unreachable: string };
type Handler = (call: RecordedCall) => Answer | Promise<Answer>;

export const TEST_UI_TOKEN = "ab".repeat(32);

export function json(body: unknown, status = 200): Answer {
  return { status, body: JSON.stringify(body) };
}

export function unreachable(reason = "Failed to fetch"): Answer {
  return { unreachable: reason };
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((done) => {
    resolve = done;
  });
  return { promise, resolve };
}

// Minimal answer object: the request layer only reads these members.
function toResponse(answer: { status: number; statusText?: string; body: string }): Response {
  return {
    status: answer.status,
    statusText: answer.statusText ?? "",
    ok: answer.status >= 200 && answer.status < 300,
    text: () => Promise.resolve(answer.body),
    json: () => Promise.resolve().then(() => JSON.parse(answer.body) as unknown),
  } as unknown as Response;
}

export class FakeBackend {
  readonly calls: RecordedCall[] = [];
  readonly hostCommands: { cmd: string; args: Record<string, unknown> }[] = [];
  hostCommandResult: (cmd: string, args: Record<string, unknown>) => Promise<unknown> = (cmd) =>
    cmd === "get_ui_token" ? Promise.resolve(TEST_UI_TOKEN) : Promise.resolve(null);
  private readonly routes = new Map<string, Handler>();

  // `path` may end in "*" to match any rest of the path.
  on(method: string, path: string, handler: Handler): this {
    this.routes.set(`${method} ${path}`, handler);
    return this;
  }

  callsTo(method: string, path: string): RecordedCall[] {
    return this.calls.filter((call) => call.method === method && call.path === path);
  }

  install(): void {
    vi.stubGlobal("fetch", async (input: string, init?: RequestInit) => {
      const url = new URL(input);
      const call: RecordedCall = {
        method: init?.method ?? "GET",
        path: url.pathname,
        body: typeof init?.body === "string" ? init.body : null,
        ...(url.search === "" ? {} : { query: url.search }),
      };
      this.calls.push(call);
      const handler = this.find(call);
      const answer = handler ? await handler(call) : json({ detail: "Not Found" }, 404);
      if ("unreachable" in answer) throw new TypeError(answer.unreachable);
      return toResponse(answer);
    });
    window.webkit = {
      messageHandlers: {
        halcyra: {
          postMessage: (message) => {
            this.hostCommands.push({ cmd: message.cmd, args: message.args });
            return this.hostCommandResult(message.cmd, message.args);
          },
        },
      },
    };
  }

  private find(call: RecordedCall): Handler | undefined {
    const exact = this.routes.get(`${call.method} ${call.path}`);
    if (exact) return exact;
    for (const [key, handler] of this.routes) {
      if (key.endsWith("*") && `${call.method} ${call.path}`.startsWith(key.slice(0, -1)))
        return handler;
    }
    return undefined;
  }
}

// Moves fake time on and lets every answer and re-render that became due settle.
export async function advance(ms = 0): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
