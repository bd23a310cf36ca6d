import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  avatar_initials,
  caller_initials,
  format_byte_size,
  format_clock_time,
  format_relative_time,
} from "./format";

const NOW = Date.UTC(2026, 4, 1, 12, 0, 0);

describe("format_relative_time", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it.each([
    [0, "0s ago"],
    [59_400, "59s ago"],
    [59_500, "1m ago"],
    [89_000, "1m ago"],
    [90_000, "2m ago"],
    [3_569_000, "59m ago"],
    [3_570_000, "1h ago"],
    [5_370_000, "2h ago"],
    [2 * 24 * 3_600_000, "48h ago"],
    [-60_000, "0s ago"],
  ])("%i ms ago reads %s", (elapsedMs, text) => {
    expect(format_relative_time(new Date(NOW - elapsedMs).toISOString())).toBe(text);
  });

  it("reads a date-time without an offset as local time", () => {
    const local = new Date(NOW - 125_000);
    const pad = (n: number) => String(n).padStart(2, "0");
    const text = `${local.getFullYear()}-${pad(local.getMonth() + 1)}-${pad(local.getDate())}T${pad(
      local.getHours(),
    )}:${pad(local.getMinutes())}:${pad(local.getSeconds())}`;
    expect(format_relative_time(text)).toBe("2m ago");
  });

  it.each(["", "yesterday", "2026-13-45T99:00:00Z"])(
    "gives a fixed text for the unparseable %j",
    (text) => {
      expect(format_relative_time(text)).toBe("unknown");
    },
  );
});

describe("format_byte_size", () => {
  it.each([
    [0, "0 B"],
    [512, "512 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1280, "1.3 KB"],
    [1792, "1.8 KB"],
    [1_048_575, "1024.0 KB"],
    [1_048_576, "1.0 MB"],
    [1_572_864, "1.5 MB"],
    [1_073_741_823, "1024.0 MB"],
    [1_073_741_824, "1.0 GB"],
    [1024 ** 4, "1024.0 GB"],
    [-5, "0 B"],
    [Number.NaN, "0 B"],
  ])("%d bytes read %s", (bytes, text) => {
    expect(format_byte_size(bytes)).toBe(text);
  });
});

describe("initials", () => {
  it.each([
    ["Blue Sky Café", "BS", "BS"],
    ["  alice   bob  ", "AB", "AB"],
    ["Équipe", "QU", "QU"],
    ["R2D2", "RD", "RD"],
    ["bob", "BO", "BO"],
    ["J", "J", "J"],
    ["   ", "?", "?"],
    ["", "?", "?"],
    ["+15550100", "00", "+1"],
    ["+1 555 0100", "+5", "+5"],
    ["é", "É", "É"],
    ["Zoë", "ZO", "ZO"],
  ])("%j gives %s as an avatar and %s for a caller", (name, avatar, caller) => {
    expect(avatar_initials(name)).toBe(avatar);
    expect(caller_initials(name)).toBe(caller);
  });
});

describe("format_clock_time", () => {
  it.each([
    ["en-US", "3:07 PM"],
    ["de-DE", "15:07"],
  ])("shows the local time of day under %s", (locale, text) => {
    const at = new Date(2026, 0, 5, 15, 7, 42);
    expect(format_clock_time(at.toISOString(), locale)).toBe(text);
  });

  it("shows only the time for a message of an earlier day", () => {
    expect(format_clock_time(new Date(2020, 1, 29, 9, 5).toISOString(), "de-DE")).toBe("9:05");
  });

  it.each(["", "not a time"])("gives an empty text for %j", (text) => {
    expect(format_clock_time(text)).toBe("");
  });
});
