// Test stand-in for the backend's event socket (/ui/events): records the sockets the page opens
// and lets a test push an event frame to the open one.
import { act } from "@testing-library/react";
import { vi } from "vitest";

export class TestEventSocket {
  static all: TestEventSocket[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  closed = false;
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {
    TestEventSocket.all.push(this);
  }
  close() {
    this.closed = true;
  }
}

// Replaces the global WebSocket until vi.unstubAllGlobals().
export function installEventSocket(): void {
  TestEventSocket.all = [];
  vi.stubGlobal("WebSocket", TestEventSocket);
}

// The backend sends one event on the page's open event socket.
export async function pushEvent(type: string, payload: unknown): Promise<void> {
  const socket = TestEventSocket.all.filter((candidate) => !candidate.closed).at(-1);
  if (socket === undefined) throw new Error("the page has no event socket open");
  await act(async () => {
    socket.onmessage?.({ data: JSON.stringify({ type, payload }) });
    await Promise.resolve();
  });
}
