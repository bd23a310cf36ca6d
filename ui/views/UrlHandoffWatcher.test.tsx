import { cleanup, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HANDOFF_POLL_MS, UrlHandoffWatcher, isSafeExternalUrl } from "./UrlHandoffWatcher";
import {
  FakeBackend,
  advance,
  deferred,
  json,
  unreachable,
  type Answer,
} from "../test/cardTestBackend";

let backend: FakeBackend;
let lines: { level: string; text: string }[];
let pending: unknown;

function textOf(args: unknown[]): string {
  return args
    .map((arg) =>
      typeof arg === "string" || arg instanceof Error ? String(arg) : JSON.stringify(arg),
    )
    .join(" ");
}

beforeEach(() => {
  vi.useFakeTimers();
  lines = [];
  for (const level of ["log", "info", "warn", "error"] as const) {
    vi.spyOn(console, level).mockImplementation((...args: unknown[]) => {
      lines.push({ level, text: textOf(args) });
    });
  }
  pending = null;
  backend = new FakeBackend();
  backend.on("GET", "/handoff/pending", () => json(pending));
  backend.install();
});

afterEach(() => {
  // Unmount while the console is still captured: the watcher writes a line when it stops.
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const opened = () =>
  backend.hostCommands.filter((c) => c.cmd === "open_external_url").map((c) => c.args.url);
const linesWith = (fragment: string) => lines.filter((line) => line.text.includes(fragment));

describe("isSafeExternalUrl", () => {
  it.each([
    ["https://example.com/a?b=1", true],
    ["http://192.168.1.5:8080/", true],
    ["HTTPS://Example.COM", true],
    ["https://", false],
    ["http:/", false],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["data:text/html,hi", false],
    ["ftp://example.com/", false],
    ["/relative/path", false],
    ["not a url", false],
    ["", false],
    [42, false],
    [null, false],
  ])("%j is safe: %s", (text, safe) => {
    expect(isSafeExternalUrl(text)).toBe(safe);
  });
});

describe("UrlHandoffWatcher", () => {
  it("polls at mount and every 2500 ms, writing its start and stop lines", async () => {
    const { container, unmount } = render(<UrlHandoffWatcher />);
    expect(container.innerHTML).toBe("");
    expect(lines[0]).toEqual({
      level: "log",
      text: "[UrlHandoffWatcher] starting poll interval every 2500 ms",
    });
    await advance();
    expect(backend.callsTo("GET", "/handoff/pending")).toHaveLength(1);
    expect(linesWith("poll result:").at(-1)?.text).toBe(
      "[UrlHandoffWatcher] poll result: null lastOpenedId: null",
    );
    expect(linesWith("no pending URL from backend")).toHaveLength(1);
    await advance(HANDOFF_POLL_MS * 2);
    expect(backend.callsTo("GET", "/handoff/pending")).toHaveLength(3);
    unmount();
    expect(lines.at(-1)?.text).toBe("[UrlHandoffWatcher] cleaning up poll interval");
    await advance(HANDOFF_POLL_MS * 4);
    expect(backend.callsTo("GET", "/handoff/pending")).toHaveLength(3);
  });

  it("opens a pending hand-off once, then reports that its id matches", async () => {
    pending = { id: 7, url: "https://example.com/page" };
    render(<UrlHandoffWatcher />);
    await advance(HANDOFF_POLL_MS * 3);
    expect(opened()).toEqual(["https://example.com/page"]);
    expect(linesWith("NEW URL detected!").map((l) => l.text)).toEqual([
      "[UrlHandoffWatcher] NEW URL detected! id: 7 url: https://example.com/page",
    ]);
    expect(linesWith("openUrl succeeded for: https://example.com/page")).toHaveLength(1);
    expect(linesWith("pending.id matches lastOpenedId, no new URL")).toHaveLength(3);
    expect(linesWith("poll result:").at(-1)?.text).toContain("lastOpenedId: 7");
  });

  it.each([
    ["a script link", "javascript:alert(document.cookie)"],
    ["a file link", "file:///home/user/.ssh/id_rsa"],
    ["an https link without host", "https://"],
    ["unparsable text", "http//example"],
  ])("refuses %s once with a warning and counts its id as handled", async (_case, url) => {
    pending = { id: "h1", url };
    render(<UrlHandoffWatcher />);
    await advance(HANDOFF_POLL_MS * 2);
    expect(opened()).toEqual([]);
    const warnings = lines.filter((l) => l.level === "warn");
    expect(warnings.map((l) => l.text)).toEqual([
      `[UrlHandoffWatcher] blocked unsafe URL scheme, refusing to open: ${url}`,
    ]);
    expect(linesWith("pending.id matches lastOpenedId")).toHaveLength(2);
  });

  it("a host that fails to open writes an error line and does not retry", async () => {
    pending = { id: 1, url: "https://example.com/" };
    backend.hostCommandResult = (cmd) =>
      cmd === "open_external_url"
        ? Promise.reject(new Error("no handler"))
        : Promise.resolve("ab".repeat(32));
    render(<UrlHandoffWatcher />);
    await advance(HANDOFF_POLL_MS * 2);
    expect(opened()).toHaveLength(1);
    expect(lines.filter((l) => l.level === "error").map((l) => l.text)).toEqual([
      "[UrlHandoffWatcher] openUrl FAILED: Error: no handler",
    ]);
  });

  it("opens a new id with the same link again", async () => {
    pending = { id: 1, url: "https://example.com/" };
    render(<UrlHandoffWatcher />);
    await advance();
    pending = { id: 2, url: "https://example.com/" };
    await advance(HANDOFF_POLL_MS);
    expect(opened()).toEqual(["https://example.com/", "https://example.com/"]);
  });

  it("opens a still pending hand-off again after a remount", async () => {
    pending = { id: 5, url: "http://example.org/" };
    const first = render(<UrlHandoffWatcher />);
    await advance();
    first.unmount();
    render(<UrlHandoffWatcher />);
    await advance();
    expect(opened()).toHaveLength(2);
  });

  it("two overlapping polls returning the same new hand-off open it once", async () => {
    const slow = deferred<Answer>();
    let calls = 0;
    backend.on("GET", "/handoff/pending", () =>
      ++calls === 1 ? slow.promise : json({ id: 9, url: "https://a.example/" }),
    );
    render(<UrlHandoffWatcher />);
    await advance(HANDOFF_POLL_MS);
    slow.resolve(json({ id: 9, url: "https://a.example/" }));
    await advance();
    expect(opened()).toEqual(["https://a.example/"]);
  });

  it("with the backend down writes one warning per poll and nothing else", async () => {
    backend.on("GET", "/handoff/pending", () => unreachable("down"));
    render(<UrlHandoffWatcher />);
    await advance(HANDOFF_POLL_MS * 2);
    const after = lines.slice(1);
    expect(after).toHaveLength(3);
    expect(after.every((l) => l.level === "warn")).toBe(true);
    expect(after[0]?.text).toMatch(/^\[UrlHandoffWatcher\] poll error \(backend unreachable\?\): /);
  });

  it("an answer that arrives after unmount is skipped", async () => {
    const slow = deferred<Answer>();
    backend.on("GET", "/handoff/pending", () => slow.promise);
    const { unmount } = render(<UrlHandoffWatcher />);
    await advance();
    unmount();
    slow.resolve(json({ id: 3, url: "https://example.com/" }));
    await advance();
    expect(linesWith("poll cancelled, skipping")).toHaveLength(1);
    expect(opened()).toEqual([]);
  });
});
