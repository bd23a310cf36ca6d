import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBackend, advance, json, type Answer } from "../../test/cardTestBackend";
import { FIND_MY_PC_PATH, FIND_MY_PC_STOP_PATH, type FindMyPcState } from "./api";
import { FIND_MY_PC_POLL_MS, FindMyPcDialog } from "./FindMyPcDialog";

const IDLE: FindMyPcState = {
  ringing: false,
  device_id: null,
  device_name: null,
  started_at: null,
  sound: false,
};
const RINGING: FindMyPcState = {
  ringing: true,
  device_id: "phone1",
  device_name: "Lost Pixel",
  started_at: 1797334864492,
  sound: true,
};

let backend: FakeBackend;
let current: () => Answer;
let stopAnswer: () => Answer;

beforeEach(() => {
  vi.useFakeTimers();
  backend = new FakeBackend();
  current = () => json(IDLE);
  stopAnswer = () => {
    current = () => json(IDLE);
    return json(IDLE);
  };
  backend.on("GET", FIND_MY_PC_PATH, () => current());
  backend.on("POST", FIND_MY_PC_STOP_PATH, () => stopAnswer());
  backend.install();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const dialog = () => screen.queryByRole("alertdialog", { name: "Find my PC" });
const stopButton = () => screen.getByRole("button", { name: "Stop" });

async function mount() {
  const view = render(<FindMyPcDialog />);
  await advance();
  return view;
}

describe("FindMyPcDialog", () => {
  it("shows nothing while no phone rings this PC, and asks every poll interval", async () => {
    await mount();
    expect(dialog()).toBeNull();
    await advance(FIND_MY_PC_POLL_MS * 2);
    expect(backend.callsTo("GET", FIND_MY_PC_PATH)).toHaveLength(3);
    expect(dialog()).toBeNull();
  });

  it("shows which phone rings once a poll says so, and Stop ends it", async () => {
    await mount();
    current = () => json(RINGING);
    await advance(FIND_MY_PC_POLL_MS);
    expect(dialog()?.textContent).toContain("Lost Pixel is looking for this PC.");
    expect(dialog()?.textContent).toContain("rings until you stop it");

    fireEvent.click(stopButton());
    await advance();
    expect(backend.callsTo("POST", FIND_MY_PC_STOP_PATH)).toHaveLength(1);
    expect(dialog()).toBeNull();
    // It stays closed: the backend no longer rings.
    await advance(FIND_MY_PC_POLL_MS);
    expect(dialog()).toBeNull();
  });

  it("says plainly when no ring tone plays", async () => {
    current = () =>
      json({
        ...RINGING,
        sound: false,
        sound_problem: "The PC's sound output cannot be reached: there is no sound server.",
      });
    await mount();
    expect(dialog()?.textContent).toContain(
      "No ring tone plays: The PC's sound output cannot be reached: there is no sound server.",
    );
    expect(dialog()?.textContent).not.toContain("rings until you stop it");
  });

  it("keeps the dialog and shows the backend's words when stopping fails", async () => {
    current = () => json(RINGING);
    stopAnswer = () => json({ detail: "The backend is busy." }, 500);
    await mount();
    fireEvent.click(stopButton());
    await advance();
    expect(screen.getByRole("alert").textContent).toContain("The backend is busy.");
    expect(dialog()).not.toBeNull();
  });

  it("closes when the ringing ends elsewhere (its minute, or the phone left)", async () => {
    current = () => json(RINGING);
    await mount();
    expect(dialog()).not.toBeNull();
    current = () => json(IDLE);
    await advance(FIND_MY_PC_POLL_MS);
    expect(dialog()).toBeNull();
  });
});
