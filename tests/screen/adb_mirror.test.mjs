// Mirroring a phone over adb, end to end: the real backend runs an adb stand-in (no phone is
// attached here) that streams a clip libx264 made at test time, and the built page in Debian's
// chromium shows it. The device list offers the phone as an adb source and the screen card starts
// it; the viewer decodes the clip in its colours at its ratio; the recorder's time limit passes
// without the stream stopping; a click and typed keys reach the phone's shell as `input` commands with exactly the
// intended arguments; stop ends the recorder; a viewer who joins while the recorder is young gets
// a key frame from a restarted recorder; a phone that has not allowed this PC is reported.

import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import { afterAll, beforeAll } from "vitest";

import { backendFetch, startStack } from "../harness/browser.mjs";
import { steps } from "../harness/steps.mjs";
import { waitFor } from "../harness/util.mjs";
import { makeClip, nalUnits } from "../browser/h264_clip.mjs";
import { adbStandIn } from "./adb_fixture.mjs";
import { expectClipShown, HEIGHT, streamSocket, viewer, WIDTH } from "./viewer_checks.mjs";

let stack;
let page;
let adb;
// Milliseconds from now until `socket` brings a key frame (a message with an IDR picture).
function firstKeyFrame(socket, timeoutMs) {
  const joined = Date.now();
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no key frame in ${timeoutMs} ms`)), timeoutMs);
    socket.on("error", reject);
    socket.on("message", (data, binary) => {
      if (binary && nalUnits(data).some(({ type }) => type === 5)) {
        clearTimeout(timer);
        resolve(Date.now() - joined);
      }
    });
  });
}
const api = async (method, route) => {
  const res = await backendFetch(stack.token, route, { method });
  return { status: res.status, body: await res.json() };
};

beforeAll(async () => {
  // Two seconds of picture, a key frame each second: the stand-in's "time limit" comes often.
  const clip = await makeClip({ width: WIDTH, height: HEIGHT, frames: 60, keyInterval: 30 });
  adb = await adbStandIn({ clip, width: WIDTH, height: HEIGHT });
  stack = await startStack({ backendEnv: adb.env });
  page = await stack.newPage();
  await page.goto(stack.pageUrl);
});
afterAll(async () => {
  try {
    await stack?.close();
  } finally {
    await adb?.remove();
  }
});

steps([
  [
    "the device list offers the phone adb sees, as an adb source",
    async () => {
      const listed = await waitFor("the adb phone listed", async () => {
        const { body } = await api("GET", "/screen/devices");
        return body.find((d) => d.source === "adb");
      });
      assert.deepEqual(listed, {
        id: "adb:standin-1",
        device_name: "Stand_in",
        source: "adb",
        connected: true,
        state: "device",
      });
    },
  ],
  [
    "the card lists it and starts it; the state says streaming only once pictures arrive",
    async () => {
      const card = page.locator(".screen-mirror-card");
      await card.getByText("USB debugging (adb)").waitFor({ timeout: 15000 });
      await card.getByRole("button", { name: "Mirror Stand_in" }).click();
      await waitFor("streaming", async () => (await api("GET", "/screen/state")).body.streaming);
      await card.getByText("Mirroring Stand_in").waitFor({ timeout: 10000 });
      assert.equal(
        (await adb.lines()).filter((l) => l === "record standin-1").length >= 1,
        true,
        "the card's start ran the recorder",
      );
      assert.deepEqual((await api("GET", "/screen/state")).body, {
        streaming: true,
        device_id: "adb:standin-1",
        device_name: "Stand_in",
        error: null,
      });
    },
  ],
  [
    "the viewer shows the clip in its colours and at its ratio",
    async () => {
      await expectClipShown(page);
    },
  ],
  [
    "the recorder's time limit passes and the stream goes on",
    async () => {
      await waitFor(
        "a second recorder",
        async () => {
          const lines = await adb.lines();
          return lines.filter((l) => l === "record standin-1").length >= 2;
        },
        15000,
      );
      assert.equal((await api("GET", "/screen/state")).body.streaming, true);
    },
  ],
  [
    "a click becomes a tap at the right pixel and keys are typed with their exact characters",
    async () => {
      const box = await page.locator("canvas.screen-canvas").boundingBox();
      await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.75);
      await page.keyboard.press("a");
      await page.keyboard.press("'");
      await page.keyboard.type(";$");
      await page.keyboard.press("Enter");
      const want = [
        "input [tap] [80] [479]",
        "input [text] [a]",
        "input [text] [']",
        "input [text] [;]",
        "input [text] [$]",
        "input [keyevent] [66]",
      ];
      const got = await waitFor("the input lines", async () => {
        const lines = (await adb.lines()).filter(
          (l) => l.startsWith("input") || l.startsWith("ran"),
        );
        return lines.length >= want.length ? lines : null;
      });
      assert.deepEqual(got, want);
      assert.equal((await adb.lines()).filter((l) => l.startsWith("shell")).length, 1, "one shell");
    },
  ],
  [
    "stop ends the recorder and closes the viewer",
    async () => {
      const { body } = await api("POST", "/screen/stop");
      assert.equal(body.streaming, false);
      await viewer(page).waitFor({ state: "detached", timeout: 10000 });
      const records = (await adb.lines()).filter((l) => l.startsWith("record")).length;
      await new Promise((r) => setTimeout(r, 1500));
      const after = (await adb.lines()).filter((l) => l.startsWith("record")).length;
      assert.equal(after, records, "no recorder started after the stop");
    },
  ],
  [
    "a viewer who joins just after the recorder started gets a key frame within seconds",
    async () => {
      // Ten seconds with a key frame only at the start, as a phone's recorder may make them: the
      // viewer's picture has to come from a recorder restarted for it.
      const clip = await makeClip({ width: WIDTH, height: HEIGHT, frames: 300, keyInterval: 300 });
      await writeFile(adb.env.HALCYRA_TEST_ADB_CLIP, clip);
      const records = async () => (await adb.lines()).filter((l) => l === "record standin-1");
      const before = (await records()).length;
      await api("POST", "/screen/devices/adb:standin-1/start");
      await waitFor("streaming", async () => (await api("GET", "/screen/state")).body.streaming);
      const socket = streamSocket(stack.token);
      try {
        const waited = await firstKeyFrame(socket, 8000);
        assert.ok(waited < 6000, `the key frame took ${waited} ms`);
      } finally {
        socket.close();
      }
      assert.equal((await records()).length, before + 2, "started, then restarted for the viewer");
      await api("POST", "/screen/stop");
    },
  ],
  [
    "a phone that has not allowed this PC is reported, not streamed",
    async () => {
      await api("POST", "/screen/devices/adb:unauthorized-1/start");
      const state = await waitFor("the error", async () => {
        const { body } = await api("GET", "/screen/state");
        return body.error ? body : null;
      });
      assert.deepEqual(state, {
        streaming: false,
        device_id: "adb:unauthorized-1",
        device_name: "unauthorized-1",
        error: "adb: device unauthorized.",
      });
    },
  ],
]);
