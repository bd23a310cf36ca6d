// The cards that poll ask again at once when the backend tells of a change, without waiting
// for their next poll; other events leave them alone.
import { render } from "@testing-library/react";
import type { ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CallOverlay } from "./CallOverlay";
import { ClipboardCard } from "./ClipboardCard";
import { FileTransferCard } from "./FileTransferCard";
import { NotificationsCard } from "./NotificationsCard";
import { FakeBackend, advance, json } from "../test/cardTestBackend";
import { installEventSocket, pushEvent } from "../test/uiEventSocket";

const NOTIFICATION = {
  notification_id: "n1",
  device_id: "p1",
  app_name: "Chat",
  title: "Ann",
  text: "hi",
  posted_at: "2026-01-01T00:00:00Z",
  can_reply: false,
  icon: null,
  actions: [],
  device_name: "Pixel",
  silent: false,
};

const CASES: {
  card: string;
  view: () => ReactElement;
  path: string;
  events: [string, object][];
}[] = [
  {
    card: "notifications",
    view: () => <NotificationsCard />,
    path: "/notifications",
    events: [
      ["notification_posted", NOTIFICATION],
      ["notification_removed", { notification_id: "n1", device_id: "p1" }],
    ],
  },
  {
    card: "file transfer",
    view: () => <FileTransferCard devices={[]} />,
    path: "/files/last-transfer",
    events: [
      ["transfer_changed", { transfer_id: "t1", device_id: "p1", status: "pending" }],
      [
        "file_received",
        { device_id: "p1", device_name: "Pixel", file_name: "a.jpg", path: "/d/a.jpg" },
      ],
    ],
  },
  {
    card: "call overlay",
    view: () => <CallOverlay devices={[]} />,
    path: "/call/state",
    events: [["call_changed", { device_id: "p1", state: "ringing" }]],
  },
  {
    card: "clipboard",
    view: () => <ClipboardCard />,
    path: "/clipboard/last-sync",
    events: [["clipboard_changed", { device_id: "p1", direction: "received" }]],
  },
];

let backend: FakeBackend;

beforeEach(() => {
  vi.useFakeTimers();
  installEventSocket();
  backend = new FakeBackend();
  backend.on("GET", "/notifications", () => json([]));
  backend.on("GET", "/files/last-transfer", () => json(null));
  backend.on("GET", "/call/state", () =>
    json({ state: "idle", device_id: null, contact_name: null, number: null, photo: null }),
  );
  backend.on("GET", "/clipboard/last-sync", () => json(null));
  backend.install();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe.each(CASES)("the $card card", ({ view, path, events }) => {
  it.each(events)("asks again at once on %s", async (type, payload) => {
    render(view());
    await advance(0);
    expect(backend.callsTo("GET", path)).toHaveLength(1);
    await pushEvent(type, payload);
    await advance(0);
    expect(backend.callsTo("GET", path)).toHaveLength(2);
  });

  it("is not asked again on another card's event", async () => {
    render(view());
    await advance(0);
    const others = CASES.flatMap((other) => other.events).filter(
      ([type]) => !events.some(([own]) => own === type),
    );
    for (const [type, payload] of others) await pushEvent(type, payload);
    await advance(0);
    expect(backend.callsTo("GET", path)).toHaveLength(1);
  });
});
