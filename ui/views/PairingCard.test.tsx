import { fireEvent, render, screen } from "@testing-library/react";
import jsQR from "jsqr";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PairingCard } from "./PairingCard";
import {
  FakeBackend,
  advance,
  deferred,
  json,
  unreachable,
  type Answer,
} from "../test/cardTestBackend";

const UNREACHABLE_PREFIX = "Could not reach backend at http://127.0.0.1:8765. Is it running? (";

let backend: FakeBackend;
let payloads: number;

function payload(n: number) {
  return { host: "192.168.1.20", port: 1716, pairing_token: `tok${n}`, device_id: "pc" };
}

beforeEach(() => {
  vi.useFakeTimers();
  backend = new FakeBackend();
  payloads = 0;
  backend.on("GET", "/pairing/qr-payload", () => json(payload(++payloads)));
  backend.on("GET", "/pairing/status/*", () => json({ paired: false }));
  backend.install();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const statusCalls = (token = "tok1") => backend.callsTo("GET", `/pairing/status/${token}`).length;

// Reads the drawn modules back from the SVG path and decodes them like a camera would.
function decodeRenderedQr(): string | null {
  const svg = screen.getByRole("img", { name: "Pairing QR code" });
  const size = Number(svg.getAttribute("viewBox")?.split(" ")[2]);
  const d = svg.querySelector("path")?.getAttribute("d") ?? "";
  const dark = new Uint8Array(size * size);
  for (const run of d.matchAll(/M(\d+) (\d+)h(\d+)v1h-\d+z/g)) {
    const [x, y, w] = [Number(run[1]), Number(run[2]), Number(run[3])];
    for (let i = 0; i < w; i++) dark[y * size + x + i] = 1;
  }
  const scale = 4;
  const quiet = 4;
  const edge = (size + 2 * quiet) * scale;
  const pixels = new Uint8ClampedArray(edge * edge * 4).fill(255);
  for (let py = 0; py < edge; py++) {
    for (let px = 0; px < edge; px++) {
      const mx = Math.floor(px / scale) - quiet;
      const my = Math.floor(py / scale) - quiet;
      if (mx >= 0 && my >= 0 && mx < size && my < size && dark[my * size + mx] === 1) {
        const at = (py * edge + px) * 4;
        pixels[at] = pixels[at + 1] = pixels[at + 2] = 0;
      }
    }
  }
  return jsQR(pixels, edge, edge)?.data ?? null;
}

describe("PairingCard", () => {
  it("loads a code, shows it and polls the status every 2000 ms from the start", async () => {
    render(<PairingCard />);
    expect(screen.getByText("Generating pairing code…").className).toBe("qr-container loading");
    await advance();
    expect(screen.getByText("Waiting for device to scan...")).toBeTruthy();
    expect(screen.getByRole("heading").textContent).toBe("Pair new device");
    expect(screen.getByRole("img", { name: "Pairing QR code" }).getAttribute("width")).toBe("180");

    await advance(1999);
    expect(statusCalls()).toBe(0);
    await advance(1);
    expect(statusCalls()).toBe(1);
    await advance(2000);
    expect(statusCalls()).toBe(2);
    expect(screen.getByText("Waiting for device to scan...")).toBeTruthy();
  });

  it("does not wait for a slow status answer before the next tick", async () => {
    backend.on("GET", "/pairing/status/*", () => deferred<Answer>().promise);
    render(<PairingCard />);
    await advance(6000);
    expect(statusCalls()).toBe(3);
  });

  it("encodes the whole payload as compact JSON with members in the order received", async () => {
    const ordered =
      '{"zeta":"last-first","pairing_token":"t-9","alpha":[1,2],"nested":{"b":true,"a":null}}';
    backend.on("GET", "/pairing/qr-payload", () => ({
      status: 200,
      body: ordered.replace(/,/g, ", "),
    }));
    render(<PairingCard />);
    await advance();
    expect(decodeRenderedQr()).toBe(ordered);
  });

  it.each([
    ["Pixel 8", "Paired with Pixel 8"],
    [undefined, "Paired with device"],
    [null, "Paired with device"],
  ])(
    "a status answer paired with device_name %s shows %s and stops polling",
    async (name, text) => {
      backend.on("GET", "/pairing/status/*", () =>
        json(name === undefined ? { paired: true } : { paired: true, device_name: name }),
      );
      render(<PairingCard />);
      await advance(2000);
      expect(screen.getByRole("heading").textContent).toBe("Device Paired");
      expect(screen.getByText(text)).toBeTruthy();
      await advance(10000);
      expect(statusCalls()).toBe(1);

      fireEvent.click(screen.getByRole("button", { name: "Pair another device" }));
      expect(screen.getByText("Generating pairing code…")).toBeTruthy();
      await advance();
      expect(screen.getByText("Waiting for device to scan...")).toBeTruthy();
    },
  );

  it.each([
    [
      "unreachable backend",
      unreachable("connect ECONNREFUSED"),
      `${UNREACHABLE_PREFIX}TypeError: connect ECONNREFUSED)`,
    ],
    ["error answer with detail", json({ detail: "pairing disabled" }, 503), "pairing disabled"],
    ["error answer without detail", json({}, 500), "Request failed"],
    [
      "success answer that is not JSON",
      { status: 200, body: "<html>" },
      "Failed to load pairing code.",
    ],
    ["payload without a token", json({ host: "x" }), "Failed to load pairing code."],
  ])(
    "payload request failing by %s shows its message and Retry",
    async (_case, answer: Answer, message) => {
      backend.on("GET", "/pairing/qr-payload", () => answer);
      render(<PairingCard />);
      await advance();
      expect(screen.getByRole("alert").textContent).toBe(message);
      expect(screen.getByRole("alert").className).toBe("error-text");
      await advance(10000);
      expect(backend.calls.filter((c) => c.path.startsWith("/pairing/status/"))).toHaveLength(0);
    },
  );

  it.each([
    [
      "unreachable backend",
      unreachable("network down"),
      `${UNREACHABLE_PREFIX}TypeError: network down)`,
    ],
    ["unknown token", json({ detail: "Unknown pairing token" }, 404), "Unknown pairing token"],
    [
      "success answer that is not JSON",
      { status: 200, body: "nope" },
      "Lost connection to backend.",
    ],
  ])(
    "status poll failing by %s stops the poll with its message",
    async (_case, answer: Answer, message) => {
      backend.on("GET", "/pairing/status/*", () => answer);
      render(<PairingCard />);
      await advance(2000);
      expect(screen.getByRole("alert").textContent).toBe(message);
      await advance(10000);
      expect(statusCalls()).toBe(1);
    },
  );

  it("with the backend down at mount, Retry goes back to loading and asks again", async () => {
    let up = false;
    backend.on("GET", "/pairing/qr-payload", () =>
      up ? json(payload(++payloads)) : unreachable(),
    );
    render(<PairingCard />);
    await advance();
    expect(screen.getByRole("alert").textContent).toMatch(/^Could not reach backend at/);
    up = true;
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(screen.getByText("Generating pairing code…")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    await advance();
    expect(screen.getByText("Waiting for device to scan...")).toBeTruthy();
    expect(backend.callsTo("GET", "/pairing/qr-payload")).toHaveLength(2);
  });

  it.each(["Generate New Code", "Refresh"])(
    "%s replaces the code and ignores a late status answer for the old token",
    async (button) => {
      const oldAnswer = deferred<Answer>();
      backend.on("GET", "/pairing/status/tok1", () => oldAnswer.promise);
      render(<PairingCard />);
      await advance(2000);
      expect(statusCalls("tok1")).toBe(1);
      const firstCode = decodeRenderedQr();

      fireEvent.click(screen.getByRole("button", { name: button }));
      await advance();
      expect(decodeRenderedQr()).toBe(JSON.stringify(payload(2)));
      expect(decodeRenderedQr()).not.toBe(firstCode);

      oldAnswer.resolve(json({ paired: true, device_name: "Old Phone" }));
      await advance();
      expect(screen.queryByText("Device Paired")).toBeNull();
      expect(screen.getByText("Waiting for device to scan...")).toBeTruthy();

      await advance(4000);
      expect(statusCalls("tok1")).toBe(1);
      expect(statusCalls("tok2")).toBe(2);
    },
  );

  it("drops answers after unmount and stops polling", async () => {
    const answer = deferred<Answer>();
    backend.on("GET", "/pairing/status/*", () => answer.promise);
    const { unmount } = render(<PairingCard />);
    await advance(2000);
    unmount();
    answer.resolve(json({ paired: true }));
    await advance(10000);
    expect(statusCalls()).toBe(1);
  });
});
