import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import {
  FakeSockets,
  TEST_TOKEN,
  expect_attempts_after,
  install_host_token,
} from "../test/screenTestFakes";

type ControlModule = typeof import("./ScreenControlSocket");

let controlModule: ControlModule;
let postMessage: ReturnType<typeof install_host_token>;
let sockets: FakeSockets;
let onStatusChange: Mock<(open: boolean) => void>;

beforeEach(async () => {
  vi.useFakeTimers();
  // A fresh request layer each time, so every test starts with no cached token.
  vi.resetModules();
  controlModule = await import("./ScreenControlSocket");
  postMessage = install_host_token();
  sockets = new FakeSockets();
  onStatusChange = vi.fn();
});

afterEach(() => {
  vi.useRealTimers();
  delete window.webkit;
});

function newControl() {
  return new controlModule.ScreenControlSocket(onStatusChange, sockets.create);
}

describe("ScreenControlSocket connection", () => {
  it("opens the control socket with the token as its only subprotocol and reports open and closed", async () => {
    const control = newControl();
    await control.connect();
    const socket = sockets.latest();
    expect(socket.url).toBe("ws://127.0.0.1:8765/screen/control");
    expect(socket.protocols).toEqual([TEST_TOKEN]);
    expect(onStatusChange).not.toHaveBeenCalled();
    socket.serverOpens();
    socket.fails();
    expect(onStatusChange.mock.calls).toEqual([[true], [false]]);
    control.close();
  });

  it("backs off 500, 1000, 2000, 4000, 5000, 5000 ms while the backend is down, and from 500 ms after an open", async () => {
    const control = newControl();
    await control.connect();
    sockets.latest().fails();
    await expect_attempts_after(sockets, [500, 1000, 2000, 4000, 5000, 5000], true);
    await expect_attempts_after(sockets, [5000], false);
    sockets.latest().serverOpens();
    sockets.latest().fails();
    await expect_attempts_after(sockets, [500, 1000], true);
    control.close();
  });

  it("schedules one reconnect for an error followed by a close, and closes the failed socket", async () => {
    const control = newControl();
    await control.connect();
    const socket = sockets.latest();
    socket.fails();
    expect(socket.closeCalls).toBe(1);
    expect(vi.getTimerCount()).toBe(1);
    control.close();
  });

  it.each([
    ["the host refuses the token", () => postMessage.mockRejectedValueOnce(new Error("refused"))],
    ["the socket cannot be created", () => (sockets.throwOnCreate = true)],
  ])("retries after 500 ms when %s", async (_case, breakIt) => {
    breakIt();
    const control = newControl();
    await control.connect();
    expect(sockets.all).toHaveLength(0);
    sockets.throwOnCreate = false;
    await expect_attempts_after(sockets, [500], false);
    control.close();
  });
});

describe("ScreenControlSocket close", () => {
  it("cancels a pending reconnect; nothing follows", async () => {
    const control = newControl();
    await control.connect();
    sockets.latest().fails();
    control.close();
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(60000);
    expect(sockets.all).toHaveLength(1);
  });

  it("while the token is being obtained ends with no socket", async () => {
    let answer!: (token: string) => void;
    postMessage.mockImplementationOnce(() => new Promise<unknown>((resolve) => (answer = resolve)));
    const control = newControl();
    const connecting = control.connect();
    control.close();
    answer(TEST_TOKEN);
    await connecting;
    await vi.advanceTimersByTimeAsync(60000);
    expect(sockets.all).toHaveLength(0);
  });

  it("closes the open socket and reports it closed once, ignoring its late close", async () => {
    const control = newControl();
    await control.connect();
    const socket = sockets.latest();
    socket.serverOpens();
    control.close();
    expect(socket.closeCalls).toBe(1);
    expect(onStatusChange.mock.calls).toEqual([[true], [false]]);
    socket.onclose?.(new Event("close") as CloseEvent);
    await vi.advanceTimersByTimeAsync(60000);
    expect(onStatusChange).toHaveBeenCalledTimes(2);
    expect(sockets.all).toHaveLength(1);
  });

  it("connects again after a close; the old socket's late close leaves the new one alone", async () => {
    const control = newControl();
    await control.connect();
    const old = sockets.latest();
    old.serverOpens();
    control.close();
    await control.connect();
    const fresh = sockets.latest();
    fresh.serverOpens();
    old.onclose?.(new Event("close") as CloseEvent);
    await vi.advanceTimersByTimeAsync(60000);
    expect(onStatusChange.mock.calls).toEqual([[true], [false], [true]]);
    expect(sockets.all).toHaveLength(2);
    control.sendKey({ key: "a" });
    expect(fresh.sent).toHaveLength(1);
    control.close();
  });
});

describe("ScreenControlSocket send", () => {
  it("sends touches and keys as JSON envelopes while open", async () => {
    const control = newControl();
    await control.connect();
    sockets.latest().serverOpens();
    control.sendTouch({ x: 0.25, y: 1, action: "down" });
    control.sendKey({ key: "Enter" });
    control.send("remote_key", { key: "a" });
    expect(sockets.latest().sent.map((text) => JSON.parse(text) as unknown)).toEqual([
      { type: "remote_touch", payload: { x: 0.25, y: 1, action: "down" } },
      { type: "remote_key", payload: { key: "Enter" } },
      { type: "remote_key", payload: { key: "a" } },
    ]);
    control.close();
  });

  it("drops what is sent while the socket is not open, and sends none of it later", async () => {
    const control = newControl();
    control.sendKey({ key: "a" });
    await control.connect();
    const first = sockets.latest();
    control.sendKey({ key: "b" });
    first.serverOpens();
    first.fails();
    control.sendTouch({ x: 0.5, y: 0.5, action: "up" });
    await expect_attempts_after(sockets, [500], false);
    const second = sockets.latest();
    control.sendKey({ key: "c" });
    second.serverOpens();
    control.sendKey({ key: "d" });
    expect(first.sent).toEqual([]);
    expect(second.sent).toEqual([JSON.stringify({ type: "remote_key", payload: { key: "d" } })]);
    control.close();
  });

  it("ignores a send that throws", async () => {
    const control = newControl();
    await control.connect();
    const socket = sockets.latest();
    socket.serverOpens();
    socket.send = () => {
      throw new DOMException("gone", "InvalidStateError");
    };
    expect(() => control.sendKey({ key: "a" })).not.toThrow();
    control.close();
  });
});
