import { cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from "vitest";
import type { PairedDevice, SmsConversation, SmsMessage } from "../api";
import { CONVERSATION_POLL_MS, MessagesCard, THREAD_POLL_MS } from "./MessagesCard";
import {
  FakeBackend,
  advance,
  deferred,
  json,
  unreachable,
  type Answer,
  type RecordedCall,
} from "../test/cardTestBackend";

const NOW = new Date("2025-03-01T12:00:00Z");
const UNREACHABLE =
  "Could not reach backend at http://127.0.0.1:8765. Is it running? (TypeError: Failed to fetch)";

function convo(fields: Partial<SmsConversation> = {}): SmsConversation {
  return {
    address: "+15550100",
    contact_name: "Alice Smith",
    last_message: "See you",
    direction: "in",
    date: "2025-03-01T11:58:00Z",
    unread: false,
    ...fields,
  };
}

function msg(id: string, body: string, direction = "in"): SmsMessage {
  return { id, body, date: "2025-03-01T11:00:00Z", direction };
}

const ALICE = convo();
const BOB = convo({ address: "+1 555 0100", contact_name: "Bob", unread: true });
const PHONE: PairedDevice = {
  id: "p1",
  device_name: "Pixel",
  connected: true,
  battery_level: 80,
};

let backend: FakeBackend;
let conversations: () => Answer | Promise<Answer>;
let thread: (call: RecordedCall) => Answer | Promise<Answer>;
let log: MockInstance<typeof console.log>;
let warn: MockInstance<typeof console.warn>;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  backend = new FakeBackend();
  conversations = () => json([ALICE, BOB]);
  thread = () => json({ messages: [msg("m1", "Hi there")] });
  backend.on("GET", "/sms/conversations", () => conversations());
  backend.on("GET", "/sms/thread", (call) => thread(call));
  backend.on("POST", "/sms/send", () => json({ ok: true }));
  backend.on("POST", "/sms/refresh", () => json({ ok: true }));
  backend.install();
  log = vi.spyOn(console, "log").mockImplementation(() => {});
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
});

afterEach(async () => {
  // Requests still under way log when they land; keep that inside the spies.
  cleanup();
  await vi.advanceTimersByTimeAsync(0);
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const threadCalls = () => backend.callsTo("GET", "/sms/thread");
const convoButton = (name: string) => screen.getByRole("button", { name: new RegExp(name) });
const input = () => screen.getByRole<HTMLInputElement>("textbox", { name: "Text message" });
const sendButton = () => screen.getByRole("button", { name: "Send message" });
const bubbles = () =>
  Array.from(document.querySelectorAll(".messages-bubble-text")).map((b) => b.textContent);
const alertText = () => screen.queryByRole("alert")?.textContent ?? null;

async function mountAndSelect(name = "Alice", devices: PairedDevice[] = [PHONE]) {
  const view = render(<MessagesCard devices={devices} />);
  await advance();
  fireEvent.click(convoButton(name));
  await advance();
  return view;
}

function type(text: string) {
  fireEvent.change(input(), { target: { value: text } });
}

describe("MessagesCard", () => {
  it("lists conversations with initials, age, preview and unread dot", async () => {
    conversations = () =>
      json([
        convo({ direction: "out", unread: true }),
        convo({ address: "5550199", contact_name: "5550199" }),
      ]);
    render(<MessagesCard devices={[]} />);
    expect(
      screen.getByText("No conversations. Text messages from your phone appear here."),
    ).toBeTruthy();
    expect(screen.getByText("Select a conversation to view and reply.")).toBeTruthy();
    await advance();
    const [first, second] = screen.getAllByRole("button", { pressed: false });
    expect(within(first!).getByText("AS").className).toBe("messages-avatar");
    expect(within(first!).getByText("2m ago")).toBeTruthy();
    expect(within(first!).getByText("You: See you")).toBeTruthy();
    expect(within(first!).getByRole("img", { name: "unread" })).toBeTruthy();
    expect(within(second!).getByText("99")).toBeTruthy();
    expect(within(second!).getByText("See you")).toBeTruthy();
    expect(within(second!).queryByRole("img", { name: "unread" })).toBeNull();
  });

  it("polls conversations every 3000 ms and logs each answer or failure", async () => {
    render(<MessagesCard devices={[]} />);
    await advance();
    expect(log).toHaveBeenCalledWith("[SMS] fetchConversations ->", 2, "conversation(s):", [
      ALICE,
      BOB,
    ]);
    conversations = () => unreachable();
    await advance(CONVERSATION_POLL_MS);
    expect(backend.callsTo("GET", "/sms/conversations")).toHaveLength(2);
    expect(warn).toHaveBeenCalledWith("[SMS] fetchConversations failed:", expect.any(Error));
    expect(screen.getByText("Alice Smith")).toBeTruthy();
    expect(alertText()).toBeNull();
  });

  it("reads the thread with the address encoded as a URI component", async () => {
    await mountAndSelect("Bob");
    expect(threadCalls()[0]?.query).toBe("?address=%2B1%20555%200100");
  });

  it("polls the selected thread every 2000 ms and drops answers for an earlier selection", async () => {
    const late = deferred<Answer>();
    thread = (call) =>
      call.query?.includes("%2B15550100")
        ? late.promise
        : json({ messages: [msg("b1", "From Bob")] });
    await mountAndSelect("Alice");
    fireEvent.click(convoButton("Bob"));
    await advance();
    late.resolve(json({ messages: [msg("a1", "From Alice")] }));
    await advance();
    expect(bubbles()).toEqual(["From Bob"]);
    // The stale answer is still logged.
    expect(log).toHaveBeenCalledWith("[SMS] fetchThread(", "+15550100", ") ->", 1, "message(s):", {
      messages: [msg("a1", "From Alice")],
    });
    const before = threadCalls().length;
    await advance(THREAD_POLL_MS);
    expect(
      threadCalls()
        .slice(before)
        .map((c) => c.query),
    ).toEqual(["?address=%2B1%20555%200100"]);

    thread = () => ({ status: 500, body: "{}" });
    await advance(THREAD_POLL_MS);
    expect(warn).toHaveBeenCalledWith("[SMS] fetchThread failed:", expect.any(Error));
    expect(bubbles()).toEqual(["From Bob"]);
  });

  it("another selection does not show the previous thread while its own loads", async () => {
    const bobs = deferred<Answer>();
    thread = (call) =>
      call.query?.includes("%20") ? bobs.promise : json({ messages: [msg("a1", "A")] });
    await mountAndSelect("Alice");
    expect(bubbles()).toEqual(["A"]);
    fireEvent.click(convoButton("Bob"));
    await advance();
    expect(bubbles()).toEqual([]);
    expect(screen.getByText("No messages yet.")).toBeTruthy();
    bobs.resolve(json({ messages: [msg("b1", "B")] }));
    await advance();
    expect(bubbles()).toEqual(["B"]);
  });

  it("selecting clears the unread dot at once; the next poll has the last word", async () => {
    render(<MessagesCard devices={[]} />);
    await advance();
    fireEvent.click(convoButton("Bob"));
    expect(within(convoButton("Bob")).queryByRole("img", { name: "unread" })).toBeNull();
    expect(convoButton("Bob").className).toBe("messages-convo messages-convo-active");
    await advance(CONVERSATION_POLL_MS);
    expect(within(convoButton("Bob")).getByRole("img", { name: "unread" })).toBeTruthy();
  });

  it.each([
    [ALICE, "Alice Smith", "+15550100"],
    [convo({ contact_name: "+15550100" }), "+15550100", null],
  ])("the chat header of %o shows %j and number %j", async (entry, name, number) => {
    conversations = () => json([entry]);
    await mountAndSelect(entry.contact_name.replace("+", "\\+"));
    const header = document.querySelector(".messages-chat-header") as HTMLElement;
    expect(header.querySelector(".messages-chat-name")?.textContent).toBe(name);
    expect(header.querySelector(".messages-chat-number")?.textContent ?? null).toBe(number);
  });

  it("names a selection that left the list by its address", async () => {
    await mountAndSelect("Alice");
    conversations = () => json([BOB]);
    await advance(CONVERSATION_POLL_MS);
    const header = document.querySelector(".messages-chat-header") as HTMLElement;
    expect(header.querySelector(".messages-chat-name")?.textContent).toBe("+15550100");
    expect(header.querySelector(".messages-chat-number")).toBeNull();
  });

  it("sends with an optimistic bubble that stays until the next thread answer", async () => {
    const answer = deferred<Answer>();
    backend.on("POST", "/sms/send", () => answer.promise);
    await mountAndSelect("Alice");
    type("  On my way  ");
    fireEvent.keyDown(input(), { key: "Enter" });
    expect(bubbles()).toEqual(["Hi there", "On my way"]);
    expect(input().value).toBe("");
    const optimistic = document.querySelectorAll(".messages-bubble-row")[1];
    expect(optimistic?.className).toBe("messages-bubble-row messages-bubble-row-out");
    await advance();
    expect(JSON.parse(backend.callsTo("POST", "/sms/send")[0]?.body ?? "")).toEqual({
      address: "+15550100",
      body: "On my way",
      device_id: "p1",
    });
    answer.resolve(json({ ok: true }));
    await advance();
    expect(bubbles()).toEqual(["Hi there", "On my way"]);
    await advance(THREAD_POLL_MS);
    expect(bubbles()).toEqual(["Hi there"]);
  });

  it.each([
    ["one connected phone", [PHONE], "p1"],
    [
      "the first connected phone",
      [
        { ...PHONE, connected: false },
        { ...PHONE, id: "p2" },
      ],
      "p2",
    ],
    ["no connected phone", [{ ...PHONE, connected: false }], null],
    ["no phone", [], null],
  ])("sends with %s as device_id %j", async (_what, devices, id) => {
    await mountAndSelect("Alice", devices);
    type("x");
    fireEvent.click(sendButton());
    await advance();
    expect(JSON.parse(backend.callsTo("POST", "/sms/send")[0]?.body ?? "").device_id).toBe(id);
  });

  it.each([
    ["an unreachable backend", (): Answer => unreachable(), UNREACHABLE],
    ["a detail", (): Answer => json({ detail: "No SIM" }, 409), "No SIM"],
    [
      "an answer that is not JSON",
      (): Answer => ({ status: 200, body: "<" }),
      "Failed to send message.",
    ],
  ])(
    "a send failing with %s takes the bubble back and restores the text",
    async (_w, fail, text) => {
      const answer = deferred<Answer>();
      backend.on("POST", "/sms/send", () => answer.promise);
      await mountAndSelect("Alice");
      type("Running late");
      fireEvent.click(sendButton());
      expect(bubbles()).toEqual(["Hi there", "Running late"]);
      type("typed meanwhile");
      answer.resolve(fail());
      await advance();
      expect(bubbles()).toEqual(["Hi there"]);
      expect(input().value).toBe("Running late");
      expect(alertText()).toBe(text);
    },
  );

  it("a failed send removes its own bubble only, not a polled message with the same text", async () => {
    const answer = deferred<Answer>();
    backend.on("POST", "/sms/send", () => answer.promise);
    await mountAndSelect("Alice");
    type("Same words");
    fireEvent.click(sendButton());
    thread = () => json({ messages: [msg("m1", "Hi there"), msg("m2", "Same words", "out")] });
    await advance(THREAD_POLL_MS);
    answer.resolve(unreachable());
    await advance();
    expect(bubbles()).toEqual(["Hi there", "Same words"]);
  });

  it.each([
    ["Enter", { key: "Enter" }, 1],
    ["Shift+Enter", { key: "Enter", shiftKey: true }, 0],
    ["another key", { key: "a" }, 0],
  ])("%s in the text field sends %d message(s)", async (_what, key, sends) => {
    await mountAndSelect("Alice");
    type("hello");
    fireEvent.keyDown(input(), key);
    await advance();
    expect(backend.callsTo("POST", "/sms/send")).toHaveLength(sends);
  });

  it("a text of spaces keeps Send disabled and Enter does nothing; sending disables it", async () => {
    const answer = deferred<Answer>();
    backend.on("POST", "/sms/send", () => answer.promise);
    await mountAndSelect("Alice");
    expect(sendButton()).toHaveProperty("disabled", true);
    type("   ");
    expect(sendButton()).toHaveProperty("disabled", true);
    fireEvent.keyDown(input(), { key: "Enter" });
    expect(bubbles()).toEqual(["Hi there"]);
    type("one");
    fireEvent.click(sendButton());
    type("two");
    expect(sendButton()).toHaveProperty("disabled", true);
    fireEvent.keyDown(input(), { key: "Enter" });
    await advance();
    expect(backend.callsTo("POST", "/sms/send")).toHaveLength(1);
  });

  it("refresh asks the phone again, then reloads the list; failures show their text", async () => {
    render(<MessagesCard devices={[]} />);
    await advance();
    conversations = () => json([BOB]);
    fireEvent.click(screen.getByRole("button", { name: "Refresh conversations" }));
    await advance();
    const order = backend.calls.slice(-2).map((c) => `${c.method} ${c.path}`);
    expect(order).toEqual(["POST /sms/refresh", "GET /sms/conversations"]);
    expect(screen.queryByText("Alice Smith")).toBeNull();

    backend.on("POST", "/sms/refresh", () => json({ detail: "Phone offline" }, 503));
    fireEvent.click(screen.getByRole("button", { name: "Refresh conversations" }));
    await advance();
    expect(alertText()).toBe("Phone offline");
    backend.on("POST", "/sms/refresh", () => json({ ok: true }));
    conversations = () => json({ not: "a list" });
    fireEvent.click(screen.getByRole("button", { name: "Refresh conversations" }));
    await advance();
    expect(alertText()).toBe("Failed to refresh conversations.");
  });

  it.each([
    // pane left, pane width, pointer x → list width
    [100, 600, 120, 150],
    [100, 600, 350, 250],
    [100, 600, 1000, 300],
    [0, 250, 200, 125],
    [0, 250, 10, 125],
  ])(
    "a pane at %d, %d px wide, dragged to x=%d gives the list %d px",
    (left, width, x, expected) => {
      render(<MessagesCard devices={[]} />);
      const pane = document.querySelector(".messages-pane") as HTMLElement;
      pane.getBoundingClientRect = () => ({ left, width }) as DOMRect;
      const list = document.querySelector<HTMLElement>(".messages-list")!;
      expect(list.style.width).toBe("240px");
      fireEvent.mouseDown(screen.getByRole("separator"));
      fireEvent.mouseMove(document, { clientX: x });
      expect(list.style.width).toBe(`${expected}px`);
      fireEvent.mouseUp(document);
      fireEvent.mouseMove(document, { clientX: left + 200 });
      expect(list.style.width).toBe(`${expected}px`);
    },
  );

  it("scrolls the thread to its end on each answer and each selection", async () => {
    const scrolledTo: number[] = [];
    const proto = HTMLElement.prototype;
    const saved = Object.getOwnPropertyDescriptor(Element.prototype, "scrollTop");
    Object.defineProperty(proto, "scrollHeight", { configurable: true, get: () => 900 });
    Object.defineProperty(proto, "scrollTop", {
      configurable: true,
      get: () => 0,
      set: (value: number) => scrolledTo.push(value),
    });
    try {
      await mountAndSelect("Alice");
      const afterSelect = scrolledTo.length;
      expect(afterSelect).toBeGreaterThan(0);
      thread = () => json({ messages: [msg("m1", "Hi there"), msg("m3", "New")] });
      await advance(THREAD_POLL_MS);
      expect(scrolledTo.length).toBeGreaterThan(afterSelect);
      expect(new Set(scrolledTo)).toEqual(new Set([900]));
    } finally {
      delete (proto as { scrollHeight?: number }).scrollHeight;
      delete (proto as { scrollTop?: number }).scrollTop;
      if (saved) Object.defineProperty(Element.prototype, "scrollTop", saved);
    }
  });

  describe("group conversations, pictures, failures and long threads", () => {
    const GROUP = convo({
      id: "p1/42",
      address: "+49 151 12345678",
      contact_name: "Ann Lee, +1 555 0102, Cleo",
      participants: [
        { address: "+49 151 12345678", name: "Ann Lee" },
        { address: "+1 555 0102", name: "+1 555 0102" },
        { address: "+44 7700 900123", name: "Cleo" },
      ],
    });
    const ANN_ALONE = convo({ id: "p1/7", address: "+49 151 12345678", contact_name: "Ann Lee" });
    const THUMB = "data:image/jpeg;base64,/9j/4AAQSkZJRg==";
    const picture = (fields: Record<string, unknown> = {}) => ({
      part_id: 311,
      mime_type: "image/jpeg",
      thumbnail: THUMB,
      state: "remote",
      ...fields,
    });
    const from = (id: string, body: string, sender_name: string): SmsMessage => ({
      ...msg(id, body),
      sender: sender_name,
      sender_name,
    });

    beforeEach(() => {
      conversations = () => json([GROUP, ANN_ALONE]);
      backend.on("POST", "/sms/older", () => json({ requested: true }));
      backend.on("POST", "/sms/attachment", () => json({ requested: true }));
    });

    it("a group is one conversation: read by its id, senders named, a reply to its id", async () => {
      thread = (call) =>
        json(
          call.query?.includes("42")
            ? { id: "p1/42", messages: [from("1", "Dinner?", "Ann Lee"), from("2", "Yes", "Cleo")] }
            : { id: "p1/7", messages: [msg("3", "Just us")] },
        );
      await mountAndSelect("Cleo");
      expect(threadCalls()[0]?.query).toBe("?id=p1%2F42");
      expect(bubbles()).toEqual(["Dinner?", "Yes"]);
      const senders = document.querySelectorAll(".messages-bubble-sender");
      expect(Array.from(senders).map((s) => s.textContent)).toEqual(["Ann Lee", "Cleo"]);
      expect(document.querySelector(".messages-chat-number")?.textContent).toBe(
        "+49 151 12345678, +1 555 0102, +44 7700 900123",
      );
      type("See you all");
      fireEvent.click(sendButton());
      await advance();
      expect(JSON.parse(backend.callsTo("POST", "/sms/send")[0]?.body ?? "")).toEqual({
        id: "p1/42",
        address: "+49 151 12345678",
        body: "See you all",
        device_id: "p1",
      });
      // Ann's own conversation with the same first address is another conversation.
      fireEvent.click(screen.getByRole("button", { name: /^Ann Lee(?!,)/ }));
      await advance();
      expect(threadCalls().at(-1)?.query).toBe("?id=p1%2F7");
      expect(bubbles()).toEqual(["Just us"]);
      expect(document.querySelector(".messages-bubble-sender")).toBeNull();
    });

    it("a picture shows its thumbnail and its full picture is asked for from the bubble", async () => {
      let state: Record<string, unknown> = {};
      thread = () =>
        json({
          id: "p1/7",
          messages: [{ ...msg("9001", "Look"), attachments: [picture(state)] }],
        });
      await mountAndSelect("^Ann Lee(?!,)");
      const img = document.querySelector<HTMLImageElement>("img.messages-picture-thumb");
      expect(img?.getAttribute("src")).toBe(THUMB);
      expect(img?.alt).toBe("Picture");
      fireEvent.click(screen.getByRole("button", { name: "Save full picture" }));
      await advance();
      expect(JSON.parse(backend.callsTo("POST", "/sms/attachment")[0]?.body ?? "")).toEqual({
        id: "p1/7",
        message_id: "9001",
        part_id: 311,
      });
      state = { state: "requested" };
      await advance(THREAD_POLL_MS);
      expect(screen.getByText("Fetching the full picture…")).toBeTruthy();
      expect(screen.queryByRole("button", { name: "Save full picture" })).toBeNull();
      state = { state: "saved", saved_name: "IMG_0042.jpg" };
      await advance(THREAD_POLL_MS);
      expect(screen.getByText("Saved as IMG_0042.jpg")).toBeTruthy();
      state = { state: "failed", error: "Too big" };
      await advance(THREAD_POLL_MS);
      expect(screen.getByText("Too big")).toBeTruthy();
      expect(screen.getByRole("button", { name: "Save full picture" })).toBeTruthy();
    });

    it.each([
      ["an SVG", "data:image/svg+xml;base64,PHN2Zz4="],
      ["a web address", "https://example.com/a.jpg"],
      ["markup after the data", `${THUMB}"><script>`],
      ["no thumbnail", null],
    ])("a thumbnail that is %s is not shown as a picture", async (_what, thumbnail) => {
      thread = () =>
        json({
          id: "p1/7",
          messages: [{ ...msg("1", ""), attachments: [picture({ thumbnail })] }],
        });
      await mountAndSelect("^Ann Lee(?!,)");
      expect(document.querySelector("img")).toBeNull();
      expect(screen.getByText("Picture").className).toBe("messages-picture-none");
    });

    it("a message the phone failed to send shows as not sent", async () => {
      conversations = () => json([{ ...ANN_ALONE, direction: "out", status: "failed" }]);
      thread = () =>
        json({
          id: "p1/7",
          messages: [
            { ...msg("1", "Sent fine", "out"), status: "sent" },
            { ...msg("2", "Call me", "out"), status: "failed" },
          ],
        });
      await mountAndSelect("Ann Lee");
      const rows = document.querySelectorAll(".messages-bubble");
      expect(rows[0]?.className).toBe("messages-bubble messages-bubble-out");
      expect(rows[1]?.className).toBe("messages-bubble messages-bubble-out messages-bubble-failed");
      expect(rows[1]?.querySelector(".messages-bubble-status")?.textContent).toBe("Not sent · ");
      expect(rows[0]?.querySelector(".messages-bubble-status")).toBeNull();
      expect(convoButton("Ann Lee").querySelector(".messages-convo-failed")?.textContent).toBe(
        "Not sent: ",
      );
    });

    it("older messages: shown in pages, asked from the phone when the backend has no more", async () => {
      let stored = 100;
      thread = (call) => {
        const limit = Number(new URLSearchParams(call.query).get("limit") ?? "100");
        const count = Math.min(limit, stored);
        return json({
          id: "p1/7",
          stored,
          has_older: true,
          messages: Array.from({ length: count }, (_, i) => msg(`m${stored - count + i}`, "x")),
        });
      };
      await mountAndSelect("^Ann Lee(?!,)");
      expect(bubbles()).toHaveLength(100);
      fireEvent.click(screen.getByRole("button", { name: "Load older messages" }));
      await advance();
      // Everything kept was shown: the phone is asked for the page before it.
      expect(JSON.parse(backend.callsTo("POST", "/sms/older")[0]?.body ?? "")).toEqual({
        id: "p1/7",
      });
      expect(threadCalls().at(-1)?.query).toBe("?id=p1%2F7&limit=200");
      stored = 300;
      await advance(THREAD_POLL_MS);
      expect(bubbles()).toHaveLength(200);
      // More is kept than shown: only shown, not asked for.
      fireEvent.click(screen.getByRole("button", { name: "Load older messages" }));
      await advance();
      expect(backend.callsTo("POST", "/sms/older")).toHaveLength(1);
      expect(bubbles()).toHaveLength(300);
    });
  });
});
