// The harness itself: it notices a process left behind, cleans up after the backend, gives
// its programs the adb stand-in, and pairs the simulator over the real link.

import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { readdir, readFile, rm, symlink } from "node:fs/promises";
import path from "node:path";
import { test } from "vitest";

import { ADB_STAND_IN_PATH, Backend, childEnv } from "./backend.mjs";
import { Child, descendants, endStrayAdb } from "./child.mjs";
import { Phone, pairPhone } from "./phone.mjs";
import { tcpAccepts } from "./ports.mjs";
import { makeTempDir, sleep, waitFor } from "./util.mjs";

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

test("what a test starts finds the adb stand-in as adb, with no phone attached", async () => {
  const child = new Child("sh", "/bin/sh", ["-c", "command -v adb && adb devices -l"], {
    env: childEnv({}),
  });
  assert.deepEqual(await child.exited, { code: 0, signal: null });
  assert.deepEqual(child.out.history, [
    path.join(ADB_STAND_IN_PATH, "adb"),
    "List of devices attached",
    "",
  ]);
  // The backend lists adb phones through it.
  const dir = await makeTempDir("halcyra-adb-log-");
  const log = path.join(dir, "adb.log");
  const backend = await Backend.start({ env: { HALCYRA_TEST_ADB_LOG: log } });
  try {
    await waitFor("the backend to ask the stand-in", async () => {
      assert.deepEqual(await backend.json("GET", "/screen/devices"), []);
      return (await readFile(log, "utf8").catch(() => "")).includes("devices\n");
    });
  } finally {
    await backend.close();
    await rm(dir, { recursive: true, force: true });
  }
});

test("an adb that a test's program left running is found and ended", async () => {
  // An adb server detaches from whoever started it; this one is `sleep` under adb's name.
  const dir = await makeTempDir("halcyra-fake-adb-");
  try {
    await symlink("/bin/sleep", path.join(dir, "adb"));
    const starter = new Child(
      "sh",
      "/bin/sh",
      ["-c", `setsid "${dir}/adb" 60 </dev/null >/dev/null 2>&1 &`],
      { env: childEnv({}) },
    );
    await starter.exited;
    const left = await waitFor("the detached adb", async () => {
      for (const entry of await readdir("/proc")) {
        if (!/^\d+$/.test(entry)) continue;
        const command = await readFile(`/proc/${entry}/cmdline`, "utf8").catch(() => "");
        if (command === `${dir}/adb\x0060\x00`) return Number(entry);
      }
      return null;
    });
    assert.equal(descendants(process.pid).includes(left), false);
    assert.deepEqual(endStrayAdb(), [`${left} ${dir}/adb 60`]);
    await waitFor("the adb ended", async () => endStrayAdb().length === 0);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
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
