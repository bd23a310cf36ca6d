// Mirroring a phone that runs the Halcyra app, end to end over the real TLS link: the phone
// simulator, paired through the page's flow, shares a clip libx264 made at test time as its
// screen; the backend fetches the stream from the phone's payload port and relays it to the
// built page in Debian's chromium. The viewer decodes the clip in its colours at its ratio, a
// click reaches the phone as down/up touches at the right fractions, a typed "a" as a key, and
// the share's end on the phone closes the viewer. Then the relay's promise to viewers: one that
// stops reading does not delay another's pictures, and the backend's memory stays bounded.
// Last the phone's camera: started, its stream decoded into the webcam output (a file standing
// in for the V4L2 loopback device), flipped, paused on the phone (the webcam card shows it and
// offers no flip) and resumed, and stopped.

import assert from "node:assert/strict";
import { readFileSync, statSync } from "node:fs";
import { rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { afterAll, beforeAll } from "vitest";

import { backendFetch, startStack } from "../harness/browser.mjs";
import { openEvents } from "../harness/events.mjs";
import { Phone, pairPhone } from "../harness/phone.mjs";
import { steps } from "../harness/steps.mjs";
import { makeTempDir, sleep, waitFor } from "../harness/util.mjs";
import { makeClip } from "../browser/h264_clip.mjs";
import { expectClipShown, HEIGHT, streamSocket, viewer, WIDTH } from "./viewer_checks.mjs";

// The backend's resident memory, in MiB.
function rssMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) / 1024;
}

let stack;
let page;
let phone;
let events;
let dir;
const api = async (method, route, json) => {
  const init = { method };
  if (json !== undefined) {
    init.body = JSON.stringify(json);
    init.headers = { "Content-Type": "application/json" };
  }
  const res = await backendFetch(stack.token, route, init);
  return { status: res.status, body: await res.json() };
};
// The packets of a type the phone got since the last call, as JSON bodies.
const seen = { lines: 0 };
function phonePackets(type) {
  const lines = phone.child.out.history.slice(seen.lines);
  return lines
    .filter((l) => l.startsWith(`event packet ${type} `))
    .map((l) => JSON.parse(l.slice(`event packet ${type} `.length)));
}

beforeAll(async () => {
  dir = await makeTempDir("halcyra-screen-");
  await writeFile(path.join(dir, "clip.h264"), await makeClip({ width: WIDTH, height: HEIGHT }));
  // Large pictures for the slow viewer: noise does not compress.
  const noisy = await makeClip({ width: 1280, height: 720, frames: 60, keyInterval: 30 });
  await writeFile(path.join(dir, "small.h264"), noisy);
  stack = await startStack({
    backendEnv: { HALCYRA_WEBCAM_OUTPUT: path.join(dir, "webcam.i420") },
  });
  events = await openEvents({ port: stack.backend.port, token: stack.token });
  phone = await Phone.start(["--name", "Mirror Phone"]);
  await pairPhone(stack.backend, events, phone);
  page = await stack.newPage();
  await page.goto(stack.pageUrl);
});
afterAll(async () => {
  await phone?.remove();
  events?.close?.();
  await stack?.close();
  if (dir) await rm(dir, { recursive: true, force: true });
});

steps([
  [
    "the device list offers the paired phone as an extension source, and start asks it",
    async () => {
      const { body } = await api("GET", "/screen/devices");
      const listed = body.find((d) => d.id === phone.id);
      assert.deepEqual(listed, {
        id: phone.id,
        device_name: "Mirror Phone",
        source: "extension",
        connected: true,
        state: "device",
      });
      seen.lines = phone.child.out.history.length;
      const { status } = await api("POST", `/screen/devices/${phone.id}/start`);
      assert.equal(status, 200);
      await phone.expect(/^event packet kdeconnect\.halcyra\.screen\.request /);
      assert.deepEqual(phonePackets("kdeconnect.halcyra.screen.request"), [{ start: true }]);
    },
  ],
  [
    "the phone's share streams over its payload connection; the state says so once pictures arrive",
    async () => {
      phone.run(`screen-share ${path.join(dir, "clip.h264")} fps=30 loop`);
      await phone.expect(/^event screen-streaming/);
      await waitFor("streaming", async () => (await api("GET", "/screen/state")).body.streaming);
      assert.deepEqual((await api("GET", "/screen/state")).body, {
        streaming: true,
        device_id: phone.id,
        device_name: "Mirror Phone",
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
    'a click reaches the phone as a down and an up at the right fractions, "a" as a key',
    async () => {
      seen.lines = phone.child.out.history.length;
      const box = await page.locator("canvas.screen-canvas").boundingBox();
      await page.mouse.click(box.x + box.width * 0.25, box.y + box.height * 0.75);
      await page.keyboard.press("a");
      const input = await waitFor("the input", () => {
        const got = phonePackets("kdeconnect.halcyra.screen.input");
        return got.length >= 3 ? got : null;
      });
      assert.deepEqual(
        input.map((p) => p.action ?? `key ${p.key}`),
        ["down", "up", "key a"],
      );
      for (const p of input.slice(0, 2)) {
        assert.ok(Math.abs(p.x - 0.25) < 0.01, `x ${p.x}`);
        assert.ok(Math.abs(p.y - 0.75) < 0.01, `y ${p.y}`);
      }
    },
  ],
  [
    "the share's end on the phone closes the viewer",
    async () => {
      phone.run("screen-end");
      await viewer(page).waitFor({ state: "detached", timeout: 10000 });
      await phone.expect(/^event screen-(ended|failed)/);
      assert.deepEqual((await api("GET", "/screen/state")).body, {
        streaming: false,
        device_id: null,
        device_name: null,
        error: null,
      });
    },
  ],
  [
    "a viewer that stops reading neither delays another nor grows the backend's memory",
    async () => {
      await page.close();
      const pid = stack.backend.child.proc.pid;
      // A new share, asked for as the first was: only such a share is taken.
      assert.equal((await api("POST", `/screen/devices/${phone.id}/start`)).status, 200);
      await phone.expect(/^event packet kdeconnect\.halcyra\.screen\.request /);
      phone.run(`screen-share ${path.join(dir, "small.h264")} fps=60 loop`);
      await phone.expect(/^event screen-streaming/);
      await waitFor("streaming", async () => (await api("GET", "/screen/state")).body.streaming);
      const stuck = streamSocket(stack.token);
      await new Promise((resolve, reject) => {
        stuck.once("open", resolve);
        stuck.once("error", reject);
      });
      stuck._socket.pause(); // reads nothing from here on
      const reader = streamSocket(stack.token);
      const arrivals = [];
      reader.on("message", (data, isBinary) => {
        if (isBinary) arrivals.push({ at: Date.now(), bytes: data.length });
      });
      await new Promise((resolve) => reader.once("open", resolve));
      await sleep(3000);
      const before = rssMiB(pid);
      const start = arrivals.length;
      await sleep(6000);
      const after = rssMiB(pid);
      const recent = arrivals.slice(start);
      stuck.terminate();
      reader.close();
      // 60 pictures a second; on a loaded machine at least a third of them in time is plenty.
      assert.ok(recent.length > 100, `the reader got ${recent.length} pictures in 6 s`);
      let gap = 0;
      for (let i = 1; i < recent.length; ++i) gap = Math.max(gap, recent[i].at - recent[i - 1].at);
      assert.ok(gap < 1500, `longest pause for the reader ${gap} ms`);
      assert.ok(after - before < 48, `backend memory grew from ${before} to ${after} MiB`);
      phone.run("screen-end");
      await phone.expect(/^event screen-(ended|failed)/);
    },
  ],
  [
    "the phone's camera streams into the webcam output, flips, pauses and stops",
    async () => {
      phone.run(`camera-clip ${path.join(dir, "clip.h264")} fps=30`);
      const { body } = await api("POST", `/webcam/devices/${phone.id}/start`, {
        resolution: "720p",
      });
      assert.equal(body.streaming, false, "asked, no picture yet");
      await phone.expect(/^event camera-streaming back/);
      await waitFor("webcam live", async () => (await api("GET", "/webcam/state")).body.streaming);
      const frame = WIDTH * HEIGHT * 1.5;
      const written = await waitFor("pictures written", () => {
        const size = statSync(path.join(dir, "webcam.i420")).size;
        return size >= 10 * frame ? size : null;
      });
      assert.equal(written % frame, 0, "whole I420 pictures of the clip's size");
      assert.equal((await api("POST", "/webcam/flip")).status, 200);
      await phone.expect(/^event camera-flipped front/);

      // The phone stops sending: the card shows the pause and offers no flip until pictures
      // come again.
      page = await stack.newPage();
      await page.goto(stack.pageUrl);
      const card = page.locator(".webcam-card");
      await card.getByText("Live", { exact: true }).waitFor({ timeout: 10000 });
      phone.run("camera-pause");
      await phone.expect(/^event camera-paused/);
      await card.getByText("Paused", { exact: true }).waitFor({ timeout: 15000 });
      assert.equal(await card.getByRole("button", { name: "Flip" }).isDisabled(), true);
      const held = statSync(path.join(dir, "webcam.i420")).size;
      await new Promise((r) => setTimeout(r, 1000));
      assert.equal(statSync(path.join(dir, "webcam.i420")).size, held, "nothing written paused");
      assert.equal((await api("GET", "/webcam/state")).body.streaming, true, "still open");
      phone.run("camera-resume");
      await phone.expect(/^event camera-resumed/);
      await card.getByText("Live", { exact: true }).waitFor({ timeout: 15000 });
      assert.equal(await card.getByRole("button", { name: "Flip" }).isDisabled(), false);
      assert.ok(statSync(path.join(dir, "webcam.i420")).size > held, "pictures again");

      const stopped = (await api("POST", "/webcam/stop")).body;
      assert.equal(stopped.streaming, false);
      await phone.expect(/^event camera-(ended|failed)/);
    },
  ],
]);
