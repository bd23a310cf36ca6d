import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PairedDevice, WebcamState } from "../api";
import { WEBCAM_POLL_MS, WebcamCard } from "./WebcamCard";
import { FakeBackend, advance, deferred, json, type Answer } from "../test/cardTestBackend";

const UNREACHABLE =
  "Could not reach backend at http://127.0.0.1:8765. Is it running? (TypeError: down)";
const HINT = 'Select "Halcyra Webcam" (OBS Virtual Camera) in Zoom or Meet.';

const phone = (id: string, device_name: string, connected = true): PairedDevice => ({
  id,
  device_name,
  connected,
});
const PIXEL = phone("p1", "Pixel 8");
const GALAXY = phone("g2", "Galaxy S24");
const OFFLINE = phone("o3", "Old Phone", false);

const IDLE: WebcamState = {
  streaming: false,
  paused: false,
  device_id: null,
  device_name: null,
  error: null,
};
const LIVE: WebcamState = {
  streaming: true,
  paused: false,
  device_id: "p1",
  device_name: "Pixel 8",
  error: null,
};

let backend: FakeBackend;
let state: WebcamState;

beforeEach(() => {
  vi.useFakeTimers();
  state = IDLE;
  backend = new FakeBackend();
  backend.on("GET", "/webcam/state", () => json(state));
  backend.install();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function mount(devices: PairedDevice[]) {
  const view = render(<WebcamCard devices={devices} />);
  await advance();
  return view;
}

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const source = () => screen.getByLabelText("Camera source") as HTMLSelectElement;
const resolution = () => screen.getByLabelText("Resolution") as HTMLSelectElement;
const options = (select: HTMLSelectElement) =>
  Array.from(select.options).map((option) => [option.value, option.textContent]);

describe("WebcamCard", () => {
  it("with no connected phone and no stream: the text and no button", async () => {
    await mount([OFFLINE]);
    expect(screen.getByRole("heading").textContent).toBe("Phone as Webcam");
    expect(screen.getByText("No connected phone to stream from.").className).toBe("muted-text");
    expect(screen.queryAllByRole("button")).toHaveLength(0);
    expect(screen.queryByText(/Live|Paused/)).toBeNull();
  });

  it("offers the connected phones in list order and the two resolutions, 720p first", async () => {
    await mount([OFFLINE, GALAXY, PIXEL]);
    expect(options(source())).toEqual([
      ["g2", "Galaxy S24"],
      ["p1", "Pixel 8"],
    ]);
    expect(source().value).toBe("g2");
    expect(options(resolution())).toEqual([
      ["720p", "720p (1280×720)"],
      ["1080p", "1080p (1920×1080)"],
    ]);
    expect(resolution().value).toBe("720p");
    expect(button("Start Webcam").disabled).toBe(false);
  });

  it("a selection that disconnects moves to the first connected phone; one still connected stays", async () => {
    const { rerender } = await mount([PIXEL, GALAXY]);
    fireEvent.change(source(), { target: { value: "g2" } });
    rerender(<WebcamCard devices={[phone("x9", "New"), PIXEL, GALAXY]} />);
    await advance();
    expect(source().value).toBe("g2");
    rerender(<WebcamCard devices={[phone("x9", "New"), PIXEL, { ...GALAXY, connected: false }]} />);
    await advance();
    expect(source().value).toBe("x9");
  });

  it.each([
    ["the default", null, '{"resolution":"720p"}'],
    ["1080p chosen", "1080p", '{"resolution":"1080p"}'],
  ])("start with %s: busy meanwhile, then the answer shows", async (_case, chosen, body) => {
    const answer = deferred<Answer>();
    backend.on("POST", "/webcam/devices/g2/start", () => answer.promise);
    await mount([PIXEL, GALAXY]);
    fireEvent.change(source(), { target: { value: "g2" } });
    if (chosen !== null) fireEvent.change(resolution(), { target: { value: chosen } });
    fireEvent.click(button("Start Webcam"));
    await advance();
    expect(backend.callsTo("POST", "/webcam/devices/g2/start").map((c) => c.body)).toEqual([body]);
    expect(button("Starting...").disabled).toBe(true);
    expect(source().disabled).toBe(true);
    expect(resolution().disabled).toBe(true);

    answer.resolve(json({ ...LIVE, device_id: "g2", device_name: "Galaxy S24" }));
    await advance();
    expect(screen.getByText("Streaming from Galaxy S24")).toBeTruthy();
    expect(screen.getByText(HINT)).toBeTruthy();
    expect(screen.getByText("Live").className).toBe("pill pill-online");
  });

  it.each([
    ["the state's name", { device_name: "Lab Phone" }, "Lab Phone"],
    ["the connected device's name", { device_name: null }, "Pixel 8"],
    ["phone, for a device that is not connected", { device_name: null, device_id: "o3" }, "phone"],
  ])("a stream from elsewhere names %s", async (_case, fields, name) => {
    state = { ...LIVE, ...fields };
    await mount([PIXEL, OFFLINE]);
    expect(screen.getByText(`Streaming from ${name}`)).toBeTruthy();
  });

  it("Flip is disabled while paused and enabled again when live", async () => {
    state = { ...LIVE, paused: true };
    await mount([PIXEL]);
    expect(screen.getByText("Paused").className).toBe("pill pill-offline");
    expect(button("Flip").disabled).toBe(true);
    expect(button("Stop").disabled).toBe(false);
    state = LIVE;
    await advance(WEBCAM_POLL_MS);
    expect(screen.getByText("Live")).toBeTruthy();
    expect(button("Flip").disabled).toBe(false);
  });

  it.each([
    ["Flip", "/webcam/flip", { ...LIVE, error: null }, "Live"],
    ["Stop", "/webcam/stop", IDLE, null],
  ])("%s posts %s, is busy meanwhile, and shows the answer", async (name, path, after, pill) => {
    state = LIVE;
    const answer = deferred<Answer>();
    backend.on("POST", path, () => answer.promise);
    await mount([PIXEL]);
    fireEvent.click(button(name));
    await advance();
    expect(button("Flip").disabled).toBe(true);
    expect(button("Stop").disabled).toBe(true);
    answer.resolve(json(after));
    await advance();
    expect(backend.callsTo("POST", path)).toEqual([{ method: "POST", path, body: null }]);
    if (pill === null) {
      expect(screen.queryByText(/Live|Paused/)).toBeNull();
      expect(button("Start Webcam").disabled).toBe(false);
    } else {
      expect(button("Flip").disabled).toBe(false);
    }
  });

  it.each([
    [
      "Start Webcam",
      "/webcam/devices/p1/start",
      json({ detail: "Phone lacks the camera extension" }, 409),
      "Phone lacks the camera extension",
    ],
    ["Start Webcam", "/webcam/devices/p1/start", { unreachable: "down" }, UNREACHABLE],
    [
      "Start Webcam",
      "/webcam/devices/p1/start",
      { status: 200, body: "<html>" },
      "Failed to start webcam.",
    ],
    ["Flip", "/webcam/flip", json({ detail: "No second camera" }, 409), "No second camera"],
    ["Flip", "/webcam/flip", { status: 200, body: "[]" }, "Failed to flip camera."],
    ["Stop", "/webcam/stop", json({}, 500), "Request failed"],
    ["Stop", "/webcam/stop", { status: 200, body: "" }, "Failed to stop webcam."],
  ] as [string, string, Answer, string][])(
    "%s failing at %s shows %j and keeps the state",
    async (name, path, answer, text) => {
      state = name === "Start Webcam" ? IDLE : LIVE;
      backend.on("POST", path, () => answer);
      await mount([PIXEL]);
      fireEvent.click(button(name));
      await advance();
      expect(screen.getByRole("alert").textContent).toBe(text);
      expect(screen.getByRole("alert").className).toBe("error-text");
      expect(button(name).disabled).toBe(false);
      expect(screen.queryByText("Live") !== null).toBe(name !== "Start Webcam");
    },
  );

  it("the backend's error shows above the card's own, and the next command clears the card's", async () => {
    state = { ...IDLE, error: "No V4L2 loopback device" };
    backend.on("POST", "/webcam/devices/p1/start", () => json({ detail: "Busy" }, 409));
    await mount([PIXEL]);
    fireEvent.click(button("Start Webcam"));
    await advance();
    expect(screen.getAllByRole("alert").map((line) => line.textContent)).toEqual([
      "No V4L2 loopback device",
      "Busy",
    ]);
    backend.on("POST", "/webcam/devices/p1/start", () => deferred<Answer>().promise);
    fireEvent.click(button("Start Webcam"));
    await advance();
    expect(screen.getAllByRole("alert").map((line) => line.textContent)).toEqual([
      "No V4L2 loopback device",
    ]);
  });

  it("failed polls change nothing on screen", async () => {
    state = LIVE;
    await mount([PIXEL]);
    backend.on("GET", "/webcam/state", () => ({ unreachable: "down" }));
    await advance(WEBCAM_POLL_MS * 2);
    expect(backend.callsTo("GET", "/webcam/state")).toHaveLength(3);
    expect(screen.getByText("Streaming from Pixel 8")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
