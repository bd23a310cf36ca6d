import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PairedDevice, ScreenSource, ScreenState } from "../api";
import { ScreenMirrorCard, SCREEN_POLL_MS, screen_source_note } from "./ScreenMirrorCard";
import {
  FakeBackend,
  TEST_UI_TOKEN,
  advance,
  deferred,
  json,
  type Answer,
} from "../test/cardTestBackend";
import { NO_WEBCODECS_MESSAGE } from "./ScreenStreamReceiver";
import { FakeCodecs, FakeSockets, type FakeSocket } from "../test/screenTestFakes";

const LIVE: ScreenState = {
  streaming: true,
  device_id: "p1",
  device_name: "Pixel 8",
  error: null,
};
const IDLE: ScreenState = { streaming: false, device_id: null, device_name: null, error: null };
const HINT = 'Start "Screen Share" from the phone app to mirror and remotely control it here.';
const BOX = { left: 100, top: 50, width: 400, height: 800 };

let backend: FakeBackend;
let state: ScreenState;
let sockets: FakeSockets;
let codecs: FakeCodecs | null;
let fullscreen: Element | null;

function installFullscreen() {
  fullscreen = null;
  const change = (element: Element | null) => {
    fullscreen = element;
    document.dispatchEvent(new Event("fullscreenchange"));
  };
  Object.defineProperty(document, "fullscreenElement", {
    configurable: true,
    get: () => fullscreen,
  });
  document.exitFullscreen = vi.fn(async () => change(null));
  HTMLElement.prototype.requestFullscreen = vi.fn(async function (this: HTMLElement) {
    change(this);
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  state = LIVE;
  backend = new FakeBackend();
  backend.on("GET", "/screen/state", () => json(state));
  backend.install();
  sockets = new FakeSockets();
  codecs = new FakeCodecs();
  installFullscreen();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function mount(devices: PairedDevice[] = []) {
  const view = render(
    <ScreenMirrorCard devices={devices} platform={{ createSocket: sockets.create, codecs }} />,
  );
  await advance();
  return view;
}

const socketAt = (path: string): FakeSocket | undefined =>
  sockets.all.filter((socket) => socket.url.endsWith(path)).at(-1);
const control = () => socketAt("/screen/control");
const stream = () => socketAt("/screen/ws-stream");
const dialog = () => screen.queryByRole("dialog", { name: "Screen mirror viewer" });
const canvas = () => document.querySelector("canvas.screen-canvas") as HTMLCanvasElement;
const sentByControl = () => (control()?.sent ?? []).map((text) => JSON.parse(text) as unknown);
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

// Opens the viewer and brings both sockets up; the canvas gets a box on screen.
async function openViewer({ open = true, box = BOX } = {}) {
  fireEvent.click(button("Open Viewer"));
  await advance();
  if (open) {
    control()?.serverOpens();
    stream()?.serverOpens();
  }
  canvas().getBoundingClientRect = () => ({ ...box, x: box.left, y: box.top }) as DOMRect;
  await advance();
}

describe("ScreenMirrorCard", () => {
  it.each([
    ["before the first answer", null, [], "Idle", HINT],
    ["while idle", IDLE, [], "Idle", HINT],
    ["live, named by the state", LIVE, [], "Live", "Mirroring Pixel 8"],
    [
      "live, named by the listed device even when offline",
      { ...LIVE, device_name: null },
      [{ id: "p1", device_name: "Galaxy", connected: false }],
      "Live",
      "Mirroring Galaxy",
    ],
    [
      "live, unknown device",
      { ...LIVE, device_name: null, device_id: "x" },
      [],
      "Live",
      "Mirroring phone",
    ],
  ])(
    "%s: the pill, the text and the buttons",
    async (_case, answer, devices: PairedDevice[], pill, text) => {
      if (answer === null) backend.on("GET", "/screen/state", () => deferred<Answer>().promise);
      else state = answer;
      await mount(devices);
      expect(screen.getByRole("heading").textContent).toBe("Screen Mirror");
      expect(screen.getByText(pill).className).toBe(
        pill === "Live" ? "pill pill-online" : "pill pill-offline",
      );
      expect(screen.getByText(text)).toBeTruthy();
      expect(screen.queryByRole("button", { name: "Open Viewer" }) !== null).toBe(pill === "Live");
      expect(screen.queryByRole("button", { name: "Stop" }) !== null).toBe(pill === "Live");
      if (pill === "Live") {
        expect(screen.getByText("Click Open Viewer to see and control the screen.")).toBeTruthy();
      }
    },
  );

  it("polls every 3000 ms and shows the backend's error while the state carries it", async () => {
    state = { ...IDLE, error: "adb: device unauthorized" };
    await mount();
    expect(screen.getByRole("alert").textContent).toBe("adb: device unauthorized");
    state = IDLE;
    await advance(SCREEN_POLL_MS - 1);
    expect(screen.queryByRole("alert")).not.toBeNull();
    await advance(1);
    expect(backend.callsTo("GET", "/screen/state")).toHaveLength(2);
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("opens the viewer with both sockets; the pill is ready only while both are open", async () => {
    await mount();
    await openViewer({ open: false });
    const viewer = dialog();
    expect(viewer).not.toBeNull();
    expect(within(viewer as HTMLElement).getByRole("heading").textContent).toBe("Pixel 8");
    expect(
      screen.getByText(
        "Click/drag to tap and swipe. Type to send keystrokes to the focused field.",
      ),
    ).toBeTruthy();
    expect(control()?.url).toBe("ws://127.0.0.1:8765/screen/control");
    expect(stream()?.url).toBe("ws://127.0.0.1:8765/screen/ws-stream");
    expect(control()?.protocols).toEqual([TEST_UI_TOKEN]);
    expect(stream()?.protocols).toEqual([TEST_UI_TOKEN]);

    const pill = () => within(viewer as HTMLElement).getByText(/Connecting…|● Control ready/);
    expect(pill().textContent).toBe("Connecting…");
    control()?.serverOpens();
    await advance();
    expect(pill().textContent).toBe("Connecting…");
    stream()?.serverOpens();
    await advance();
    expect(pill().textContent).toBe("● Control ready");
    expect(pill().className).toBe("pill pill-online");
    control()?.fails();
    await advance();
    expect(pill().textContent).toBe("Connecting…");
    expect(pill().className).toBe("pill pill-offline");
  });

  it.each([
    ["Close", async () => fireEvent.click(button("Close"))],
    [
      "a click on the backdrop",
      async () => {
        const backdrop = document.querySelector(".modal-backdrop") as HTMLElement;
        fireEvent.mouseDown(backdrop);
        fireEvent.click(backdrop);
      },
    ],
    [
      "the state no longer streaming",
      async () => {
        state = IDLE;
        await advance(SCREEN_POLL_MS);
      },
    ],
    [
      "a successful stop",
      async () => {
        backend.on("POST", "/screen/stop", () => json(IDLE));
        fireEvent.click(button("Stop"));
      },
    ],
  ])("closes on %s: sockets closed for good, keys free, fullscreen left", async (_c, close) => {
    await mount();
    await openViewer();
    const [controlSocket, streamSocket] = [control(), stream()];
    fireEvent.click(button("Fullscreen"));
    await advance();
    expect(fullscreen).not.toBeNull();

    await close();
    await advance();
    expect(dialog()).toBeNull();
    expect(controlSocket?.closeCalls).toBe(1);
    expect(streamSocket?.closeCalls).toBe(1);
    expect(fullscreen).toBeNull();
    expect(fireEvent.keyDown(document.body, { key: "a" })).toBe(true);
    expect(sentByControl()).toEqual([]);
    const created = sockets.all.length;
    await advance(10000);
    expect(sockets.all.length).toBe(created);
  });

  it("stays open on a click inside the panel, and on a drag from the canvas out onto the backdrop", async () => {
    await mount();
    await openViewer();
    fireEvent.click(dialog() as HTMLElement);
    const backdrop = document.querySelector(".modal-backdrop") as HTMLElement;
    fireEvent.mouseDown(canvas(), { clientX: 300, clientY: 450 });
    fireEvent.click(backdrop);
    await advance();
    expect(dialog()).not.toBeNull();
  });

  it("a share that comes back after the viewer closed by itself does not reopen it", async () => {
    await mount();
    await openViewer();
    state = IDLE;
    await advance(SCREEN_POLL_MS);
    state = LIVE;
    await advance(SCREEN_POLL_MS);
    expect(screen.getByText("Live")).toBeTruthy();
    expect(dialog()).toBeNull();
  });

  it.each([
    [
      "a tap",
      [
        ["mouseDown", 200, 650, { x: 0.25, y: 0.75, action: "down" }],
        ["mouseUp", 200, 650, { x: 0.25, y: 0.75, action: "up" }],
      ],
    ],
    [
      "a swipe, a move for every movement",
      [
        ["mouseMove", 150, 100, null],
        ["mouseDown", 300, 850, { x: 0.5, y: 1, action: "down" }],
        ["mouseMove", 300, 650, { x: 0.5, y: 0.75, action: "move" }],
        ["mouseMove", 300, 650, { x: 0.5, y: 0.75, action: "move" }],
        ["mouseMove", 300, 250, { x: 0.5, y: 0.25, action: "move" }],
        ["mouseUp", 300, 250, { x: 0.5, y: 0.25, action: "up" }],
        ["mouseMove", 300, 200, null],
      ],
    ],
    [
      "a drag out of the canvas: one up at the clamped edge, nothing for the release outside",
      [
        ["mouseDown", 400, 450, { x: 0.75, y: 0.5, action: "down" }],
        ["mouseMove", 490, 450, { x: 0.975, y: 0.5, action: "move" }],
        ["mouseLeave", 530, 30, { x: 1, y: 0, action: "up" }],
        ["mouseUp", 530, 30, null],
      ],
    ],
    ["leaving without a press", [["mouseLeave", 50, 50, null]]],
  ] as [string, [string, number, number, object | null][]][])(
    "%s is sent as fractions of the picture",
    async (_case, steps) => {
      await mount();
      await openViewer();
      const expected: unknown[] = [];
      for (const [event, clientX, clientY, touch] of steps) {
        const fire = fireEvent[event as "mouseDown"];
        fire(canvas(), { clientX, clientY });
        if (touch !== null) expected.push({ type: "remote_touch", payload: touch });
        expect(sentByControl()).toEqual(expected);
      }
    },
  );

  it("a press with any button prevents the page's default, and the cursor mark follows the pointer until it leaves", async () => {
    await mount();
    await openViewer();
    expect(document.querySelector(".screen-cursor")).toBeNull();
    expect(fireEvent.mouseDown(canvas(), { clientX: 200, clientY: 650, button: 2 })).toBe(false);
    expect(fireEvent.contextMenu(canvas(), { clientX: 200, clientY: 650 })).toBe(false);
    expect(sentByControl()).toEqual([
      { type: "remote_touch", payload: { x: 0.25, y: 0.75, action: "down" } },
    ]);
    await advance();
    const mark = document.querySelector(".screen-cursor") as HTMLElement;
    expect([mark.style.left, mark.style.top]).toEqual(["100px", "600px"]);
    fireEvent.mouseMove(canvas(), { clientX: 130, clientY: 60 });
    await advance();
    expect([mark.style.left, mark.style.top]).toEqual(["30px", "10px"]);
    fireEvent.mouseLeave(canvas(), { clientX: 90, clientY: 60 });
    await advance();
    expect(document.querySelector(".screen-cursor")).toBeNull();
  });

  it("a press on a canvas with no size yet sends the point (0, 0)", async () => {
    await mount();
    await openViewer({ box: { left: 0, top: 0, width: 0, height: 0 } });
    fireEvent.mouseDown(canvas(), { clientX: 40, clientY: 40 });
    expect(sentByControl()).toEqual([
      { type: "remote_touch", payload: { x: 0, y: 0, action: "down" } },
    ]);
  });

  it.each([
    ["a", "a"],
    ["A", "A"],
    [" ", "Space"],
    ["Enter", "Enter"],
    ["Backspace", "Backspace"],
    ["Tab", "Tab"],
    ["é", "é"],
    ["ArrowLeft", null],
    ["Escape", null],
    ["Shift", null],
    ["F5", null],
  ])("the key %j anywhere in the window is sent as %j", async (key, sent) => {
    await mount();
    await openViewer();
    const input = document.body.appendChild(document.createElement("input"));
    const passedThrough = fireEvent.keyDown(input, { key, ctrlKey: key === "a" });
    input.remove();
    expect(passedThrough).toBe(sent === null);
    expect(sentByControl()).toEqual(
      sent === null ? [] : [{ type: "remote_key", payload: { key: sent } }],
    );
  });

  it("a held key sends each repeat, in order with the touches", async () => {
    await mount();
    await openViewer();
    fireEvent.keyDown(window, { key: "b" });
    fireEvent.keyDown(window, { key: "b", repeat: true });
    fireEvent.mouseDown(canvas(), { clientX: 100, clientY: 50 });
    fireEvent.keyDown(window, { key: "Enter" });
    expect(sentByControl().map((m) => JSON.stringify(m))).toEqual([
      '{"type":"remote_key","payload":{"key":"b"}}',
      '{"type":"remote_key","payload":{"key":"b"}}',
      '{"type":"remote_touch","payload":{"x":0,"y":0,"action":"down"}}',
      '{"type":"remote_key","payload":{"key":"Enter"}}',
    ]);
  });

  it("with the control socket down, touches and keys are dropped, not sent later", async () => {
    await mount();
    await openViewer({ open: false });
    fireEvent.keyDown(window, { key: "x" });
    fireEvent.mouseDown(canvas(), { clientX: 200, clientY: 650 });
    fireEvent.mouseUp(canvas(), { clientX: 200, clientY: 650 });
    control()?.serverOpens();
    await advance();
    expect(control()?.sent).toEqual([]);
    fireEvent.keyDown(window, { key: "y" });
    expect(sentByControl()).toEqual([{ type: "remote_key", payload: { key: "y" } }]);
  });

  it("without WebCodecs: the message, no stream socket, the pill stays Connecting…, input still goes out", async () => {
    codecs = null;
    await mount();
    await openViewer();
    expect(screen.getByRole("alert").textContent).toBe(NO_WEBCODECS_MESSAGE);
    expect(stream()).toBeUndefined();
    expect(screen.getByText("Connecting…")).toBeTruthy();
    fireEvent.keyDown(window, { key: "a" });
    expect(sentByControl()).toEqual([{ type: "remote_key", payload: { key: "a" } }]);
  });

  it("the frame takes the picture's ratio from the stream and keeps it between openings", async () => {
    await mount();
    await openViewer();
    const ratio = () =>
      Number(
        (document.querySelector(".screen-canvas-wrap") as HTMLElement).style.getPropertyValue(
          "--screen-aspect",
        ),
      );
    expect(ratio()).toBeCloseTo(9 / 16);
    stream()?.receives(JSON.stringify({ type: "meta", width: 1080, height: 2400 }));
    await advance();
    expect(ratio()).toBeCloseTo(0.45);
    fireEvent.click(button("Close"));
    await advance();
    await openViewer();
    expect(ratio()).toBeCloseTo(0.45);
  });

  it("Fullscreen toggles the picture area and follows the platform's own exit", async () => {
    await mount();
    await openViewer();
    const viewport = document.querySelector(".screen-viewport") as HTMLElement;
    fireEvent.click(button("Fullscreen"));
    await advance();
    expect(fullscreen).toBe(viewport);
    expect(viewport.className).toBe("screen-viewport screen-viewport-fullscreen");
    fireEvent.click(button("Exit Fullscreen"));
    await advance();
    expect(fullscreen).toBeNull();
    expect(viewport.className).toBe("screen-viewport");

    fireEvent.click(button("Fullscreen"));
    await advance();
    // Escape is the platform's: it is not sent, and the button follows.
    expect(fireEvent.keyDown(window, { key: "Escape" })).toBe(true);
    await document.exitFullscreen();
    await advance();
    expect(button("Fullscreen")).toBeTruthy();
    expect(sentByControl()).toEqual([]);
  });

  it("Stop is disabled while under way; on failure the viewer stays and the next stop clears the text", async () => {
    const answer = deferred<Answer>();
    backend.on("POST", "/screen/stop", () => answer.promise);
    await mount();
    await openViewer();
    fireEvent.click(button("Stop"));
    await advance();
    expect(button("Stop").disabled).toBe(true);
    answer.resolve(json({ detail: "No screen share is active" }, 409));
    await advance();
    expect(button("Stop").disabled).toBe(false);
    expect(screen.getByRole("alert").textContent).toBe("No screen share is active");
    expect(dialog()).not.toBeNull();

    backend.on("POST", "/screen/stop", () => deferred<Answer>().promise);
    fireEvent.click(button("Stop"));
    await advance();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it.each([
    [json({ detail: "adb went away" }, 500), "adb went away"],
    [
      { unreachable: "down" },
      "Could not reach backend at http://127.0.0.1:8765. Is it running? (TypeError: down)",
    ],
    [{ status: 200, body: "not json" }, "Failed to stop screen share."],
  ] as [Answer, string][])("a failed stop (%j) shows %j", async (answer, text) => {
    backend.on("POST", "/screen/stop", () => answer);
    await mount();
    fireEvent.click(button("Stop"));
    await advance();
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(screen.getByRole("alert").className).toBe("error-text");
    expect(screen.getByText("Live")).toBeTruthy();
  });
});

describe("ScreenMirrorCard sources", () => {
  const ADB: ScreenSource = {
    id: "adb:R58M/1",
    device_name: "SM_G991B",
    source: "adb",
    connected: true,
    state: "device",
  };
  const APP: ScreenSource = {
    id: "p1",
    device_name: "Pixel 8",
    source: "extension",
    connected: false,
    state: "offline",
  };
  const STARTED: ScreenState = {
    streaming: false,
    device_id: ADB.id,
    device_name: "SM_G991B",
    error: null,
  };
  const START_PATH = "/screen/devices/adb%3AR58M%2F1/start";
  const row = (name: string) => screen.getByText(name).closest("li") as HTMLElement;

  beforeEach(() => {
    state = IDLE;
    backend.on("GET", "/screen/devices", () => json([ADB, APP]));
  });

  it.each([
    [ADB, "USB debugging (adb)"],
    [
      { ...ADB, connected: false, state: "unauthorized" },
      "adb: allow USB debugging from this PC on the phone",
    ],
    [{ ...ADB, connected: false, state: "offline" }, "adb: offline"],
    [{ ...ADB, connected: false, state: "" }, "adb: not ready"],
    [{ ...APP, connected: true, state: "device" }, "Halcyra app"],
    [APP, "Halcyra app, offline"],
  ] as [ScreenSource, string][])("%j is described as %j", (source, note) => {
    expect(screen_source_note(source)).toBe(note);
  });

  it("lists the sources while idle; only a connected one can be started", async () => {
    await mount();
    expect(screen.getByRole("list", { name: "Screen sources" })).toBeTruthy();
    expect(within(row("SM_G991B")).getByText("USB debugging (adb)")).toBeTruthy();
    expect(button("Mirror SM_G991B").disabled).toBe(false);
    expect(button("Mirror Pixel 8").disabled).toBe(true);
    expect(screen.getByText(HINT)).toBeTruthy();
  });

  it("starts an adb phone, waits for its first picture, and then offers the viewer instead of the list", async () => {
    const answer = deferred<Answer>();
    backend.on("POST", START_PATH, () => answer.promise);
    await mount();
    fireEvent.click(button("Mirror SM_G991B"));
    await advance();
    expect(button("Mirror SM_G991B").disabled).toBe(true);
    answer.resolve(json(STARTED));
    await advance();
    expect(backend.callsTo("POST", START_PATH)).toHaveLength(1);
    expect(screen.getByRole("status").textContent).toBe(
      "Waiting for the first picture from SM_G991B…",
    );
    expect(screen.getByText("Idle")).toBeTruthy();

    state = { ...STARTED, streaming: true };
    await advance(SCREEN_POLL_MS);
    expect(screen.getByText("Live")).toBeTruthy();
    expect(screen.getByText("Mirroring SM_G991B")).toBeTruthy();
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.queryByRole("list", { name: "Screen sources" })).toBeNull();
    // Nothing is listed while mirroring.
    const listed = backend.callsTo("GET", "/screen/devices").length;
    await advance(3 * SCREEN_POLL_MS);
    expect(backend.callsTo("GET", "/screen/devices")).toHaveLength(listed);
  });

  it("a start the source cannot carry out shows the backend's reason, and the wait ends", async () => {
    backend.on("POST", START_PATH, () => json(STARTED));
    await mount();
    fireEvent.click(button("Mirror SM_G991B"));
    await advance();
    state = { ...STARTED, error: "adb: device unauthorized." };
    await advance(SCREEN_POLL_MS);
    expect(screen.queryByRole("status")).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe("adb: device unauthorized.");
  });

  it.each([
    [json({ detail: "Not an adb serial: x y" }, 400), "Not an adb serial: x y"],
    [{ status: 200, body: "[]" }, "Failed to start screen share."],
  ] as [Answer, string][])("a failed start (%j) shows %j", async (answer, text) => {
    backend.on("POST", START_PATH, () => answer);
    await mount();
    fireEvent.click(button("Mirror SM_G991B"));
    await advance();
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(screen.queryByRole("status")).toBeNull();
    expect(button("Mirror SM_G991B").disabled).toBe(false);
  });
});
