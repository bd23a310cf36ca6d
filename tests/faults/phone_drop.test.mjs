// The phone gone in the middle of mirroring (its process killed, so its link simply drops):
// the page's viewer closes and the card says why, the state holds no stream; when the phone
// comes back on its next connection and shares again, the viewer shows its screen again.

import assert from "node:assert/strict";
import { rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { afterAll, beforeAll } from "vitest";

import { backendFetch, startStack } from "../harness/browser.mjs";
import { openEvents } from "../harness/events.mjs";
import { Phone, pairPhone } from "../harness/phone.mjs";
import { steps } from "../harness/steps.mjs";
import { makeTempDir, waitFor } from "../harness/util.mjs";
import { makeClip } from "../browser/h264_clip.mjs";
import { expectClipShown, HEIGHT, viewer, WIDTH } from "../screen/viewer_checks.mjs";

const NAME = "Dropping Phone";

let stack;
let page;
let first; // the phone's first run: its identity stays for the second
let second;
let dir;

const state = async () => (await backendFetch(stack.token, "/screen/state")).json();

async function share(phone) {
  const started = await backendFetch(stack.token, `/screen/devices/${phone.id}/start`, {
    method: "POST",
  });
  assert.equal(started.status, 200);
  await phone.expect(/^event packet kdeconnect\.halcyra\.screen\.request /);
  phone.run(`screen-share ${path.join(dir, "clip.h264")} fps=30 loop`);
  await phone.expect(/^event screen-streaming/);
  await waitFor("streaming", async () => (await state()).streaming, 15000);
}

beforeAll(async () => {
  dir = await makeTempDir("halcyra-phone-drop-");
  await writeFile(path.join(dir, "clip.h264"), await makeClip({ width: WIDTH, height: HEIGHT }));
  stack = await startStack();
  const events = await openEvents({ port: stack.backend.port, token: stack.token });
  try {
    first = await Phone.start(["--name", NAME]);
    await pairPhone(stack.backend, events, first);
  } finally {
    events.close();
  }
  page = await stack.newPage();
  await page.goto(stack.pageUrl);
});

afterAll(async () => {
  try {
    await second?.remove();
    await first?.remove();
  } finally {
    await stack?.close();
    if (dir) await rm(dir, { recursive: true, force: true });
  }
});

async function report() {
  console.error(`--- backend output ---\n${stack?.backend.output()}`);
  console.error(`--- first phone ---\n${first?.output()}`);
  if (second) console.error(`--- second phone ---\n${second.output()}`);
}

steps(
  [
    [
      "the phone's screen shows in the viewer",
      async () => {
        await share(first);
        await expectClipShown(page);
      },
    ],
    [
      "the phone drops mid-stream: the viewer closes and the card says why",
      async () => {
        first.child.proc.kill("SIGKILL");
        await first.child.exited;
        await viewer(page).waitFor({ state: "detached", timeout: 15000 });
        // Not a share the phone ended: the card says the phone went away (whichever of its
        // stream and its link the backend saw close first).
        await page
          .getByRole("alert")
          .getByText("The phone disconnected.")
          .waitFor({ timeout: 10000 });
        assert.deepEqual(await state(), {
          streaming: false,
          device_id: first.id,
          device_name: NAME,
          error: "The phone disconnected.",
        });
        await page
          .locator(".device-row", { hasText: NAME })
          .getByText("Offline")
          .waitFor({ timeout: 15000 });
      },
    ],
    [
      "on its next connection the phone shares again and the viewer shows it",
      async () => {
        second = await Phone.start(["--name", NAME], first.stateDir);
        assert.equal(second.id, first.id);
        const payload = await (await backendFetch(stack.token, "/pairing/qr-payload")).json();
        second.run(`connect 127.0.0.1 ${payload.tcp_port}`);
        await second.expect(/^event paired /);
        await share(second);
        const live = await state();
        assert.equal(live.error, null);
        assert.equal(live.device_id, second.id);
        await expectClipShown(page);
      },
    ],
  ],
  { report },
);
