// The backend killed (SIGKILL) while a phone sends a file, under the real host window on a
// private X display: the host starts a new backend, the page comes back to it by itself (the
// phone, paired but gone, shows "Offline"; once it connects again, "Online"), the interrupted
// transfer is kept and shown as failed (with why) both by the new backend and on the page, and
// the download directory holds nothing of the file: not under its name, and no temporary left by
// the killed run.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readFileSync } from "node:fs";
import { readdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll } from "vitest";

import { descendants, environOf } from "../harness/child.mjs";
import { openEvents } from "../harness/events.mjs";
import { Display, Host } from "../harness/host.mjs";
import { Phone, pairPhone } from "../harness/phone.mjs";
import { PAGE_BACKEND_PORT } from "../harness/ports.mjs";
import { steps } from "../harness/steps.mjs";
import { makeTempDir, sleep, waitFor } from "../harness/util.mjs";

const run = promisify(execFile);

const NAME = "Crash Phone";
const FILE_BYTES = 32 << 20;
// Slow enough that the file is still on its way when the backend is killed.
const RATE = 512 << 10;

// Runs in the page: follows the phone's row in the devices card and the transfer card, and
// reports every change until the phone, shown offline once the backend is back, is online
// again. (Whether the page caught it online in the moment between pairing and the kill is
// chance, so that is not waited for.)
const PROBE = `
const row = () => [...document.querySelectorAll(".device-row")].find((r) => r.textContent.includes(${JSON.stringify(NAME)}));
const status = () => { const r = row(); return r ? (r.textContent.includes("Online") ? "Online" : r.textContent.includes("Offline") ? "Offline" : "?") : "none"; };
const transfer = () => document.querySelector(".file-transfer-card .transfer-row .pill")?.textContent ?? "none";
const seen = [];
const end = Date.now() + 150000;
let last = "";
for (;;) {
  const now = status() + " | " + transfer();
  if (now !== last) { seen.push(now); last = now; }
  const states = seen.map((s) => s.split(" | ")[0]);
  const offline = states.indexOf("Offline");
  if (offline >= 0 && states.indexOf("Online", offline + 1) > offline) break;
  if (Date.now() > end) break;
  await new Promise((r) => setTimeout(r, 100));
}
return seen;
`;

let display;
let host;
let phone;
let scratch;
let backend; // { pid, token } of the backend the host runs now
let interrupted; // the id of the transfer the kill cut short

function commandOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
  } catch {
    return [];
  }
}

// Whoever listens on the page's port, as pids (empty when nobody does).
async function portHolders() {
  const { stdout } = await run("ss", ["-ltnpH", `sport = :${PAGE_BACKEND_PORT}`]);
  return [...stdout.matchAll(/pid=(\d+)/g)].map((m) => Number(m[1]));
}

// The backend the host started (not `exclude`), with the page's token from its environment.
async function hostBackend(exclude) {
  return waitFor(
    "the host's backend answering",
    async () => {
      host.checkAlive();
      // The port is the machine's, not the test's: name a stranger holding it rather than
      // waiting for a backend that cannot start.
      const tree = new Set(descendants(host.child.pid));
      const strangers = (await portHolders()).filter((p) => p !== exclude && !tree.has(p));
      if (strangers.length) {
        const who = strangers.map((p) => `${p} ${commandOf(p).join(" ")}`).join("; ");
        throw new Error(`port ${PAGE_BACKEND_PORT} was taken by another program: ${who}`);
      }
      const pid = descendants(host.child.pid).find(
        (p) => p !== exclude && path.basename(commandOf(p)[0] ?? "") === "halcyra-backend",
      );
      if (!pid) return null;
      const token = environOf(pid)
        .find((e) => e.startsWith("HALCYRA_UI_TOKEN="))
        ?.slice(17);
      if (!token) return null;
      const found = { pid, token };
      const answer = await api(found, "GET", "/pairing/devices").catch(() => null);
      return answer?.status === 200 ? found : null;
    },
    60000,
    200,
  );
}

async function api(to, method, route, body) {
  const res = await fetch(`http://127.0.0.1:${PAGE_BACKEND_PORT}${route}`, {
    method,
    headers: {
      Authorization: `Bearer ${to.token}`,
      ...(body ? { "Content-Type": "application/json" } : {}),
    },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, body: await res.json() };
}

const lastTransfer = async () => (await api(backend, "GET", "/files/last-transfer")).body;

beforeAll(async () => {
  scratch = await makeTempDir("halcyra-host-restart-");
  await writeFile(path.join(scratch, "big.bin"), randomBytes(FILE_BYTES));
  display = await Display.start();
  host = await Host.start(display, {
    env: { HALCYRA_TEST_PROBE_JS: PROBE, HALCYRA_TEST_CLOSE_AFTER_MS: "240000" },
  });
});

afterAll(async () => {
  try {
    await phone?.remove();
    await host?.close();
  } finally {
    await display?.close();
    if (scratch) await rm(scratch, { recursive: true, force: true });
  }
});

async function report() {
  console.error(`--- host output ---\n${host?.output()}`);
  if (phone) console.error(`--- phone output ---\n${phone.output()}`);
}

async function connectPhone() {
  const payload = (await api(backend, "GET", "/pairing/qr-payload")).body;
  phone.run(`connect 127.0.0.1 ${payload.tcp_port}`);
  await phone.expect(/^event paired /, 30000);
}

steps(
  [
    [
      "a paired phone starts sending a file to the PC",
      async () => {
        await host.waitForWindow("Halcyra", 60000);
        backend = await hostBackend();
        const events = await openEvents({ port: PAGE_BACKEND_PORT, token: backend.token });
        try {
          phone = await Phone.start(["--name", NAME]);
          await pairPhone(
            { json: async (m, r, b) => (await api(backend, m, r, b)).body },
            events,
            phone,
          );
        } finally {
          events.close();
        }
        phone.run(`share-file ${path.join(scratch, "big.bin")} rate=${RATE}`);
        await waitFor(
          "the file on its way",
          async () => {
            const t = await lastTransfer();
            return t?.status === "pending" && t.bytes_transferred > 0;
          },
          30000,
          100,
        );
        // The page's transfer card looks every 3 s while nothing runs: let it see this one.
        await sleep(4500);
        const t = await lastTransfer();
        assert.equal(t.status, "pending", "still on its way when the backend is killed");
        interrupted = t.transfer_id;
      },
    ],
    [
      "the backend killed mid-transfer is started again by the host",
      async () => {
        const killed = backend.pid;
        process.kill(killed, "SIGKILL");
        await phone.expect(/^event share-failed big\.bin /, 30000);
        await waitFor(
          "the host's crash report",
          () => host.lines().some((l) => l.includes("backend CRASHED")),
          30000,
        );
        backend = await hostBackend(killed);
        assert.notEqual(backend.pid, killed);
      },
    ],
    [
      "the interrupted transfer is kept as failed, and nothing of it is left",
      async () => {
        const t = await lastTransfer();
        assert.equal(t?.transfer_id, interrupted, `after the restart: ${JSON.stringify(t)}`);
        assert.equal(t.status, "failed");
        assert.equal(t.error, "Halcyra stopped during the transfer.");
        assert.equal(t.direction, "received");
        assert.equal(t.file_name, "big.bin");
        assert.equal(t.total_bytes, FILE_BYTES);
        // Hidden names included: an incomplete file has no name, so a killed backend leaves
        // nothing behind for the next one to clear.
        assert.deepEqual(await readdir(host.dirs.downloads), []);
      },
    ],
    [
      "the page comes back by itself: the phone offline, then online once it connects",
      async () => {
        await waitFor(
          "the phone paired but offline",
          async () => {
            const list = (await api(backend, "GET", "/pairing/devices")).body;
            return list.some((d) => d.id === phone.id && d.connected === false);
          },
          10000,
        );
        // Let the page see the phone offline before it comes back (it polls every 3 s).
        await sleep(7000);
        await connectPhone();
        const line = await waitFor(
          "the probe's report",
          () => {
            host.checkAlive();
            return host.lines().find((l) => l.startsWith("[test] probe: "));
          },
          60000,
          200,
        );
        const seen = JSON.parse(line.slice("[test] probe: ".length));
        console.log(`the page showed (devices card | transfer card): ${JSON.stringify(seen)}`);
        const states = seen.map((s) => s.split(" | ")[0]);
        const offline = states.indexOf("Offline");
        assert.ok(
          offline >= 0 && states.indexOf("Online", offline + 1) > offline,
          `the page showed: ${JSON.stringify(seen)}`,
        );
        // It showed the file coming before the kill; now it no longer claims so.
        assert.ok(
          seen.slice(0, offline).some((s) => s.includes("Receiving")),
          `the page showed: ${JSON.stringify(seen)}`,
        );
        // The card shows it failed: the new backend's answer, polled while the phone was away.
        assert.ok(seen.at(-1).endsWith(" | Failed"), `the page showed: ${JSON.stringify(seen)}`);
      },
    ],
    [
      "closing the window stops host and backend",
      async () => {
        await phone.remove();
        phone = null;
        const exit = await host.stop();
        assert.equal(exit.code, 0);
      },
    ],
  ],
  { report },
);
