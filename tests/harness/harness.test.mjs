// The harness itself: it notices a process left behind, cleans up after the backend, and
// pairs the simulator over the real link.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { test } from "vitest";

import { Backend } from "./backend.mjs";
import { Child, descendants } from "./child.mjs";
import { Phone, pairPhone } from "./phone.mjs";
import { tcpAccepts } from "./ports.mjs";
import { sleep } from "./util.mjs";

test("a process left behind fails the stop", async () => {
  // The shell ends on SIGTERM; the sleep it started does not.
  const child = new Child("sh", "/bin/sh", ["-c", "sleep 60 & wait"]);
  await sleep(300);
  assert.equal(descendants(child.pid).length, 1);
  await assert.rejects(child.stop({ settleMs: 500 }), /sh left processes behind:\n\d+ sleep 60/);
  assert.deepEqual(descendants(process.pid), []);
});

test("the backend's teardown leaves nothing", async () => {
  const backend = await Backend.start();
  assert.ok(await tcpAccepts(backend.port));
  await backend.close();
  assert.equal(await tcpAccepts(backend.port), false);
  assert.equal(existsSync(backend.dirs.root), false);
  assert.deepEqual(descendants(process.pid), []);
});

test("the phone pairs over the link", async () => {
  const backend = await Backend.start();
  const phone = await Phone.start(["--name", "Harness"]);
  try {
    const events = await backend.events();
    await pairPhone(backend, events, phone);
    const devices = await backend.json("GET", "/pairing/devices");
    assert.deepEqual(
      devices.map((d) => [d.id, d.connected]),
      [[phone.id, true]],
    );
    events.close();
  } finally {
    await phone.remove();
    await backend.close();
  }
});
