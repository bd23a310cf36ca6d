// The screen mirror viewer of the built page in Debian's chromium, against a
// stand-in for the backend's screen side (screen_stand_in.mjs) that streams a
// clip libx264 made at test time: the pictures reach the canvas in the clip's
// colours, the frame takes the ratio the stream announces, a click goes back
// as a down and an up at the right fractions, a typed "a" as a key, and the
// end of the share closes the viewer and both its sockets.

import assert from "node:assert/strict";
import { afterAll, beforeAll } from "vitest";

import { installHostBridge, launchChromium, makeUiToken } from "../harness/browser.mjs";
import { startPageServer } from "../harness/page-server.mjs";
import { steps } from "../harness/steps.mjs";
import { program, waitFor } from "../harness/util.mjs";
import { CLIP_BOTTOM, CLIP_TOP, makeClip, splitMessages } from "./h264_clip.mjs";
import { startScreenStandIn } from "./screen_stand_in.mjs";

const WIDTH = 320;
const HEIGHT = 640;

async function setup() {
  const dist = program("dist");
  const token = makeUiToken();
  const messages = splitMessages(await makeClip({ width: WIDTH, height: HEIGHT }));
  const cleanups = [];
  const close = async () => {
    for (const cleanup of cleanups.reverse()) {
      await cleanup().catch((error) => console.error(`[test] cleanup failed: ${error}`));
    }
  };
  try {
    const site = await startPageServer(dist);
    cleanups.push(() => site.close());
    const standIn = await startScreenStandIn({ token, pageOrigin: site.origin });
    cleanups.push(() => standIn.close());
    const browser = await launchChromium();
    cleanups.push(() => browser.close());
    await installHostBridge(browser.context, { token });
    const page = await browser.context.newPage();
    // The stand-in answers only the screen side; the other cards' 404s are expected.
    const decoderWarnings = [];
    page.on("console", (message) => {
      const text = message.text();
      if (/^(VideoDecoder error|Failed to decode)/.test(text)) decoderWarnings.push(text);
      if (message.type() === "error" && !/404|Not Found/.test(text))
        console.error(`[page] ${text}`);
    });
    await page.goto(`${site.origin}/`);
    return { page, standIn, messages, decoderWarnings, close };
  } catch (error) {
    await close();
    throw error;
  }
}

const viewer = (page) => page.getByRole("dialog", { name: "Screen mirror viewer" });

function frameRatio(page) {
  return page.evaluate(() => {
    const box = document.querySelector(".screen-canvas-wrap").getBoundingClientRect();
    return box.width / box.height;
  });
}

// The canvas's pixel size and the colour at a quarter and three quarters down.
function canvasSample(page) {
  return page.evaluate(() => {
    const canvas = document.querySelector("canvas.screen-canvas");
    if (canvas.width === 0 || canvas.height === 0) return null;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    const at = (y) => Array.from(context.getImageData(canvas.width / 2, y, 1, 1).data.slice(0, 3));
    return {
      size: [canvas.width, canvas.height],
      top: at(Math.floor(canvas.height / 4)),
      bottom: at(Math.floor((3 * canvas.height) / 4)),
    };
  });
}

const near = (actual, expected) => actual.every((value, i) => Math.abs(value - expected[i]) <= 24);

let stack;
beforeAll(async () => {
  stack = await setup();
});
afterAll(async () => {
  await stack?.close();
});

steps([
  [
    "the card shows the live share; the viewer opens both sockets and reports control ready",
    async () => {
      const { page, standIn } = stack;
      await page.getByText("Mirroring Stand-in Phone").waitFor();
      await page.getByRole("button", { name: "Open Viewer" }).click();
      await viewer(page).getByText("● Control ready").waitFor({ timeout: 10000 });
      assert.deepEqual(standIn.openSockets(), { stream: 1, control: 1 });
      assert.equal(await viewer(page).getByRole("heading").textContent(), "Stand-in Phone");
    },
  ],
  [
    "the frame takes the ratio the stream announces",
    async () => {
      const { page, standIn } = stack;
      assert.ok(Math.abs((await frameRatio(page)) - 9 / 16) < 0.01, "upright phone at first");
      standIn.sendMeta(WIDTH, HEIGHT);
      await waitFor(
        "the frame at 1:2",
        async () => Math.abs((await frameRatio(page)) - 0.5) < 0.01,
      );
    },
  ],
  [
    "the clip's pictures are decoded and drawn in its colours",
    async () => {
      const { page, standIn, messages, decoderWarnings } = stack;
      assert.ok(messages.length > 60, `parameter sets and 60 pictures (${messages.length})`);
      await standIn.sendUnits(messages);
      const sample = await waitFor("the clip's picture on the canvas", async () => {
        const seen = await canvasSample(page);
        return seen && near(seen.top, CLIP_TOP) && near(seen.bottom, CLIP_BOTTOM) ? seen : null;
      });
      assert.deepEqual(sample.size, [WIDTH, HEIGHT]);
      assert.ok(Math.abs((await frameRatio(page)) - 0.5) < 0.01);
      assert.deepEqual(decoderWarnings, [], "no decoder failure on the way");
    },
  ],
  [
    "a click reaches the control socket as a down and an up at the right fractions",
    async () => {
      const { page, standIn } = stack;
      const box = await page.locator("canvas.screen-canvas").boundingBox();
      standIn.controlMessages.length = 0;
      await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.75);
      await waitFor("two touches", () => standIn.controlMessages.length >= 2);
      assert.deepEqual(
        standIn.controlMessages.map((m) => [m.type, m.payload.action]),
        [
          ["remote_touch", "down"],
          ["remote_touch", "up"],
        ],
      );
      for (const { payload } of standIn.controlMessages) {
        assert.ok(Math.abs(payload.x - 0.25) < 0.01, `x ${payload.x}`);
        assert.ok(Math.abs(payload.y - 0.75) < 0.01, `y ${payload.y}`);
      }
    },
  ],
  [
    'a typed "a" arrives as a key',
    async () => {
      const { page, standIn } = stack;
      standIn.controlMessages.length = 0;
      await page.keyboard.press("a");
      await waitFor("the key", () => standIn.controlMessages.length >= 1);
      assert.deepEqual(standIn.controlMessages, [{ type: "remote_key", payload: { key: "a" } }]);
    },
  ],
  [
    "the end of the share closes the viewer and both its sockets",
    async () => {
      const { page, standIn } = stack;
      standIn.endStream();
      await viewer(page).waitFor({ state: "detached", timeout: 10000 });
      await page.getByText("Idle").waitFor();
      await waitFor("both sockets closed", () => {
        const open = standIn.openSockets();
        return open.stream === 0 && open.control === 0;
      });
    },
  ],
]);
