import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PairedDevice } from "../api";
import { PairedDevicesCard, RING_MARK_MS } from "./PairedDevicesCard";
import {
  FakeBackend,
  advance,
  deferred,
  json,
  unreachable,
  type Answer,
} from "../test/cardTestBackend";

const UNREACHABLE =
  "Could not reach backend at http://127.0.0.1:8765. Is it running? (TypeError: down)";

let backend: FakeBackend;
let confirmSpy: ReturnType<typeof vi.fn<(message?: string) => boolean>>;

const pixel: PairedDevice = {
  id: "p1",
  device_name: "Pixel 8",
  connected: true,
  battery_level: 81,
};
const galaxy: PairedDevice = {
  id: "g2",
  device_name: "Galaxy",
  connected: false,
  battery_level: null,
};

beforeEach(() => {
  vi.useFakeTimers();
  backend = new FakeBackend();
  backend.on("POST", "/devices/*", () => json({ ok: true }));
  backend.on("DELETE", "/pairing/devices/*", () => ({ status: 204, body: "" }));
  backend.install();
  confirmSpy = vi.fn<(message?: string) => boolean>(() => true);
  vi.stubGlobal("confirm", confirmSpy);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function row(name: string): HTMLElement {
  const found = screen.getByText(name).closest("li");
  if (!found) throw new Error(`no row for ${name}`);
  return found;
}

const ringButton = (name: string) =>
  within(row(name)).getAllByRole("button")[0] as HTMLButtonElement;
const removeButton = (name: string) =>
  within(row(name)).getByRole("button", { name: "Remove device" });

function mount(devices: PairedDevice[], onDeviceRemoved = vi.fn()) {
  const view = render(<PairedDevicesCard devices={devices} onDeviceRemoved={onDeviceRemoved} />);
  return { ...view, onDeviceRemoved };
}

describe("PairedDevicesCard", () => {
  it("shows only the title and the empty-state text without devices", () => {
    mount([]);
    expect(screen.getByRole("heading").textContent).toBe("Paired Devices");
    expect(
      screen.getByText("No devices paired yet. Scan the QR code above from your Android phone.")
        .className,
    ).toBe("card-desc");
    expect(screen.queryAllByRole("button")).toHaveLength(0);
  });

  it.each([
    [{ connected: true, battery_level: 81 }, ["81%", "Online", "LAN"]],
    [{ connected: true, battery_level: 0 }, ["0%", "Online", "LAN"]],
    [{ connected: false, battery_level: 50 }, ["50%", "Offline"]],
    [{ connected: true, battery_level: null }, ["Online", "LAN"]],
    [{ connected: true }, ["Online", "LAN"]],
  ])("a device %o shows the details %j", (fields, details) => {
    mount([{ id: "d", device_name: "Phone", ...fields }]);
    const texts = Array.from(row("Phone").querySelector(".device-details")?.children ?? []).map(
      (e) => e.textContent,
    );
    expect(texts).toEqual(details);
    expect(ringButton("Phone").disabled).toBe(!fields.connected);
    const status = within(row("Phone")).getByText(fields.connected ? "Online" : "Offline");
    expect(status.className).toContain(fields.connected ? "pill-online" : "pill-offline");
  });

  it("rings and marks the device for 330000 ms; the slot disables its buttons meanwhile", async () => {
    const answer = deferred<Answer>();
    backend.on("POST", "/devices/p1/ring", () => answer.promise);
    mount([pixel, galaxy]);
    fireEvent.click(ringButton("Pixel 8"));
    await advance();
    expect(ringButton("Pixel 8").textContent).toBe("…");
    expect(ringButton("Pixel 8").disabled).toBe(true);
    expect(removeButton("Pixel 8")).toHaveProperty("disabled", true);
    answer.resolve(json({ ok: true }));
    await advance();
    expect(ringButton("Pixel 8").textContent).toBe("Stop Ringing");
    expect(backend.callsTo("POST", "/devices/p1/ring")).toHaveLength(1);

    await advance(RING_MARK_MS - 1);
    expect(ringButton("Pixel 8").textContent).toBe("Stop Ringing");
    await advance(1);
    expect(ringButton("Pixel 8").textContent).toBe("Ring Device");
  });

  it("a second successful ring of the same device restarts the 330000 ms", async () => {
    const other: PairedDevice = { ...pixel, id: "o3", device_name: "Other" };
    const first = deferred<Answer>();
    const second = deferred<Answer>();
    const answers = [first, second];
    backend.on("POST", "/devices/p1/ring", () => (answers.shift() ?? deferred<Answer>()).promise);
    backend.on("POST", "/devices/o3/ring", () => deferred<Answer>().promise);
    mount([pixel, other]);
    fireEvent.click(ringButton("Pixel 8"));
    await advance();
    // Starting another row's ring moves the slot away, so the first row can be rung again.
    fireEvent.click(ringButton("Other"));
    await advance();
    expect(ringButton("Pixel 8").disabled).toBe(false);
    fireEvent.click(ringButton("Pixel 8"));
    await advance();
    first.resolve(json({ ok: true }));
    await advance(100000);
    second.resolve(json({ ok: true }));
    await advance(RING_MARK_MS - 100000);
    expect(ringButton("Pixel 8").textContent).toBe("Stop Ringing");
    await advance(100000);
    expect(ringButton("Pixel 8").textContent).toBe("Ring Device");
  });

  it("the mark survives the device going offline, with the button disabled", async () => {
    const { rerender, onDeviceRemoved } = mount([pixel]);
    fireEvent.click(ringButton("Pixel 8"));
    await advance();
    rerender(
      <PairedDevicesCard
        devices={[{ ...pixel, connected: false }]}
        onDeviceRemoved={onDeviceRemoved}
      />,
    );
    expect(ringButton("Pixel 8").textContent).toBe("Stop Ringing");
    expect(ringButton("Pixel 8").disabled).toBe(true);
  });

  const ASKED =
    "Asked Pixel 8 to stop ringing. Some phones ring on until it is silenced on the phone.";
  it.each([
    ["not_ringing", { status: "not_ringing" }, "Ring Device", null],
    ["stop_requested", { status: "stop_requested", message: ASKED }, "Ring Device", ASKED],
    [
      "ringing",
      { status: "ringing", message: "Pixel 8 still rings." },
      "Stop Ringing",
      "Pixel 8 still rings.",
    ],
  ])(
    "a stop answered %s sets the mark and the note from the answer",
    async (_, body, label, note) => {
      mount([pixel]);
      fireEvent.click(ringButton("Pixel 8"));
      await advance();
      backend.on("POST", "/devices/p1/stop-ring", () => json(body));
      fireEvent.click(ringButton("Pixel 8"));
      await advance();
      expect(backend.callsTo("POST", "/devices/p1/stop-ring")).toHaveLength(1);
      expect(ringButton("Pixel 8").textContent).toBe(label);
      expect(screen.queryByRole("status")?.textContent ?? null).toBe(note);
      expect(screen.queryByRole("alert")).toBeNull();
      // A kept mark keeps its timer; a cleared one leaves none behind.
      expect(vi.getTimerCount()).toBe(label === "Stop Ringing" ? 1 : 0);
      // The next action clears the note.
      backend.on("POST", "/devices/p1/stop-ring", () => json({ status: "not_ringing" }));
      fireEvent.click(ringButton("Pixel 8"));
      await advance();
      expect(screen.queryByRole("status")).toBeNull();
    },
  );

  it.each([
    ["ring", "/devices/p1/ring", unreachable("down"), UNREACHABLE],
    [
      "ring",
      "/devices/p1/ring",
      json({ detail: "Device not connected" }, 409),
      "Device not connected",
    ],
    ["ring", "/devices/p1/ring", { status: 200, body: "not json" }, "Failed to ring device."],
    ["stop", "/devices/p1/stop-ring", json({ detail: "no ringer" }, 500), "no ringer"],
    ["stop", "/devices/p1/stop-ring", { status: 200, body: "<" }, "Failed to stop ringing."],
    [
      "remove",
      "/pairing/devices/p1",
      json({ detail: "Device not found" }, 404),
      "Device not found",
    ],
    ["remove", "/pairing/devices/p1", unreachable("down"), UNREACHABLE],
  ])(
    "%s failing at %s shows %s and changes nothing",
    async (action, path, answer: Answer, message) => {
      const { onDeviceRemoved } = mount([pixel]);
      if (action === "stop") {
        fireEvent.click(ringButton("Pixel 8"));
        await advance();
      }
      backend.on(action === "remove" ? "DELETE" : "POST", path, () => answer);
      fireEvent.click(action === "remove" ? removeButton("Pixel 8") : ringButton("Pixel 8"));
      await advance();
      expect(screen.getByRole("alert").textContent).toBe(message);
      expect(screen.getByRole("alert").className).toBe("error-text");
      expect(ringButton("Pixel 8").textContent).toBe(
        action === "stop" ? "Stop Ringing" : "Ring Device",
      );
      expect(onDeviceRemoved).not.toHaveBeenCalled();
      expect(ringButton("Pixel 8").disabled).toBe(false);
    },
  );

  it("removal asks with the exact prompt, sends DELETE, and reports the id", async () => {
    const { onDeviceRemoved, rerender } = mount([pixel]);
    fireEvent.click(ringButton("Pixel 8"));
    await advance();
    fireEvent.click(removeButton("Pixel 8"));
    await advance();
    expect(confirmSpy).toHaveBeenCalledWith(
      `Remove "Pixel 8"? You'll need to re-pair it to sync again.`,
    );
    expect(backend.callsTo("DELETE", "/pairing/devices/p1")).toHaveLength(1);
    expect(onDeviceRemoved).toHaveBeenCalledWith("p1");
    expect(vi.getTimerCount()).toBe(0);
    rerender(<PairedDevicesCard devices={[]} onDeviceRemoved={onDeviceRemoved} />);
    expect(screen.getByText(/No devices paired yet/)).toBeTruthy();
  });

  it("declining the prompt sends nothing and leaves the error shown", async () => {
    backend.on("POST", "/devices/p1/ring", () => json({ detail: "busy" }, 503));
    const { onDeviceRemoved } = mount([pixel]);
    fireEvent.click(ringButton("Pixel 8"));
    await advance();
    confirmSpy.mockReturnValue(false);
    fireEvent.click(removeButton("Pixel 8"));
    await advance();
    expect(backend.calls.filter((c) => c.method === "DELETE")).toHaveLength(0);
    expect(onDeviceRemoved).not.toHaveBeenCalled();
    expect(screen.getByRole("alert").textContent).toBe("busy");
  });

  it("a new action clears the error first", async () => {
    backend.on("POST", "/devices/p1/ring", () => json({ detail: "busy" }, 503));
    mount([pixel]);
    fireEvent.click(ringButton("Pixel 8"));
    await advance();
    backend.on("POST", "/devices/p1/ring", () => deferred<Answer>().promise);
    fireEvent.click(ringButton("Pixel 8"));
    await advance();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  // Only what the phone reported is marked: null or absent is unknown, so no mark either way.
  it.each<[Partial<PairedDevice>, string[]]>([
    [{ battery_charging: true, battery_low: false }, ["Charging"]],
    [{ battery_charging: false, battery_low: true }, ["Battery low"]],
    [{ battery_charging: true, battery_low: true }, ["Charging", "Battery low"]],
    [{ battery_charging: false, battery_low: false }, []],
    [{ battery_charging: null, battery_low: null }, []],
    [{}, []],
  ])("battery state %o shows the marks %j", (fields, marks) => {
    mount([{ ...pixel, battery_level: 12, ...fields }]);
    const battery = row("Pixel 8").querySelector(".device-battery") as HTMLElement;
    expect(battery.textContent).toBe("12%");
    expect(
      within(battery)
        .queryAllByRole("img")
        .map((e) => e.getAttribute("aria-label")),
    ).toEqual(marks);
    expect(battery.classList.contains("device-battery-low")).toBe(marks.includes("Battery low"));
  });

  it("pings a connected phone and says so; an offline one cannot be pinged", async () => {
    const answer = deferred<Answer>();
    backend.on("POST", "/devices/p1/ping", () => answer.promise);
    mount([pixel, galaxy]);
    const ping = (name: string) =>
      within(row(name)).getByRole("button", { name: /^(Ping|…)$/ }) as HTMLButtonElement;
    expect(ping("Galaxy").disabled).toBe(true);
    fireEvent.click(ping("Pixel 8"));
    await advance();
    expect(ping("Pixel 8").textContent).toBe("…");
    expect(ping("Pixel 8").disabled).toBe(true);
    answer.resolve(json({ status: "sent" }));
    await advance();
    expect(backend.callsTo("POST", "/devices/p1/ping")).toHaveLength(1);
    expect(ping("Pixel 8").textContent).toBe("Ping");
    expect(screen.getByRole("status").textContent).toBe("Pinged Pixel 8.");
    expect(ringButton("Pixel 8").textContent).toBe("Ring Device");
  });

  it.each([
    [
      json({ detail: "Device Stock does not support this (kdeconnect.ping)" }, 409),
      "Device Stock does not support this (kdeconnect.ping)",
    ],
    [unreachable("down"), UNREACHABLE],
  ])("a failed ping shows why (%#)", async (failure, shown) => {
    backend.on("POST", "/devices/p1/ping", () => failure);
    mount([pixel]);
    fireEvent.click(within(row("Pixel 8")).getByRole("button", { name: "Ping" }));
    await advance();
    expect(screen.getByRole("alert").textContent).toBe(shown);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("unmount cancels every pending ring timer", async () => {
    const { unmount } = mount([pixel]);
    fireEvent.click(ringButton("Pixel 8"));
    await advance();
    expect(vi.getTimerCount()).toBe(1);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});
