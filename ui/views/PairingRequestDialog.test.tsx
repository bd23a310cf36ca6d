import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PairingRequestDialog } from "./PairingRequestDialog";
import {
  FakeBackend,
  TEST_UI_TOKEN,
  advance,
  deferred,
  json,
  unreachable,
  type Answer,
} from "../test/cardTestBackend";
import { TestEventSocket, installEventSocket } from "../test/uiEventSocket";

let backend: FakeBackend;

beforeEach(() => {
  vi.useFakeTimers();
  installEventSocket();
  backend = new FakeBackend();
  backend.on("POST", "/pairing/approve", () => json({ ok: true }));
  backend.on("POST", "/pairing/deny", () => json({ ok: true }));
  backend.install();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function mountWithStream() {
  const view = render(<PairingRequestDialog />);
  await advance();
  const socket = TestEventSocket.all.at(-1);
  if (!socket) throw new Error("no socket opened");
  act(() => socket.onopen?.());
  const push = (confirmation_id: string, device_name: string) =>
    act(() =>
      socket.onmessage?.({
        data: JSON.stringify({
          type: "pairing_request",
          payload: { confirmation_id, device_name },
        }),
      }),
    );
  return { ...view, socket, push };
}

const allow = () => screen.getByRole("button", { name: /^(Allow|…)$/ });
const deny = () => screen.getByRole("button", { name: "Deny" });
const moreLine = () => screen.queryByText(/more requests? waiting$/)?.textContent ?? null;

describe("PairingRequestDialog", () => {
  it("opens the event stream with the token and closes it on unmount; shows nothing while idle", async () => {
    const { socket, unmount, container } = await mountWithStream();
    expect(socket.url).toBe("ws://127.0.0.1:8765/ui/events");
    expect(socket.protocols).toEqual([TEST_UI_TOKEN]);
    expect(container.innerHTML).toBe("");
    unmount();
    expect(socket.closed).toBe(true);
  });

  it("shows the request with avatar, name and note, and cannot be dismissed without a decision", async () => {
    const { push } = await mountWithStream();
    push("c1", "pixel");
    const dialog = screen.getByRole("dialog", { name: "Pairing request" });
    expect(screen.getByRole("heading").textContent).toBe("Pairing Request");
    expect(dialog.querySelector(".messages-avatar")?.textContent).toBe("PI");
    expect(dialog.querySelector(".messages-avatar")?.getAttribute("aria-hidden")).toBe("true");
    expect(screen.getByText("pixel").parentElement?.textContent).toBe(
      "pixel wants to pair with this PC.",
    );
    expect(
      screen.getByText(
        "Allow only if you just scanned the QR code with this device. Denying blocks it and invalidates the pairing code.",
      ),
    ).toBeTruthy();

    fireEvent.click(dialog.parentElement as HTMLElement);
    fireEvent.keyDown(dialog, { key: "Escape" });
    await advance(60000);
    expect(screen.getByRole("dialog")).toBeTruthy();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Allow", "Deny"]);
  });

  it("upper-cases a one-character name in the avatar", async () => {
    const { push } = await mountWithStream();
    push("c1", "x");
    expect(document.querySelector(".messages-avatar")?.textContent).toBe("X");
  });

  it.each([
    [2, "+1 more request waiting", null],
    [3, "+2 more requests waiting", "+1 more request waiting"],
  ])("with %i queued the line reads %s; after a decision %s", async (count, before, after) => {
    const { push } = await mountWithStream();
    for (let i = 1; i <= count; i++) push(`c${i}`, `Phone ${i}`);
    expect(moreLine()).toBe(before);
    fireEvent.click(allow());
    await advance();
    expect(screen.getByText("Phone 2")).toBeTruthy();
    expect(moreLine()).toBe(after);
  });

  it("queues a confirmation id delivered twice only once", async () => {
    const { push } = await mountWithStream();
    push("same", "Pixel");
    push("same", "Pixel");
    push("other", "Galaxy");
    push("same", "Pixel");
    expect(moreLine()).toBe("+1 more request waiting");
  });

  it.each([
    ["Allow", "/pairing/approve"],
    ["Deny", "/pairing/deny"],
  ])(
    "%s posts the confirmation id, is busy meanwhile, then shows the next request",
    async (label, path) => {
      const answer = deferred<Answer>();
      backend.on("POST", path, () => answer.promise);
      const { push } = await mountWithStream();
      push("c1", "Pixel");
      push("c2", "Galaxy");
      fireEvent.click(label === "Allow" ? allow() : deny());
      await advance();
      expect(allow().textContent).toBe("…");
      expect(deny().textContent).toBe("Deny");
      expect([allow(), deny()].every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
      push("c3", "Nokia");
      expect(moreLine()).toBe("+2 more requests waiting");

      answer.resolve(json({ ok: true }));
      await advance();
      expect(backend.callsTo("POST", path).map((c) => c.body)).toEqual([
        '{"confirmation_id":"c1"}',
      ]);
      expect(screen.getByText("Galaxy")).toBeTruthy();
      expect(allow().textContent).toBe("Allow");
    },
  );

  it.each([
    ["Allow", "/pairing/approve", json({ detail: "Device went away" }, 500), "Device went away"],
    ["Deny", "/pairing/deny", json({}, 500), "Request failed"],
    [
      "Allow",
      "/pairing/approve",
      { status: 502, statusText: "Bad Gateway", body: "x" },
      "Bad Gateway",
    ],
    [
      "Allow",
      "/pairing/approve",
      { status: 502, statusText: "", body: "x" },
      "Failed to approve pairing.",
    ],
    [
      "Deny",
      "/pairing/deny",
      { status: 502, statusText: "", body: "x" },
      "Failed to deny pairing.",
    ],
    ["Allow", "/pairing/approve", { status: 200, body: "not json" }, /JSON/],
    [
      "Deny",
      "/pairing/deny",
      unreachable("refused"),
      "Could not reach backend at http://127.0.0.1:8765. Is it running? (TypeError: refused)",
    ],
  ])(
    "%s failing (%s) keeps the request with the error shown",
    async (label, path, answer: Answer, message) => {
      backend.on("POST", path, () => answer);
      const { push } = await mountWithStream();
      push("c1", "Pixel");
      fireEvent.click(label === "Allow" ? allow() : deny());
      await advance();
      expect(screen.getByRole("alert").textContent).toMatch(message);
      expect(screen.getByText("Pixel")).toBeTruthy();
      expect(allow().textContent).toBe("Allow");

      backend.on("POST", path, () => deferred<Answer>().promise);
      fireEvent.click(allow());
      await advance();
      expect(screen.queryByRole("alert")).toBeNull();
      expect(backend.callsTo("POST", "/pairing/approve").length).toBeGreaterThan(0);
    },
  );

  it.each(["Allow", "Deny"])("%s answered with 404 drops the request silently", async (label) => {
    backend.on("POST", label === "Allow" ? "/pairing/approve" : "/pairing/deny", () =>
      json({ detail: "Unknown confirmation" }, 404),
    );
    const { push, container } = await mountWithStream();
    push("c1", "Pixel");
    push("c2", "Galaxy");
    fireEvent.click(label === "Allow" ? allow() : deny());
    await advance();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("Galaxy")).toBeTruthy();
    fireEvent.click(label === "Allow" ? allow() : deny());
    await advance();
    expect(container.innerHTML).toBe("");
  });

  it("queues a request again if the backend repeats it after its decision", async () => {
    const { push } = await mountWithStream();
    push("c1", "Pixel");
    fireEvent.click(deny());
    await advance();
    expect(screen.queryByRole("dialog")).toBeNull();
    push("c1", "Pixel");
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});
