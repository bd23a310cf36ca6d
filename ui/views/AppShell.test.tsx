import { act, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import type { PairedDevice } from "../api";
import type { PairedDevicesProps } from "./cardSlots";

// Stands in for the paired devices card so the removal callback can be driven.
vi.mock("./cardSlots", async (importOriginal) => {
  const original = await importOriginal<typeof import("./cardSlots")>();
  function PairedDevicesProbe({ devices, onDeviceRemoved }: PairedDevicesProps) {
    return (
      <ul aria-label="probe devices">
        {devices.map((device) => (
          <li key={device.id}>
            <button type="button" onClick={() => onDeviceRemoved(device.id)}>
              {`remove ${device.device_name}`}
            </button>
          </li>
        ))}
      </ul>
    );
  }
  // Real cards make requests of their own; the frame is tested without them.
  const idle = Object.fromEntries(
    Object.keys(original.cardSlots).map((name) => [name, () => null]),
  );
  return { ...original, cardSlots: { ...idle, PairedDevicesCard: PairedDevicesProbe } };
});

const { AppShell, DEVICE_POLL_MS } = await import("./AppShell");

const TOKEN = "c".repeat(64);
const PHONE: PairedDevice = {
  id: "p1",
  device_name: "Pixel 8",
  connected: true,
  battery_level: 80,
};
const TABLET: PairedDevice = {
  id: "t1",
  device_name: "Tab S9",
  connected: false,
  battery_level: null,
};

let fetchMock: Mock<(input: string, init?: RequestInit) => Promise<Response>>;

function answer(devices: PairedDevice[]): Promise<Response> {
  return Promise.resolve(new Response(JSON.stringify(devices), { status: 200 }));
}

async function step(ms: number): Promise<void> {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

function pill(): string {
  return screen.getByText(/DEVICE ONLINE$/).textContent ?? "";
}

beforeEach(() => {
  vi.useFakeTimers();
  const postMessage = vi.fn(async (_message: unknown): Promise<unknown> => TOKEN);
  window.webkit = { messageHandlers: { halcyra: { postMessage } } };
  fetchMock = vi.fn((_input: string, _init?: RequestInit) => answer([]));
  vi.stubGlobal("fetch", fetchMock);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  delete window.webkit;
});

describe("AppShell", () => {
  it("counts online devices in the header pill", async () => {
    fetchMock.mockImplementation(() => answer([PHONE, TABLET]));
    render(<AppShell />);
    await step(0);
    expect(pill()).toBe("1 / 2 DEVICE ONLINE");
    expect(fetchMock.mock.calls[0]?.[0]).toBe("http://127.0.0.1:8765/pairing/devices");
  });

  it("reads 0 / 0 while the backend is down", async () => {
    fetchMock.mockImplementation(() => Promise.reject(new TypeError("Failed to fetch")));
    render(<AppShell />);
    await step(DEVICE_POLL_MS * 2);
    expect(fetchMock).toHaveBeenCalledTimes(3);
    expect(pill()).toBe("0 / 0 DEVICE ONLINE");
  });

  it("keeps the last list when a poll fails", async () => {
    fetchMock.mockImplementationOnce(() => answer([PHONE, TABLET]));
    fetchMock.mockImplementation(() =>
      Promise.resolve(new Response('{"detail":"boom"}', { status: 500 })),
    );
    render(<AppShell />);
    await step(0);
    await step(DEVICE_POLL_MS);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    expect(pill()).toBe("1 / 2 DEVICE ONLINE");
  });

  it("polls every 3000 ms without waiting for earlier answers, and the latest answer wins", async () => {
    const pending: Array<(devices: PairedDevice[]) => void> = [];
    fetchMock.mockImplementation(
      () =>
        new Promise<Response>((resolve) => {
          pending.push((devices) =>
            resolve(new Response(JSON.stringify(devices), { status: 200 })),
          );
        }),
    );
    render(<AppShell />);
    await step(DEVICE_POLL_MS - 1);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    await step(1);
    expect(fetchMock).toHaveBeenCalledTimes(2);
    await step(DEVICE_POLL_MS);
    expect(fetchMock).toHaveBeenCalledTimes(3);

    // Answers out of order: each one that lands replaces the list.
    await act(async () => pending[2]?.([PHONE]));
    expect(pill()).toBe("1 / 1 DEVICE ONLINE");
    await act(async () => pending[0]?.([PHONE, TABLET]));
    expect(pill()).toBe("1 / 2 DEVICE ONLINE");
  });

  it("drops a removed device at once and the next poll replaces the list", async () => {
    fetchMock.mockImplementationOnce(() => answer([PHONE, TABLET]));
    fetchMock.mockImplementation(() => answer([TABLET]));
    render(<AppShell />);
    await step(0);
    const list = screen.getByRole("list", { name: "probe devices" });
    await act(async () => within(list).getByRole("button", { name: "remove Pixel 8" }).click());
    expect(pill()).toBe("0 / 1 DEVICE ONLINE");
    expect(fetchMock).toHaveBeenCalledTimes(1);
    await step(DEVICE_POLL_MS);
    expect(pill()).toBe("0 / 1 DEVICE ONLINE");
  });

  it("ignores an answer that is not a list", async () => {
    fetchMock.mockImplementation(() =>
      Promise.resolve(new Response('{"devices":[]}', { status: 200 })),
    );
    render(<AppShell />);
    await step(0);
    expect(pill()).toBe("0 / 0 DEVICE ONLINE");
  });

  it("stops polling when unmounted", async () => {
    const { unmount } = render(<AppShell />);
    await step(0);
    unmount();
    await step(DEVICE_POLL_MS * 3);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it("lays out the frame: sidebar, header, stat tiles and three grid columns", async () => {
    const { container } = render(<AppShell />);
    await step(0);
    const navItems = container.querySelectorAll(".sidebar-nav .nav-item");
    expect(Array.from(navItems, (item) => item.textContent)).toEqual([
      "Dashboard",
      "Devices",
      "Clipboard",
      "File Transfer",
      "Media",
      "Messages",
      "Screen Mirror",
      "Webcam",
      "Notifications",
      "Settings",
    ]);
    expect(navItems[0]?.classList.contains("active")).toBe(true);
    expect(container.querySelectorAll(".nav-item.active")).toHaveLength(1);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toMatch(
      /^Welcome back, .+ \u{1F44B}$/u,
    );
    expect(screen.getByText("Your devices are connected and in sync.")).toBeTruthy();
    expect(container.querySelector(".header-actions .badge")).not.toBeNull();
    expect(Array.from(container.querySelectorAll(".stat-header"), (h) => h.textContent)).toEqual([
      "Connection Status",
      "Clipboard Sync",
      "Files Transferred",
      "Uptime",
    ]);
    expect(Array.from(container.querySelectorAll(".stat-value"), (v) => v.textContent)).toEqual([
      "Online",
      "128",
      "2.4 GB",
      "99.9%",
    ]);
    expect(container.querySelectorAll(".dashboard-grid > .grid-column")).toHaveLength(3);
    expect(
      screen.getAllByRole("img", { name: "Halcyra logo" }).map((svg) => svg.getAttribute("width")),
    ).toEqual(["28", "36"]);
  });

  it("does nothing when a navigation item or header button is clicked", async () => {
    const { container } = render(<AppShell />);
    await step(0);
    const before = container.innerHTML;
    for (const button of container.querySelectorAll<HTMLButtonElement>(".nav-item, .icon-btn")) {
      await act(async () => button.click());
    }
    expect(container.innerHTML).toBe(before);
  });
});
