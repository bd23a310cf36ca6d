import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { MediaState, PairedDevice } from "../api";
import { MEDIA_POLL_MS, MediaCard } from "./MediaCard";
import { MediaPanel, VOLUME_REST_MS, type MediaActions } from "./MediaPanel";
import { SEEK_HOLD_MS, SEEK_REST_MS, formatTrackTime } from "./MediaPosition";
import { FakeBackend, advance, deferred, json, type Answer } from "../test/cardTestBackend";

let backend: FakeBackend;
let pc: Partial<MediaState> | undefined;
let remote: Record<string, MediaState>;
let mediaState: () => Answer | Promise<Answer>;

function phone(id: string, connected = true): PairedDevice {
  return { id, device_name: `Phone ${id}`, connected, battery_level: null };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date("2025-03-01T12:00:00Z"));
  backend = new FakeBackend();
  pc = { is_playing: false, volume: 0.5, muted: false, title: "", artist: "", app_name: "" };
  remote = {};
  mediaState = () => json({ pc, remote });
  backend.on("GET", "/media/state", () => mediaState());
  backend.on("POST", "/media/*", () => json({ ok: true }));
  backend.install();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const panelOf = (label: string) => screen.getByRole("group", { name: label });
const slider = (label = "This PC") =>
  within(panelOf(label)).getByRole<HTMLInputElement>("slider", { name: "Volume" });
const button = (label: string, name: string) =>
  within(panelOf(label)).getByRole("button", { name });
const posts = (path: string) =>
  backend
    .callsTo("POST", path)
    .map((c) => (c.body === null ? null : (JSON.parse(c.body) as unknown)));

function moveSlider(value: number, label = "This PC") {
  fireEvent.change(slider(label), { target: { value: String(value) } });
}

describe("MediaPanel texts", () => {
  const actions: MediaActions = {
    onPlay: async () => {},
    onPause: async () => {},
    onNext: async () => {},
    onPrevious: async () => {},
    onSetVolume: async () => {},
    onSetMuted: async () => {},
  };
  const state = (fields: Partial<MediaState>): MediaState => ({
    is_playing: false,
    volume: 0.4,
    muted: false,
    ...fields,
  });

  it.each([
    [
      state({ title: "Song", artist: "Band", app_name: "Spotify" }),
      "Song — Band",
      "This PC • Spotify",
    ],
    [state({ title: "Song", artist: "" }), "Song", "This PC "],
    [state({ is_playing: true }), "Playing", "This PC "],
    [state({ is_playing: false, title: "" }), "Nothing playing", "This PC "],
    [undefined, "Nothing playing", "This PC "],
  ])("%o reads %j over %j", (mediaState, title, sub) => {
    render(<MediaPanel label="This PC" state={mediaState} actions={actions} />);
    expect(document.querySelector(".media-title")?.textContent).toBe(title);
    expect(document.querySelector(".media-sub")?.textContent).toBe(sub);
  });
});

describe("MediaCard", () => {
  it("before the first answer This PC is idle at 0 and already sends commands", async () => {
    mediaState = () => deferred<Answer>().promise;
    render(<MediaCard devices={[]} />);
    expect(screen.getByRole("heading").textContent).toBe("Media Control");
    expect(panelOf("This PC").querySelector(".media-title")?.textContent).toBe("Nothing playing");
    expect(slider().value).toBe("0");
    expect(button("This PC", "Mute")).toBeTruthy();
    fireEvent.click(button("This PC", "Play"));
    await advance();
    fireEvent.click(button("This PC", "Next track"));
    await advance();
    expect(posts("/media/play")).toEqual([null]);
    expect(posts("/media/next")).toEqual([null]);
  });

  it("a panel per connected phone, in list order, with the phone's own paths", async () => {
    remote = { p2: { is_playing: true, volume: 0.3, muted: true, title: "Podcast" } };
    render(<MediaCard devices={[phone("p1"), phone("off", false), phone("p2")]} />);
    await advance();
    const labels = screen.getAllByRole("group").map((g) => g.getAttribute("aria-label"));
    expect(labels).toEqual(["This PC", "Phone p1", "Phone p2"]);
    expect(panelOf("Phone p1").querySelector(".media-title")?.textContent).toBe("Nothing playing");
    expect(panelOf("Phone p2").querySelector(".media-title")?.textContent).toBe("Podcast");
    expect(button("Phone p2", "Unmute")).toBeTruthy();
    fireEvent.click(button("Phone p1", "Play"));
    fireEvent.click(button("Phone p2", "Pause"));
    await advance();
    fireEvent.click(button("Phone p2", "Unmute"));
    await advance();
    expect(posts("/media/devices/p1/play")).toEqual([null]);
    expect(posts("/media/devices/p2/pause")).toEqual([null]);
    expect(posts("/media/devices/p2/mute")).toEqual([{ muted: false }]);
  });

  it("sends one volume command per rest of the slider, with its last value", async () => {
    render(<MediaCard devices={[]} />);
    await advance();
    for (const value of [0.1, 0.2, 0.3]) {
      moveSlider(value);
      await advance(100);
    }
    expect(slider().value).toBe("0.3");
    await advance(VOLUME_REST_MS - 101);
    expect(posts("/media/volume")).toEqual([]);
    await advance(1);
    expect(posts("/media/volume")).toEqual([{ volume: 0.3 }]);
    moveSlider(0.8);
    await advance(VOLUME_REST_MS);
    expect(posts("/media/volume")).toEqual([{ volume: 0.3 }, { volume: 0.8 }]);
  });

  it.each([
    // reported volume after the slider went to 0.70 → slider at 3 s, at 6 s
    [0.69, "0.69", "0.69"],
    [0.71, "0.71", "0.71"],
    [0.67, "0.7", "0.67"],
  ])("a poll reporting %d: slider at %s, then %s after 5 s", async (reported, at3s, at6s) => {
    render(<MediaCard devices={[]} />);
    await advance(100);
    moveSlider(0.7);
    pc = { ...pc, volume: reported };
    await advance(MEDIA_POLL_MS - 100);
    expect(slider().value).toBe(at3s);
    await advance(MEDIA_POLL_MS);
    expect(slider().value).toBe(at6s);
  });

  it("play shows pause at once and keeps it until the backend agrees or 5 s pass", async () => {
    render(<MediaCard devices={[]} />);
    await advance(100);
    fireEvent.click(button("This PC", "Play"));
    await advance();
    expect(button("This PC", "Pause")).toBeTruthy();
    await advance(MEDIA_POLL_MS - 100);
    expect(button("This PC", "Pause")).toBeTruthy();
    await advance(MEDIA_POLL_MS);
    expect(button("This PC", "Play")).toBeTruthy();

    fireEvent.click(button("This PC", "Play"));
    pc = { ...pc, is_playing: true, title: "Track" };
    await advance(MEDIA_POLL_MS);
    expect(button("This PC", "Pause")).toBeTruthy();
    // Confirmed, so the override is gone: the backend's word counts again.
    pc = { ...pc, is_playing: false };
    await advance(MEDIA_POLL_MS);
    expect(button("This PC", "Play")).toBeTruthy();
  });

  it.each([
    [json({ detail: "No player" }, 404), "No player"],
    [{ status: 200, body: "<html>" }, "Media command failed."],
  ])("a failed command drops the override at once and shows %j", async (failure, text) => {
    const answer = deferred<Answer>();
    backend.on("POST", "/media/play", () => answer.promise);
    render(<MediaCard devices={[]} />);
    await advance();
    fireEvent.click(button("This PC", "Play"));
    await advance();
    expect(button("This PC", "Pause")).toHaveProperty("disabled", true);
    expect(button("This PC", "Previous track")).toHaveProperty("disabled", true);
    expect(button("This PC", "Mute")).toHaveProperty("disabled", true);
    expect(slider().disabled).toBe(false);
    answer.resolve(failure);
    await advance();
    expect(button("This PC", "Play")).toHaveProperty("disabled", false);
    expect(within(panelOf("This PC")).getByRole("alert").textContent).toBe(text);
  });

  it("mute flips the effective state and sends it; the override merges with earlier fields", async () => {
    render(<MediaCard devices={[]} />);
    await advance();
    moveSlider(0.9);
    fireEvent.click(button("This PC", "Mute"));
    await advance();
    expect(posts("/media/mute")).toEqual([{ muted: true }]);
    expect(button("This PC", "Unmute")).toBeTruthy();
    expect(slider().value).toBe("0.9");
  });

  it("a phone's panel keeps its state while connected; its pending volume dies with it", async () => {
    remote = { p1: { is_playing: false, volume: 0.2, muted: false } };
    const view = render(<MediaCard devices={[phone("p1"), phone("p2")]} />);
    await advance();
    moveSlider(0.6, "Phone p1");
    await advance(VOLUME_REST_MS);
    moveSlider(0.5, "Phone p1");
    view.rerender(<MediaCard devices={[phone("p2"), phone("p1")]} />);
    expect(slider("Phone p1").value).toBe("0.5");
    view.rerender(<MediaCard devices={[phone("p2"), phone("p1", false)]} />);
    expect(screen.queryByRole("group", { name: "Phone p1" })).toBeNull();
    await advance(VOLUME_REST_MS * 4);
    expect(posts("/media/devices/p1/volume")).toEqual([{ volume: 0.6 }]);
  });
});

describe("track position and album art of a phone", () => {
  const TRACK: MediaState = {
    is_playing: true,
    volume: 0.7,
    muted: false,
    title: "Night Drive",
    app_name: "Spotify",
    length_ms: 214000,
    position_ms: 83000,
    can_seek: true,
  };
  const PNG = "data:image/png;base64,iVBORw0KGgo=";
  const times = (label = "Phone p1") =>
    Array.from(panelOf(label).querySelectorAll(".media-time")).map((t) => t.textContent);
  const position = (label = "Phone p1") =>
    within(panelOf(label)).getByRole<HTMLInputElement>("slider", { name: "Position" });

  it.each([
    [0, "0:00"],
    [59999, "0:59"],
    [214000, "3:34"],
    [3723000, "1:02:03"],
  ])("%d ms reads %j", (ms, text) => {
    expect(formatTrackTime(ms)).toBe(text);
  });

  it("shows elapsed and total time, moving on while playing and standing while paused", async () => {
    remote = { p1: TRACK };
    render(<MediaCard devices={[phone("p1")]} />);
    await advance();
    expect(times()).toEqual(["1:23", "3:34"]);
    expect(position().value).toBe("83000");
    await advance(2000);
    expect(times()).toEqual(["1:25", "3:34"]);
    // The user's pause stops the clock at once.
    fireEvent.click(button("Phone p1", "Pause"));
    await advance(900);
    expect(times()).toEqual(["1:25", "3:34"]);
    remote = { p1: { ...TRACK, is_playing: false, position_ms: 85000 } };
    await advance(MEDIA_POLL_MS);
    expect(times()).toEqual(["1:25", "3:34"]);
  });

  it.each([
    ["no length", { length_ms: undefined }],
    ["a zero length", { length_ms: 0 }],
    ["no position", { position_ms: undefined }],
  ])("with %s there is no position bar", async (_what, fields) => {
    remote = { p1: { ...TRACK, ...fields } };
    render(<MediaCard devices={[phone("p1")]} />);
    await advance();
    expect(panelOf("Phone p1").querySelector(".media-position")).toBeNull();
    expect(within(panelOf("Phone p1")).queryByRole("slider", { name: "Position" })).toBeNull();
  });

  it("a player that cannot seek, and the PC, get no working position slider", async () => {
    remote = { p1: { ...TRACK, can_seek: false } };
    pc = { ...TRACK };
    render(<MediaCard devices={[phone("p1")]} />);
    await advance();
    expect(position().disabled).toBe(true);
    expect(position("This PC").disabled).toBe(true);
  });

  it("sends one seek once the slider rests and shows it until a poll agrees", async () => {
    remote = { p1: TRACK };
    render(<MediaCard devices={[phone("p1")]} />);
    await advance();
    fireEvent.change(position(), { target: { value: "100000" } });
    await advance(100);
    fireEvent.change(position(), { target: { value: "120000" } });
    expect(times()[0]).toBe("2:00");
    await advance(SEEK_REST_MS - 1);
    expect(posts("/media/devices/p1/seek")).toEqual([]);
    await advance(1);
    expect(posts("/media/devices/p1/seek")).toEqual([{ position_ms: 120000 }]);
    // A poll that still has the old place does not pull the bar back...
    remote = { p1: { ...TRACK, position_ms: 86000 } };
    await advance(MEDIA_POLL_MS);
    expect(times()[0]).toBe("2:03");
    // ...one that agrees takes over, and after that the backend's word counts again.
    remote = { p1: { ...TRACK, position_ms: 150000 } };
    await advance(MEDIA_POLL_MS);
    expect(times()[0]).toBe("2:30");
    expect(SEEK_HOLD_MS).toBeGreaterThan(MEDIA_POLL_MS);
  });

  it("a failed seek shows its error and returns to the polled place", async () => {
    remote = { p1: { ...TRACK, is_playing: false } };
    backend.on("POST", "/media/devices/p1/seek", () =>
      json({ detail: "Spotify on Phone p1 cannot seek." }, 409),
    );
    render(<MediaCard devices={[phone("p1")]} />);
    await advance();
    fireEvent.change(position(), { target: { value: "120000" } });
    await advance(SEEK_REST_MS);
    expect(within(panelOf("Phone p1")).getByRole("alert").textContent).toBe(
      "Spotify on Phone p1 cannot seek.",
    );
    expect(times()[0]).toBe("1:23");
  });

  it("fetches the album art once per revision and shows it in the tile", async () => {
    let revision = "1";
    backend.on("GET", "/media/devices/p1/album-art", () => json({ revision, url: PNG }));
    remote = { p1: { ...TRACK, album_art: "1" } };
    render(<MediaCard devices={[phone("p1")]} />);
    await advance();
    const art = () => panelOf("Phone p1").querySelector(".media-tile img");
    expect(art()?.getAttribute("src")).toBe(PNG);
    await advance(MEDIA_POLL_MS * 2);
    expect(backend.callsTo("GET", "/media/devices/p1/album-art")).toHaveLength(1);
    // A new track: its picture replaces the last one; a track without one shows the note.
    revision = "2";
    remote = { p1: { ...TRACK, album_art: "2" } };
    await advance(MEDIA_POLL_MS);
    expect(backend.callsTo("GET", "/media/devices/p1/album-art")).toHaveLength(2);
    expect(art()?.getAttribute("src")).toBe(PNG);
    remote = { p1: { ...TRACK } };
    await advance(MEDIA_POLL_MS);
    expect(art()).toBeNull();
    expect(panelOf("Phone p1").querySelector(".media-tile svg")).not.toBeNull();
  });

  it("shows no picture that is not an inline image", async () => {
    backend.on("GET", "/media/devices/p1/album-art", () =>
      json({ revision: "1", url: "https://example.com/art.png" }),
    );
    remote = { p1: { ...TRACK, album_art: "1" } };
    render(<MediaCard devices={[phone("p1")]} />);
    await advance();
    expect(panelOf("Phone p1").querySelector(".media-tile img")).toBeNull();
  });
});
