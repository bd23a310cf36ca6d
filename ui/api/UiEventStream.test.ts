import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";

type Api = typeof import("./index");

const TOKEN = "0123456789abcdef".repeat(4);

// Stands in for the browser's socket so the test can step through the
// handshake outcomes; the real socket is covered by the browser test.
class FakeWebSocket {
  static instances: FakeWebSocket[] = [];
  static throwOnCreate = false;
  onopen: ((event: Event) => void) | null = null;
  onclose: ((event: CloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  onmessage: ((event: MessageEvent) => void) | null = null;
  closeCalls = 0;

  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {
    if (FakeWebSocket.throwOnCreate) {
      throw new SyntaxError("bad subprotocol");
    }
    FakeWebSocket.instances.push(this);
  }

  close(): void {
    this.closeCalls += 1;
  }

  serverOpens(): void {
    this.onopen?.(new Event("open"));
  }

  // What a browser reports for a refused or dropped connection: error, then close.
  fails(): void {
    this.onerror?.(new Event("error"));
    this.onclose?.(new Event("close") as CloseEvent);
  }

  receives(data: unknown): void {
    this.onmessage?.(new MessageEvent("message", { data }));
  }
}

function latest(): FakeWebSocket {
  const socket = FakeWebSocket.instances.at(-1);
  if (!socket) {
    throw new Error("no socket created");
  }
  return socket;
}

let api: Api;
let postMessage: Mock<(message: unknown) => Promise<unknown>>;
let onPairingRequest: Mock<(payload: unknown) => void>;

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  api = await import("./index");
  FakeWebSocket.instances = [];
  FakeWebSocket.throwOnCreate = false;
  vi.stubGlobal("WebSocket", FakeWebSocket);
  postMessage = vi.fn(async (_message: unknown): Promise<unknown> => TOKEN);
  window.webkit = { messageHandlers: { halcyra: { postMessage } } };
  onPairingRequest = vi.fn();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete window.webkit;
});

// A stream whose pairing requests reach the listener through an event bus.
function streamTo(listener: (payload: unknown) => void) {
  const bus = new api.UiEventBus();
  bus.subscribe("pairing_request", listener);
  return new api.UiEventStream(bus);
}

// Steps time to just before and then onto each expected delay, checking that
// exactly one new attempt happens at the delay and none before it.
async function expectAttemptsAfter(delays: number[], failEach: boolean): Promise<void> {
  for (const delay of delays) {
    const before = FakeWebSocket.instances.length;
    await vi.advanceTimersByTimeAsync(delay - 1);
    expect(FakeWebSocket.instances.length, `no attempt before ${delay} ms`).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(FakeWebSocket.instances.length, `attempt at ${delay} ms`).toBe(before + 1);
    if (failEach) {
      latest().fails();
    }
  }
}

describe("UiEventStream connection", () => {
  it("connects to the ws form of the backend origin with the token as its only subprotocol", async () => {
    const stream = streamTo(onPairingRequest);
    await stream.open();
    expect(latest().url).toBe("ws://127.0.0.1:8765/ui/events");
    expect(latest().protocols).toEqual([TOKEN]);
    stream.close();
  });

  it("backs off 500, 1000, 2000, 4000, 8000, 10000, 10000 ms while the backend is down", async () => {
    const stream = streamTo(onPairingRequest);
    await stream.open();
    expect(FakeWebSocket.instances).toHaveLength(1);
    latest().fails();
    await expectAttemptsAfter([500, 1000, 2000, 4000, 8000, 10000, 10000], true);
    stream.close();
  });

  it("restarts the back-off at 500 ms after a successful open", async () => {
    const stream = streamTo(onPairingRequest);
    await stream.open();
    latest().fails();
    await expectAttemptsAfter([500, 1000], true);
    await expectAttemptsAfter([2000], false);
    latest().serverOpens();
    latest().fails();
    await expectAttemptsAfter([500, 1000], true);
    stream.close();
  });

  it("schedules one reconnect for an error followed by a close, and closes the failed socket", async () => {
    const stream = streamTo(onPairingRequest);
    await stream.open();
    const first = latest();
    first.fails();
    expect(first.closeCalls).toBe(1);
    expect(vi.getTimerCount()).toBe(1);
    stream.close();
  });

  it.each([
    ["the host refuses the token", () => postMessage.mockRejectedValueOnce(new Error("refused"))],
    ["the socket cannot be created", () => (FakeWebSocket.throwOnCreate = true)],
  ])("retries after 500 ms when %s", async (_case, breakIt) => {
    breakIt();
    const stream = streamTo(onPairingRequest);
    await stream.open();
    expect(FakeWebSocket.instances).toHaveLength(0);
    FakeWebSocket.throwOnCreate = false;
    await expectAttemptsAfter([500], false);
    stream.close();
  });
});

describe("UiEventStream close", () => {
  it("cancels a pending reconnect; nothing follows", async () => {
    const stream = streamTo(onPairingRequest);
    await stream.open();
    latest().fails();
    expect(vi.getTimerCount()).toBe(1);
    stream.close();
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(60000);
    expect(FakeWebSocket.instances).toHaveLength(1);
  });

  it("while the token is being obtained ends with no socket created", async () => {
    let answer!: (token: string) => void;
    postMessage.mockImplementationOnce(() => new Promise<unknown>((resolve) => (answer = resolve)));
    const stream = streamTo(onPairingRequest);
    const opening = stream.open();
    stream.close();
    answer(TOKEN);
    await opening;
    await vi.advanceTimersByTimeAsync(60000);
    expect(FakeWebSocket.instances).toHaveLength(0);
  });

  it("closes the open socket, schedules nothing after its close, and delivers no more events", async () => {
    const stream = streamTo(onPairingRequest);
    await stream.open();
    const socket = latest();
    socket.serverOpens();
    stream.close();
    expect(socket.closeCalls).toBe(1);
    socket.receives(
      JSON.stringify({
        type: "pairing_request",
        payload: { confirmation_id: "c", device_name: "P" },
      }),
    );
    socket.onclose?.(new Event("close") as CloseEvent);
    await vi.advanceTimersByTimeAsync(60000);
    expect(FakeWebSocket.instances).toHaveLength(1);
    expect(onPairingRequest).not.toHaveBeenCalled();
  });
});

describe("UiEventStream dispatch", () => {
  it("hands the payload of a pairing request to the callback", async () => {
    const stream = streamTo(onPairingRequest);
    await stream.open();
    const payload = { confirmation_id: "c-1", device_name: "Pixel 8", extra: 1 };
    latest().receives(JSON.stringify({ type: "pairing_request", payload }));
    expect(onPairingRequest).toHaveBeenCalledExactlyOnceWith(payload);
    stream.close();
  });

  it.each([
    [
      "another type",
      JSON.stringify({ type: "device_connected", payload: { confirmation_id: "c" } }),
    ],
    ["text that is not JSON", "{not json"],
    ["a frame that is not text", new ArrayBuffer(8)],
    [
      "a pairing request without confirmation_id",
      JSON.stringify({ type: "pairing_request", payload: { device_name: "P" } }),
    ],
    [
      "a pairing request with an empty confirmation_id",
      JSON.stringify({ type: "pairing_request", payload: { confirmation_id: "" } }),
    ],
    [
      "a pairing request whose confirmation_id is not text",
      JSON.stringify({ type: "pairing_request", payload: { confirmation_id: 5 } }),
    ],
    ["a pairing request without payload", JSON.stringify({ type: "pairing_request" })],
    ["a JSON value that is not an object", "null"],
  ])("ignores %s", async (_case, data) => {
    const stream = streamTo(onPairingRequest);
    await stream.open();
    latest().serverOpens();
    latest().receives(data);
    expect(onPairingRequest).not.toHaveBeenCalled();
    expect(vi.getTimerCount()).toBe(0);
    expect(latest().closeCalls).toBe(0);
    stream.close();
  });
});
