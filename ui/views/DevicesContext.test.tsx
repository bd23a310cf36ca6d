import { act, render, renderHook, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeBackend, advance, json } from "../test/cardTestBackend";
import { DEVICE_POLL_MS, DevicesProvider, useDevices } from "./DevicesContext";

let backend: FakeBackend;
let listed: unknown;

beforeEach(() => {
  vi.useFakeTimers();
  listed = [
    { id: "p1", device_name: "Pixel", connected: true, battery_level: 50 },
    { id: "t1", device_name: "Tab", connected: false, battery_level: null },
  ];
  backend = new FakeBackend();
  backend.on("GET", "/pairing/devices", () => json(listed));
  backend.install();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function Names({ label }: { label: string }) {
  const { devices, removeDevice } = useDevices();
  return (
    <button type="button" aria-label={label} onClick={() => removeDevice("p1")}>
      {devices.map((device) => device.device_name).join(",")}
    </button>
  );
}

describe("DevicesProvider", () => {
  it("polls once for all its readers and gives them the same list", async () => {
    render(
      <DevicesProvider>
        <Names label="first" />
        <Names label="second" />
      </DevicesProvider>,
    );
    await advance(DEVICE_POLL_MS);
    expect(backend.callsTo("GET", "/pairing/devices")).toHaveLength(2);
    expect(screen.getByLabelText("first").textContent).toBe("Pixel,Tab");
    expect(screen.getByLabelText("second").textContent).toBe("Pixel,Tab");
  });

  it("drops a removed device for every reader at once; the next poll has the last word", async () => {
    render(
      <DevicesProvider>
        <Names label="first" />
        <Names label="second" />
      </DevicesProvider>,
    );
    await advance();
    await act(async () => screen.getByLabelText("first").click());
    expect(screen.getByLabelText("second").textContent).toBe("Tab");
    await advance(DEVICE_POLL_MS);
    expect(screen.getByLabelText("second").textContent).toBe("Pixel,Tab");
  });

  it("keeps the last list when an answer is not a list", async () => {
    render(
      <DevicesProvider>
        <Names label="only" />
      </DevicesProvider>,
    );
    await advance();
    listed = { devices: [] };
    await advance(DEVICE_POLL_MS);
    expect(screen.getByLabelText("only").textContent).toBe("Pixel,Tab");
  });

  it("is required by useDevices", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderHook(() => useDevices())).toThrow("DevicesProvider");
  });
});
