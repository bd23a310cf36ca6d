import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { PhoneNotification } from "../api";
import { NOTIFICATIONS_POLL_MS, NotificationsCard } from "./NotificationsCard";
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
let listed: () => Answer;

function note(id: string, fields: Partial<PhoneNotification> = {}): PhoneNotification {
  return {
    notification_id: id,
    app_name: "whatsApp",
    title: `Title ${id}`,
    text: `Body ${id}`,
    posted_at: "2025-03-01T11:55:00Z",
    can_reply: true,
    ...fields,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  backend = new FakeBackend();
  listed = () => json([note("n1"), note("n2", { can_reply: false, app_name: "" })]);
  backend.on("GET", "/notifications", () => listed());
  backend.on("POST", "/notifications/*", () => json({ ok: true }));
  backend.install();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const entry = (id: string) => screen.getByText(`Title ${id}`).closest("li") as HTMLElement;
const replyField = (id: string) => within(entry(id)).getByRole<HTMLInputElement>("textbox");
const sendButton = (id: string) => within(entry(id)).getByRole("button", { name: /Send|\.\.\./ });
const dismissButton = (id: string) => within(entry(id)).getByRole("button", { name: "Dismiss" });
const bodies = (path: string) =>
  backend.callsTo("POST", path).map((c) => JSON.parse(c.body ?? "null") as unknown);
const alertText = () => screen.queryByRole("alert")?.textContent ?? null;

async function mount() {
  const view = render(<NotificationsCard />);
  await advance();
  return view;
}

describe("NotificationsCard", () => {
  it("an empty list shows the empty text and no Clear All", async () => {
    listed = () => json([]);
    await mount();
    expect(screen.getByText("No notifications.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Clear All" })).toBeNull();
  });

  it("shows each notification; only those that accept a reply get a reply line", async () => {
    await mount();
    const first = entry("n1");
    expect(first.querySelector(".notification-app-tile")?.textContent).toBe("W");
    expect(within(first).getByText("whatsApp")).toBeTruthy();
    expect(within(first).getByText("5m ago")).toBeTruthy();
    expect(within(first).getByText("Body n1").className).toBe("notification-text");
    expect(within(first).getByPlaceholderText("Reply...")).toBeTruthy();
    const second = entry("n2");
    expect(second.querySelector(".notification-app-tile")?.textContent).toBe("");
    expect(within(second).queryByRole("textbox")).toBeNull();
    expect(screen.getByRole("button", { name: "Clear All" })).toBeTruthy();
  });

  it("a half-typed reply survives the polls; spaces keep Send disabled and Enter idle", async () => {
    await mount();
    fireEvent.change(replyField("n1"), { target: { value: "   " } });
    expect(sendButton("n1")).toHaveProperty("disabled", true);
    fireEvent.keyDown(replyField("n1"), { key: "Enter" });
    fireEvent.change(replyField("n1"), { target: { value: "On my" } });
    await advance(NOTIFICATIONS_POLL_MS * 2);
    expect(backend.callsTo("GET", "/notifications")).toHaveLength(3);
    expect(replyField("n1").value).toBe("On my");
    expect(sendButton("n1")).toHaveProperty("disabled", false);
    expect(bodies("/notifications/reply")).toEqual([]);
  });

  it("Enter sends the trimmed reply; the field waits meanwhile and empties on success", async () => {
    const answer = deferred<Answer>();
    backend.on("POST", "/notifications/reply", () => answer.promise);
    await mount();
    fireEvent.change(replyField("n1"), { target: { value: "  Be there soon " } });
    fireEvent.keyDown(replyField("n1"), { key: "Enter" });
    await advance();
    expect(replyField("n1")).toHaveProperty("disabled", true);
    expect(sendButton("n1").textContent).toBe("...");
    expect(sendButton("n1")).toHaveProperty("disabled", true);
    answer.resolve(json({ ok: true }));
    await advance();
    expect(bodies("/notifications/reply")).toEqual([
      { notification_id: "n1", text: "Be there soon" },
    ]);
    expect(replyField("n1").value).toBe("");
    expect(entry("n1")).toBeTruthy();
  });

  it("dismiss takes the entry out at once; the next poll brings it back if still listed", async () => {
    const answer = deferred<Answer>();
    backend.on("POST", "/notifications/dismiss", () => answer.promise);
    await mount();
    fireEvent.click(dismissButton("n1"));
    await advance();
    expect(dismissButton("n1").textContent).toBe("...");
    expect(dismissButton("n1")).toHaveProperty("disabled", true);
    answer.resolve(json({ ok: true }));
    await advance();
    expect(screen.queryByText("Title n1")).toBeNull();
    expect(bodies("/notifications/dismiss")).toEqual([{ notification_id: "n1" }]);
    await advance(NOTIFICATIONS_POLL_MS);
    expect(screen.getByText("Title n1")).toBeTruthy();
  });

  it("Clear All reads Clearing… and empties the list on success", async () => {
    const answer = deferred<Answer>();
    backend.on("POST", "/notifications/clear", () => answer.promise);
    await mount();
    fireEvent.click(screen.getByRole("button", { name: "Clear All" }));
    await advance();
    expect(screen.getByRole("button", { name: "Clearing…" })).toHaveProperty("disabled", true);
    answer.resolve(json({ ok: true }));
    await advance();
    expect(screen.getByText("No notifications.")).toBeTruthy();
  });

  it.each([
    ["dismiss", "/notifications/dismiss", "Failed to dismiss notification."],
    ["reply", "/notifications/reply", "Failed to reply to notification."],
    ["clear", "/notifications/clear", "Failed to clear notifications."],
  ])(
    "a failed %s shows the detail or its own text and changes no entry",
    async (what, path, own) => {
      let failure: Answer = json({ detail: "Phone went away" }, 404);
      backend.on("POST", path, () => failure);
      await mount();
      const act = () => {
        if (what === "dismiss") fireEvent.click(dismissButton("n1"));
        if (what === "reply") {
          fireEvent.change(replyField("n1"), { target: { value: "ok" } });
          fireEvent.click(sendButton("n1"));
        }
        if (what === "clear") fireEvent.click(screen.getByRole("button", { name: "Clear All" }));
      };
      act();
      await advance();
      expect(alertText()).toBe("Phone went away");
      failure = unreachable("down");
      act();
      await advance();
      expect(alertText()).toMatch(/^Could not reach backend at http:\/\/127\.0\.0\.1:8765\./);
      failure = { status: 200, body: "not json" };
      act();
      await advance();
      expect(alertText()).toBe(own);
      expect(screen.getByText("Title n1")).toBeTruthy();
      expect(screen.getByText("Title n2")).toBeTruthy();
      if (what === "reply") expect(replyField("n1").value).toBe("ok");
    },
  );

  it("a failed poll keeps the list and shows nothing", async () => {
    await mount();
    listed = () => unreachable();
    await advance(NOTIFICATIONS_POLL_MS);
    expect(screen.getByText("Title n1")).toBeTruthy();
    expect(alertText()).toBeNull();
  });
  it("shows a notification's icon once it is fetched, and presses its buttons on the phone", async () => {
    const png = "data:image/png;base64,iVBORw0KGgo=";
    listed = () =>
      json([
        note("n1", { icon: "0123456789abcdef0123456789abcdef", actions: ["Mark as read", "Mute"] }),
        note("n2", { icon: "ffffffffffffffffffffffffffffffff" }),
      ]);
    backend.on("GET", "/notifications/icons/0123456789abcdef0123456789abcdef", () =>
      json({ icon: png }),
    );
    backend.on("GET", "/notifications/icons/ffffffffffffffffffffffffffffffff", () =>
      json({ detail: "No icon." }, 404),
    );
    await mount();
    await advance();
    expect(entry("n1").querySelector("img.notification-icon")?.getAttribute("src")).toBe(png);
    // One that cannot be had leaves the app's initial.
    expect(entry("n2").querySelector("img")).toBeNull();
    expect(entry("n2").querySelector(".notification-app-tile")?.textContent).toBe("W");
    // Fetched once per name, whatever the polls.
    await advance(NOTIFICATIONS_POLL_MS * 2);
    expect(
      backend.callsTo("GET", "/notifications/icons/0123456789abcdef0123456789abcdef"),
    ).toHaveLength(1);

    fireEvent.click(within(entry("n1")).getByRole("button", { name: "Mute" }));
    await advance();
    expect(bodies("/notifications/action")).toEqual([{ notification_id: "n1", action: "Mute" }]);
    expect(within(entry("n2")).queryByRole("button", { name: "Mute" })).toBeNull();
  });
});
