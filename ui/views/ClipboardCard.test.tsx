import { fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CLIPBOARD_POLL_MS, ClipboardCard } from "./ClipboardCard";
import {
  FakeBackend,
  advance,
  deferred,
  json,
  unreachable,
  type Answer,
} from "../test/cardTestBackend";

const NOW = new Date("2025-03-01T12:00:00Z");
let backend: FakeBackend;
let lastSync: () => Answer;

function sync(direction: string, preview = "hello there") {
  return json({ direction, preview, synced_at: "2025-03-01T11:59:48Z", device_id: "p1" });
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  backend = new FakeBackend();
  lastSync = () => sync("sent");
  backend.on("GET", "/clipboard/last-sync", () => lastSync());
  backend.on("POST", "/clipboard/clear", () => json({ ok: true }));
  backend.install();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const clearButton = () => screen.getByRole("button", { name: /Clear All|Clearing…/ });
const polls = () => backend.callsTo("GET", "/clipboard/last-sync").length;

describe("ClipboardCard", () => {
  it.each([
    ["sent", "Sent to device"],
    ["received", "Received from device"],
    ["from_phone", "Received from device"],
    ["", "Received from device"],
  ])("direction %j reads %j with the preview and its age", async (direction, text) => {
    lastSync = () => sync(direction);
    render(<ClipboardCard />);
    await advance();
    expect(screen.getByText(text).className).toBe("clipboard-direction");
    expect(screen.getByText("hello there").className).toBe("clipboard-preview");
    expect(screen.getByText("12s ago").closest(".clipboard-item")).not.toBeNull();
  });

  it("polls at once and every 3000 ms; null empties the card, failures change nothing", async () => {
    render(<ClipboardCard />);
    expect(screen.getByText("No clipboard activity yet.")).toBeTruthy();
    await advance();
    expect(polls()).toBe(1);
    expect(screen.getByText("hello there")).toBeTruthy();

    lastSync = () => ({ status: 503, body: "down" });
    await advance(CLIPBOARD_POLL_MS - 1);
    expect(polls()).toBe(1);
    await advance(1);
    expect(polls()).toBe(2);
    expect(screen.getByText("hello there")).toBeTruthy();

    lastSync = () => unreachable();
    await advance(CLIPBOARD_POLL_MS);
    expect(screen.getByText("hello there")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();

    lastSync = () => json(null);
    await advance(CLIPBOARD_POLL_MS);
    expect(polls()).toBe(4);
    expect(screen.getByText("No clipboard activity yet.")).toBeTruthy();
    // "Clear All" and the history link stay, with or without a record.
    expect(clearButton().textContent).toBe("Clear All");
    expect(screen.getByRole("button", { name: "View Clipboard History" })).toBeTruthy();
  });

  it("Clear All sends one request however often it is clicked, then drops the record", async () => {
    const answer = deferred<Answer>();
    backend.on("POST", "/clipboard/clear", () => answer.promise);
    render(<ClipboardCard />);
    await advance();
    fireEvent.click(clearButton());
    fireEvent.click(clearButton());
    await advance();
    expect(clearButton().textContent).toBe("Clearing…");
    expect(clearButton()).toHaveProperty("disabled", true);
    fireEvent.click(clearButton());
    expect(backend.callsTo("POST", "/clipboard/clear")).toHaveLength(1);

    answer.resolve(json({ ok: true }));
    await advance();
    expect(screen.getByText("No clipboard activity yet.")).toBeTruthy();
    expect(clearButton().textContent).toBe("Clear All");
    expect(clearButton()).toHaveProperty("disabled", false);
  });

  it.each([
    ["an error status", (): Answer => ({ status: 500, body: "{}" })],
    ["an unreachable backend", (): Answer => unreachable()],
  ])("a clear failing with %s keeps the record and shows nothing", async (_what, failure) => {
    backend.on("POST", "/clipboard/clear", failure);
    render(<ClipboardCard />);
    await advance();
    fireEvent.click(clearButton());
    await advance();
    expect(screen.getByText("hello there")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(clearButton()).toHaveProperty("disabled", false);
  });

  it("stops polling when unmounted", async () => {
    const view = render(<ClipboardCard />);
    await advance();
    view.unmount();
    await advance(CLIPBOARD_POLL_MS * 3);
    expect(polls()).toBe(1);
  });
});
