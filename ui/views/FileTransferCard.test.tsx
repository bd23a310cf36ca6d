import { fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FileTransfer, PairedDevice } from "../api";
import {
  FileTransferCard,
  TRANSFER_POLL_IDLE_MS,
  TRANSFER_POLL_PENDING_MS,
} from "./FileTransferCard";
import { TransferRow } from "./TransferRow";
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
let lastTransfer: () => Answer | Promise<Answer>;

function device(id: string, connected: boolean): PairedDevice {
  return { id, device_name: `Phone ${id}`, connected, battery_level: 50 };
}

function transfer(fields: Partial<FileTransfer> = {}): FileTransfer {
  return {
    transfer_id: "t1",
    direction: "sent",
    status: "delivered",
    file_name: "holiday.jpg",
    bytes_transferred: 4096,
    total_bytes: 4096,
    synced_at: "2025-03-01T11:59:30Z",
    ...fields,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  backend = new FakeBackend();
  lastTransfer = () => json(null);
  backend.on("GET", "/files/last-transfer", () => lastTransfer());
  backend.install();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const polls = () => backend.callsTo("GET", "/files/last-transfer").length;
const sendButton = () => screen.getByRole("button", { name: /Send File|Sending…/ });
const alertText = () => screen.queryByRole("alert")?.textContent ?? null;

function chooseFile(result: () => Promise<unknown>) {
  backend.hostCommandResult = (cmd) =>
    cmd === "show_open_dialog" ? result() : Promise.resolve("ab".repeat(32));
}

describe("TransferRow", () => {
  it.each([
    // status, direction, done, total → pill, pill class, progress line, trailing control
    ["pending", "sent", 1536, 4096, "Sending 38%", "pill-neutral", "1.5 KB / 4.0 KB", "Cancel"],
    ["pending", "received", 1, 8, "Receiving 13%", "pill-neutral", "1 B / 8 B", "Cancel"],
    ["pending", "sent", 5000, 4096, "Sending 100%", "pill-neutral", "4.9 KB / 4.0 KB", "Cancel"],
    ["pending", "received", 0, 0, "Receiving", "pill-neutral", null, "Cancel"],
    ["delivered", "sent", 4096, 4096, "Complete", "pill-online", null, "check"],
    ["failed", "sent", 10, 4096, "Failed", "pill-offline", null, "check"],
    ["cancelled", "received", 10, 4096, "Cancelled", "pill-offline", null, "check"],
    ["queued", "sent", 10, 4096, "queued", "pill-neutral", null, "check"],
  ])(
    "%s %s %d/%d shows %j",
    (status, direction, done, total, pill, pillClass, progress, control) => {
      const { container } = render(
        <TransferRow
          transfer={transfer({ status, direction, bytes_transferred: done, total_bytes: total })}
          onCancel={() => {}}
          cancelling={false}
        />,
      );
      const pillElement = screen.getByText(pill);
      expect(pillElement.className).toBe(`pill ${pillClass}`);
      expect(
        screen.getByText(direction === "sent" ? "Sent to device" : "Received from device"),
      ).toBeTruthy();
      expect(screen.getByText("holiday.jpg")).toBeTruthy();
      expect(screen.getByText("30s ago")).toBeTruthy();
      const bytes = container.querySelector(".transfer-bytes");
      expect(bytes?.textContent ?? null).toBe(progress);
      if (progress !== null) {
        const percent = /(\d+)%$/.exec(pill)?.[1];
        expect(container.querySelector<HTMLElement>(".transfer-bar-fill")?.style.width).toBe(
          `${percent}%`,
        );
      }
      expect(screen.queryByRole("button", { name: "Cancel" }) !== null).toBe(control === "Cancel");
      expect(container.querySelector(".transfer-check") !== null).toBe(control === "check");
    },
  );

  it("the Cancel button reads ... and is disabled while cancelling", () => {
    render(
      <TransferRow transfer={transfer({ status: "pending" })} onCancel={() => {}} cancelling />,
    );
    const button = screen.getByRole("button", { name: "..." });
    expect(button).toHaveProperty("disabled", true);
  });
});

describe("FileTransferCard", () => {
  it("polls 600 ms after a pending answer, else 3000 ms, one request at a time", async () => {
    const answers: (() => Answer | Promise<Answer>)[] = [
      () => json(transfer({ status: "pending", bytes_transferred: 1 })),
      () => json(transfer({ status: "pending", bytes_transferred: 2 })),
      () => json(transfer({ status: "delivered" })),
      () => unreachable(),
      () => json(null),
    ];
    lastTransfer = () => (answers.shift() ?? (() => json(null)))();
    render(<FileTransferCard devices={[]} />);
    await advance();
    expect(polls()).toBe(1);
    // pending → 600, pending → 600, delivered → 3000, failure → 3000, null → 3000
    for (const wait of [
      TRANSFER_POLL_PENDING_MS,
      TRANSFER_POLL_PENDING_MS,
      TRANSFER_POLL_IDLE_MS,
      TRANSFER_POLL_IDLE_MS,
      TRANSFER_POLL_IDLE_MS,
    ]) {
      const before = polls();
      await advance(wait - 1);
      expect(polls()).toBe(before);
      await advance(1);
      expect(polls()).toBe(before + 1);
    }

    // A request that never ends holds the next one back.
    const hanging = deferred<Answer>();
    lastTransfer = () => hanging.promise;
    await advance(TRANSFER_POLL_IDLE_MS);
    const held = polls();
    await advance(TRANSFER_POLL_IDLE_MS * 5);
    expect(polls()).toBe(held);
  });

  it("an answer after unmount is dropped and schedules nothing", async () => {
    const late = deferred<Answer>();
    lastTransfer = () => late.promise;
    const view = render(<FileTransferCard devices={[]} />);
    await advance();
    view.unmount();
    late.resolve(json(transfer({ status: "pending" })));
    await advance(TRANSFER_POLL_IDLE_MS * 3);
    expect(polls()).toBe(1);
  });

  it("offers only connected devices, picks the first, and sends the chosen file to it", async () => {
    chooseFile(() => Promise.resolve("/home/me/holiday.jpg"));
    const answer = deferred<Answer>();
    backend.on("POST", "/files/send", () => answer.promise);
    render(<FileTransferCard devices={[device("a", false), device("b", true)]} />);
    const select = screen.getByRole<HTMLSelectElement>("combobox");
    expect(
      within(select)
        .getAllByRole("option")
        .map((o) => o.textContent),
    ).toEqual(["Phone b"]);
    expect(select.value).toBe("b");

    fireEvent.click(sendButton());
    await advance();
    expect(backend.hostCommands.find((c) => c.cmd === "show_open_dialog")?.args).toEqual({
      options: { multiple: false, directory: false },
    });
    expect(sendButton().textContent).toBe("Sending…");
    expect(sendButton()).toHaveProperty("disabled", true);
    answer.resolve(json(transfer({ status: "pending", bytes_transferred: 0 })));
    await advance();
    expect(JSON.parse(backend.callsTo("POST", "/files/send")[0]?.body ?? "")).toEqual({
      device_id: "b",
      file_path: "/home/me/holiday.jpg",
    });
    expect(screen.getByText("Sending 0%")).toBeTruthy();
    expect(sendButton().textContent).toBe("Send File");
  });

  it("keeps a connected selection, moves off a device that went offline, empties without any", () => {
    const a = device("a", true);
    const b = device("b", true);
    const view = render(<FileTransferCard devices={[a, b]} />);
    const select = () => screen.getByRole<HTMLSelectElement>("combobox");
    fireEvent.change(select(), { target: { value: "b" } });
    view.rerender(<FileTransferCard devices={[{ ...a }, { ...b }]} />);
    expect(select().value).toBe("b");
    // b goes offline: the first connected device takes its place, and stays when b returns.
    view.rerender(<FileTransferCard devices={[a, { ...b, connected: false }]} />);
    expect(select().value).toBe("a");
    view.rerender(<FileTransferCard devices={[{ ...a }, b]} />);
    expect(select().value).toBe("a");
    view.rerender(<FileTransferCard devices={[{ ...a, connected: false }]} />);
    expect(screen.queryByRole("combobox")).toBeNull();
    expect(screen.getByText("No connected devices to send files to.")).toBeTruthy();
  });

  it.each([
    ["the dialog is cancelled", () => Promise.resolve(null)],
    ["the dialog gives a list", () => Promise.resolve(["/a", "/b"])],
    ["the dialog fails", () => Promise.reject(new Error("no dialog"))],
  ])("when %s nothing is sent and nothing shown", async (_what, result) => {
    chooseFile(result);
    render(<FileTransferCard devices={[device("a", true)]} />);
    fireEvent.click(sendButton());
    await advance();
    expect(sendButton().textContent).toBe("Send File");
    expect(alertText()).toBeNull();
    expect(backend.callsTo("POST", "/files/send")).toHaveLength(0);
  });

  it("refuses a target removed while the dialog was open", async () => {
    const chosen = deferred<unknown>();
    chooseFile(() => chosen.promise);
    const view = render(<FileTransferCard devices={[device("a", true)]} />);
    fireEvent.click(sendButton());
    await advance();
    view.rerender(<FileTransferCard devices={[]} />);
    chosen.resolve("/home/me/file.txt");
    await advance();
    expect(alertText()).toBe("Selected device is no longer paired.");
    expect(backend.callsTo("POST", "/files/send")).toHaveLength(0);
  });

  it.each([
    ["send", "/files/send", "Send File", "Failed to send file."],
    ["cancel", "/files/cancel/t%2F1", "Cancel", "Failed to cancel transfer."],
    ["clear", "/files/clear-history", "Clear All", "Failed to clear transfer history."],
  ])("a failed %s shows the backend's detail, or its own text", async (_a, path, label, own) => {
    chooseFile(() => Promise.resolve("/tmp/x"));
    lastTransfer = () => json(transfer({ transfer_id: "t/1", status: "pending" }));
    let failure: Answer = json({ detail: "Phone is busy" }, 409);
    backend.on("POST", path, () => failure);
    render(<FileTransferCard devices={[device("a", true)]} />);
    await advance();
    fireEvent.click(screen.getByRole("button", { name: label }));
    await advance();
    expect(alertText()).toBe("Phone is busy");

    failure = { status: 200, body: "not json" };
    fireEvent.click(screen.getByRole("button", { name: label }));
    await advance();
    expect(alertText()).toBe(own);
    expect(backend.callsTo("POST", path)).toHaveLength(2);
  });

  it("cancel keeps an earlier error until its own answer; the answer replaces the transfer", async () => {
    chooseFile(() => Promise.resolve("/tmp/x"));
    lastTransfer = () => json(transfer({ status: "pending", total_bytes: 0 }));
    backend.on("POST", "/files/send", () => json({ detail: "No room" }, 507));
    const answer = deferred<Answer>();
    backend.on("POST", "/files/cancel/t1", () => answer.promise);
    render(<FileTransferCard devices={[device("a", true)]} />);
    await advance();
    fireEvent.click(sendButton());
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await advance();
    expect(alertText()).toBe("No room");
    expect(screen.getByRole("button", { name: "..." })).toHaveProperty("disabled", true);
    answer.resolve(json(transfer({ status: "cancelled" })));
    await advance();
    expect(screen.getByText("Cancelled")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
  });

  it("Clear All shows only with a transfer, reads Clearing… and then drops it", async () => {
    lastTransfer = () => json(transfer());
    const answer = deferred<Answer>();
    backend.on("POST", "/files/clear-history", () => answer.promise);
    render(<FileTransferCard devices={[]} />);
    expect(screen.queryByRole("button", { name: "Clear All" })).toBeNull();
    expect(screen.getByText("No file activity yet.")).toBeTruthy();
    await advance();
    fireEvent.click(screen.getByRole("button", { name: "Clear All" }));
    await advance();
    expect(screen.getByRole("button", { name: "Clearing…" })).toHaveProperty("disabled", true);
    answer.resolve(json({ ok: true }));
    await advance();
    expect(screen.getByText("No file activity yet.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /Clear/ })).toBeNull();
  });
});
