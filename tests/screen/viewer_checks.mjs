// What both mirroring tests check in the page's viewer: the clip both sources play, and that
// the viewer shows it in its colours, at its size and ratio; and a viewer socket without a page.

import assert from "node:assert/strict";

import { BACKEND_ORIGIN } from "../harness/browser.mjs";
import { PAGE_ORIGIN } from "../harness/events.mjs";
import { uiRequire, waitFor } from "../harness/util.mjs";
import { CLIP_BOTTOM, CLIP_TOP } from "../browser/h264_clip.mjs";

const { WebSocket } = uiRequire("ws");

export const WIDTH = 320;
export const HEIGHT = 640;

// A viewer of the backend's stream without a page, as the page connects: its token as the
// subprotocol, the page's origin.
export function streamSocket(token) {
  return new WebSocket(`${BACKEND_ORIGIN.replace("http", "ws")}/screen/ws-stream`, [token], {
    origin: PAGE_ORIGIN,
  });
}

export const viewer = (page) => page.getByRole("dialog", { name: "Screen mirror viewer" });

const near = (actual, expected) => actual.every((value, i) => Math.abs(value - expected[i]) <= 24);

function canvasSample(page) {
  return page.evaluate(() => {
    const canvas = document.querySelector("canvas.screen-canvas");
    if (!canvas || canvas.width === 0 || canvas.height === 0) return null;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    const at = (y) => Array.from(context.getImageData(canvas.width / 2, y, 1, 1).data.slice(0, 3));
    return {
      size: [canvas.width, canvas.height],
      top: at(Math.floor(canvas.height / 4)),
      bottom: at(Math.floor((3 * canvas.height) / 4)),
    };
  });
}

// Opens the viewer and waits for the clip's picture on its canvas.
export async function expectClipShown(page) {
  await page.getByRole("button", { name: "Open Viewer" }).click({ timeout: 10000 });
  await viewer(page).getByText("● Control ready").waitFor({ timeout: 10000 });
  const sample = await waitFor(
    "the clip's picture on the canvas",
    async () => {
      const seen = await canvasSample(page);
      return seen && near(seen.top, CLIP_TOP) && near(seen.bottom, CLIP_BOTTOM) ? seen : null;
    },
    20000,
  );
  assert.deepEqual(sample.size, [WIDTH, HEIGHT]);
  const ratio = await page.evaluate(() => {
    const box = document.querySelector(".screen-canvas-wrap").getBoundingClientRect();
    return box.width / box.height;
  });
  assert.ok(Math.abs(ratio - 0.5) < 0.01, `ratio ${ratio}`);
}
