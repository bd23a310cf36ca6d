import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CallState, PairedDevice } from "../api";
import { CALL_POLL_MS, CallOverlay } from "./CallOverlay";
import { FakeBackend, advance, json, unreachable, type Answer } from "../test/cardTestBackend";

let backend: FakeBackend;
let callState: () => Answer;

function call(fields: Partial<CallState> = {}): CallState {
  return {
    state: "ringing",
    device_id: "p1",
    contact_name: "Alice",
    number: "+15550100",
    ...fields,
  };
}

function phone(id: string, connected: boolean): PairedDevice {
  return { id, device_name: id, connected, battery_level: null };
}

beforeEach(() => {
  vi.useFakeTimers();
  backend = new FakeBackend();
  callState = () => json(call());
  backend.on("GET", "/call/state", () => callState());
  backend.on("POST", "/call/control", () => json({ ok: true }));
  backend.install();
  // jsdom has no pointer capture.
  HTMLElement.prototype.setPointerCapture = vi.fn();
  HTMLElement.prototype.releasePointerCapture = vi.fn();
  HTMLElement.prototype.hasPointerCapture = vi.fn(() => true);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const panel = () => document.querySelector<HTMLElement>(".call-overlay");
const controls = () =>
  backend.callsTo("POST", "/call/control").map((c) => JSON.parse(c.body ?? ""));
const alertText = () => screen.queryByRole("alert")?.textContent ?? null;

async function mount(devices: PairedDevice[] = [phone("p1", true)]) {
  const view = render(<CallOverlay devices={devices} />);
  await advance();
  return view;
}

describe("CallOverlay", () => {
  it("shows nothing before the first answer, nor while idle; polls every 1500 ms", async () => {
    callState = () => json(call({ state: "idle" }));
    render(<CallOverlay devices={[]} />);
    expect(panel()).toBeNull();
    await advance();
    expect(panel()).toBeNull();
    callState = () => json(call());
    await advance(CALL_POLL_MS - 1);
    expect(panel()).toBeNull();
    await advance(1);
    expect(backend.callsTo("GET", "/call/state")).toHaveLength(2);
    expect(panel()).not.toBeNull();
    // A failed poll keeps the call on screen.
    callState = () => unreachable();
    await advance(CALL_POLL_MS);
    expect(panel()).not.toBeNull();
  });

  it.each([
    // contact_name, number → name, number line, initials
    [null, null, "Unknown caller", null, "UC"],
    ["", "", "Unknown caller", null, "UC"],
    [null, "+15550100", "+15550100", "+15550100", "+1"],
    ["Alice Smith", "+1 555 0100", "Alice Smith", "+1 555 0100", "AS"],
    ["+1 555 0100", "+1 555 0100", "+1 555 0100", null, "+5"],
    ["Bob", null, "Bob", null, "BO"],
  ])(
    "contact %j, number %j shows %j, number line %j, initials %j",
    async (c, n, name, line, ini) => {
      callState = () => json(call({ contact_name: c, number: n }));
      await mount();
      expect(document.querySelector(".call-overlay-name")?.textContent).toBe(name);
      expect(document.querySelector(".call-overlay-number")?.textContent ?? null).toBe(line);
      expect(document.querySelector(".call-overlay-avatar")?.textContent).toBe(ini);
    },
  );

  const JPEG = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAgAAAQABAAD";
  it.each([
    // photo → the picture shown, or the initials
    [JPEG, JPEG],
    ["data:image/png;base64,iVBORw0KGgo=", "data:image/png;base64,iVBORw0KGgo="],
    [null, null],
    [undefined, null],
    ["", null],
    // Nothing but an inline picture: no address for the page to load from elsewhere, no SVG.
    ["https://example.com/ann.jpg", null],
    ["data:image/svg+xml;base64,PHN2Zz4=", null],
  ])("photo %j shows the picture %j in place of the initials", async (photo, shown) => {
    callState = () => json(call({ contact_name: "Ann Lee", photo }));
    await mount();
    const avatar = document.querySelector(".call-overlay-avatar");
    const img = avatar?.querySelector("img");
    expect(img?.getAttribute("src") ?? null).toBe(shown);
    expect(avatar?.textContent).toBe(shown === null ? "AL" : "");
  });

  it("the photo follows the call: a later call without one shows initials", async () => {
    callState = () => json(call({ contact_name: "Ann Lee", photo: JPEG }));
    await mount();
    expect(document.querySelector(".call-overlay-photo")).not.toBeNull();
    callState = () => json(call({ contact_name: "Bob", photo: null }));
    await advance(CALL_POLL_MS);
    expect(document.querySelector(".call-overlay-photo")).toBeNull();
    expect(document.querySelector(".call-overlay-avatar")?.textContent).toBe("BO");
  });

  it.each([
    ["ringing", "Incoming call", ["Answer", "Decline"], ["answer", "decline"]],
    ["active", "On call", ["End"], ["end"]],
    ["offhook", "On call", ["End"], ["end"]],
  ])("state %j reads %j with %j", async (state, status, labels, actions) => {
    callState = () => json(call({ state }));
    await mount();
    expect(document.querySelector(".call-overlay-status")?.textContent).toBe(status);
    const buttons = screen.getAllByRole("button");
    expect(buttons.map((b) => b.textContent)).toEqual(labels);
    for (const button of buttons) fireEvent.click(button);
    await advance();
    expect(controls()).toEqual(actions.map((action) => ({ action, device_id: "p1" })));
  });

  it.each([
    ["the call's own phone, even offline", "p2", [phone("p1", true), phone("p2", false)], "p2"],
    [
      "the first connected phone when the call's is gone",
      "gone",
      [phone("p1", false), phone("p3", true)],
      "p3",
    ],
    ["the first connected phone without a device id", null, [phone("p3", true)], "p3"],
    ["null when none is connected", "gone", [phone("p1", false)], null],
  ])("commands go to %s", async (_what, deviceId, devices, target) => {
    callState = () => json(call({ device_id: deviceId }));
    await mount(devices);
    fireEvent.click(screen.getByRole("button", { name: "Decline" }));
    await advance();
    expect(controls()).toEqual([{ action: "decline", device_id: target }]);
  });

  it("has no busy state, shows failures, and clears the error when the call ends", async () => {
    let control: Answer = json({ detail: "Phone not reachable" }, 503);
    backend.on("POST", "/call/control", () => control);
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Answer" }));
    fireEvent.click(screen.getByRole("button", { name: "Answer" }));
    await advance();
    expect(controls()).toHaveLength(2);
    expect(alertText()).toBe("Phone not reachable");
    expect(document.querySelector(".call-overlay-error")).not.toBeNull();

    control = { status: 200, body: "not json" };
    fireEvent.click(screen.getByRole("button", { name: "Decline" }));
    await advance();
    expect(alertText()).toBe("Call action failed.");

    callState = () => json(call({ state: "idle" }));
    await advance(CALL_POLL_MS);
    callState = () => json(call());
    await advance(CALL_POLL_MS);
    expect(panel()).not.toBeNull();
    expect(alertText()).toBeNull();
  });

  it("shows what the backend did in place of the command until the call moves on", async () => {
    const MUTED =
      "The ringer on Pixel is muted. Its KDE Connect app cannot decline calls from the PC, so " +
      "the call keeps ringing silently on the phone.";
    let control: Answer = json({ ok: true, action: "mute", device_id: "p1", detail: MUTED });
    backend.on("POST", "/call/control", () => control);
    const statusText = () => screen.queryByRole("status")?.textContent ?? null;
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Decline" }));
    await advance();
    expect(statusText()).toBe(MUTED);
    expect(document.querySelector(".call-overlay-notice")).not.toBeNull();
    expect(alertText()).toBeNull();
    // Still ringing: the next polls keep it.
    await advance(CALL_POLL_MS * 2);
    expect(statusText()).toBe(MUTED);

    // A command done as asked says nothing more; a failed one replaces it with the failure.
    control = json({ ok: true, action: "decline", device_id: "p1" });
    fireEvent.click(screen.getByRole("button", { name: "Decline" }));
    await advance();
    expect(statusText()).toBeNull();
    control = json({ ok: true, action: "mute", detail: MUTED });
    fireEvent.click(screen.getByRole("button", { name: "Decline" }));
    await advance();
    expect(statusText()).toBe(MUTED);
    control = json({ detail: "Phone not reachable" }, 503);
    fireEvent.click(screen.getByRole("button", { name: "Answer" }));
    await advance();
    expect([statusText(), alertText()]).toEqual([null, "Phone not reachable"]);

    // Answered on the phone: the notice about the ringing call goes.
    control = json({ ok: true, action: "mute", detail: MUTED });
    fireEvent.click(screen.getByRole("button", { name: "Decline" }));
    await advance();
    expect(statusText()).toBe(MUTED);
    callState = () => json(call({ state: "talking" }));
    await advance(CALL_POLL_MS);
    expect(screen.getByText("On call")).not.toBeNull();
    expect(statusText()).toBeNull();
  });

  it("drags by the header, stops at 0,0, and keeps its place for the next call", async () => {
    await mount();
    const box = panel()!;
    expect(box.style.left).toBe("");
    box.getBoundingClientRect = () => ({ left: 800, top: 32 }) as DOMRect;
    const header = document.querySelector<HTMLElement>(".call-overlay-header")!;
    fireEvent.pointerDown(header, { clientX: 810, clientY: 40, pointerId: 7 });
    expect(header.setPointerCapture).toHaveBeenCalledWith(7);
    fireEvent.pointerMove(header, { clientX: 500, clientY: 300, pointerId: 7 });
    expect([box.style.left, box.style.top, box.style.right]).toEqual(["490px", "292px", "auto"]);
    fireEvent.pointerMove(header, { clientX: 5, clientY: 3, pointerId: 7 });
    expect([box.style.left, box.style.top]).toEqual(["0px", "0px"]);
    fireEvent.pointerUp(header, { clientX: 5, clientY: 3, pointerId: 7 });
    expect(header.releasePointerCapture).toHaveBeenCalledWith(7);
    fireEvent.pointerMove(header, { clientX: 400, clientY: 400, pointerId: 7 });
    expect([box.style.left, box.style.top]).toEqual(["0px", "0px"]);

    // A second drag starts from the dragged place, not from the layout box.
    fireEvent.pointerDown(header, { clientX: 20, clientY: 10, pointerId: 8 });
    fireEvent.pointerMove(header, { clientX: 120, clientY: 60, pointerId: 8 });
    fireEvent.pointerUp(header, { pointerId: 8 });
    expect([box.style.left, box.style.top]).toEqual(["100px", "50px"]);

    callState = () => json(call({ state: "idle" }));
    await advance(CALL_POLL_MS);
    expect(panel()).toBeNull();
    callState = () => json(call());
    await advance(CALL_POLL_MS);
    expect([panel()!.style.left, panel()!.style.top]).toEqual(["100px", "50px"]);
  });
});
