// The host as the Debian package installs it (unpacked by package_test.sh, which sets
// HALCYRA_HOST_BIN to its /usr/bin/halcyra link): it opens its window, starts the
// installed backend through the installed keeper, the backend answers on the page's port,
// and closing ends it all with status 0.

import assert from "node:assert/strict";
import { readFile, readlink } from "node:fs/promises";
import path from "node:path";
import { afterAll, beforeAll, test } from "vitest";

import { Display, Host } from "../harness/host.mjs";
import { PAGE_BACKEND_PORT } from "../harness/ports.mjs";
import { waitFor } from "../harness/util.mjs";

const ROOT = process.env.HALCYRA_PACKAGE_ROOT;
const PROGRAMS = path.join(ROOT ?? "", "usr/lib/halcyra");

let display;
let host;

beforeAll(async () => {
  assert.ok(ROOT, "HALCYRA_PACKAGE_ROOT is not set; run this through package_test.sh");
  display = await Display.start();
  host = await Host.start(display);
});

afterAll(async () => {
  try {
    await host?.close();
  } finally {
    await display?.close();
  }
});

async function parentOf(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, "utf8");
  return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
}

test("the installed host starts the installed backend, which answers, and closes cleanly", async () => {
  await host.waitForWindow();
  // Unauthenticated, the backend answers 401 with its JSON error: it is up and checking.
  const answer = await waitFor(
    "the backend to answer on its port",
    async () => {
      host.checkAlive();
      return fetch(`http://127.0.0.1:${PAGE_BACKEND_PORT}/pairing/devices`).catch(() => null);
    },
    60000,
    200,
  );
  assert.equal(answer.status, 401);
  assert.ok((await answer.json()).detail);

  const started = host.lines().find((l) => l.startsWith("[sidecar] backend started (pid "));
  assert.ok(started, host.output());
  const backend = Number(/\(pid (\d+)\)/.exec(started)[1]);
  assert.equal(await readlink(`/proc/${backend}/exe`), path.join(PROGRAMS, "halcyra-backend"));
  const keeper = await parentOf(backend);
  assert.equal(await readlink(`/proc/${keeper}/exe`), path.join(PROGRAMS, "halcyra-keeper"));
  assert.equal(await parentOf(keeper), host.child.pid);
  assert.equal(await readlink(`/proc/${host.child.pid}/exe`), path.join(PROGRAMS, "halcyra"));

  const exit = await host.stop();
  assert.deepEqual(exit, { code: 0, signal: null });
});
