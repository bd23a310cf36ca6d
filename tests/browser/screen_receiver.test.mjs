// The screen stream receiver in Debian's chromium, with the engine's own
// WebCodecs decoder and canvas: H.264 the engine encodes itself reaches the
// canvas in its colours and shape. Chromium without a GPU has no hardware
// H.264 decoder and refuses a decoder that prefers hardware, so this also
// shows the receiver asking first, and recovering when told wrongly.

import assert from "node:assert/strict";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { afterAll, beforeAll } from "vitest";

import { installHostBridge, launchChromium, makeUiToken } from "../harness/browser.mjs";
import { steps } from "../harness/steps.mjs";
import { REPO_ROOT, uiRequire } from "../harness/util.mjs";

// The page's own bundler, from its dependencies, puts the unit into one script.
async function bundleEntry() {
  const { build } = await import(pathToFileURL(uiRequire.resolve("vite")).href);
  const output = await build({
    configFile: false,
    root: path.join(REPO_ROOT, "ui"),
    logLevel: "warn",
    build: {
      write: false,
      minify: false,
      lib: {
        entry: path.join(REPO_ROOT, "tests", "browser", "screen_receiver_entry.mjs"),
        formats: ["iife"],
        name: "screenReceiverTest",
      },
    },
  });
  const bundle = (Array.isArray(output) ? output[0] : output).output[0];
  return bundle.code;
}

// A page on a loopback origin: WebCodecs exists only in a secure context.
const PAGE_URL = "http://localhost/screen-receiver";

async function setup() {
  const script = await bundleEntry();
  const browser = await launchChromium();
  await installHostBridge(browser.context, { token: makeUiToken() });
  const page = await browser.context.newPage();
  await page.route(PAGE_URL, (route) =>
    route.fulfill({ contentType: "text/html", body: "<!doctype html><body></body>" }),
  );
  await page.goto(PAGE_URL);
  await page.addScriptTag({ content: script });
  return { page, close: () => browser.close() };
}

const RED = [200, 30, 40];
const BLUE = [20, 40, 220];

function assertNear(actual, expected, what) {
  const off = actual.map((value, i) => Math.abs(value - expected[i]));
  assert.ok(
    off.every((d) => d <= 24),
    `${what}: got rgb(${actual}), expected near rgb(${expected})`,
  );
}

function assertPicture(result) {
  assert.equal(result.keyFrames, 2, "the clip has two key frames");
  assert.equal(result.connected, true);
  assert.equal(result.error, null);
  assert.deepEqual([result.width, result.height], [320, 640], "canvas sized to the frames");
  assert.equal(result.aspect, 0.5);
  assertNear(result.top, RED, "upper half");
  assertNear(result.bottom, BLUE, "lower half");
}

let stack;
beforeAll(async () => {
  stack = await setup();
});
afterAll(async () => {
  await stack?.close();
});

steps([
  [
    "parameter sets sent alone, then key and delta pictures, are decoded and drawn",
    async () => {
      const { page } = stack;
      const result = await page.evaluate(() => window.runScreenReceiver({ claimHardware: false }));
      assertPicture(result);
      assert.deepEqual(result.warnings, [], "no decoder failure on the way");
    },
  ],
  [
    "a decoder refused for hardware gives way to one without the preference at the next key frame",
    async () => {
      const { page } = stack;
      const result = await page.evaluate(() => window.runScreenReceiver({ claimHardware: true }));
      assert.ok(
        result.warnings.some((line) => line.startsWith("VideoDecoder error:")),
        `the refusal is logged (${JSON.stringify(result.warnings)})`,
      );
      assertPicture(result);
    },
  ],
]);
