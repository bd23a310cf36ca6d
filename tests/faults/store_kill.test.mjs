// The SQLite store killed in the middle of writing: phones are paired (committed), then others
// pair and are removed as fast as the page can approve and remove them while the backend is
// killed with SIGKILL. Started again on the same directories, the backend opens the store, it
// passes SQLite's integrity check, and every pairing committed before the storm is still there
// with its name. Several rounds kill at different moments.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import path from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll } from "vitest";

import { Backend } from "../harness/backend.mjs";
import { makeCredentials, RawLink } from "../harness/raw_link.mjs";
import { steps } from "../harness/steps.mjs";
import { sleep, waitFor } from "../harness/util.mjs";

const run = promisify(execFile);
const KEPT = 4;
const CHURNING = 6;
// Pages approving at once, so writes overlap.
const APPROVERS = 3;
// How long the storm runs before the kill, in each round.
const KILL_AFTER_MS = [400, 1300, 2500];

let backend;
let dirs;
let kept;
let churning;
const links = [];
let writes = 0;

beforeAll(async () => {
  const credentials = [];
  for (let i = 0; i < KEPT + CHURNING; ++i) credentials.push(await makeCredentials());
  kept = credentials.slice(0, KEPT).map((c, i) => ({ ...c, name: `Kept ${i}` }));
  churning = credentials.slice(KEPT).map((c, i) => ({ ...c, name: `Churn ${i}` }));
  backend = await Backend.start();
  dirs = backend.dirs;
});

afterAll(async () => {
  for (const link of links) link.close();
  if (backend) await backend.close();
});

function askToPair(link) {
  link.send("kdeconnect.pair", { pair: true, timestamp: Math.floor(Date.now() / 1000) });
}

async function linkPort() {
  return (await backend.json("GET", "/pairing/qr-payload")).tcp_port;
}

async function paired() {
  const list = await backend.json("GET", "/pairing/devices");
  return new Map(list.map((d) => [d.id, d.device_name]));
}

async function report() {
  console.error(`--- backend output ---\n${backend?.output()}`);
}

// The page's side of the storm: every request approved, and the device removed again at once.
// Ends when told to or when the backend is gone.
async function approveAndRemove(events, stop) {
  try {
    while (!stop.now) {
      const request = await events.next("pairing_request", 1000).catch(() => null);
      if (!request) continue;
      const approved = await backend.request("POST", "/pairing/approve", {
        confirmation_id: request.confirmation_id,
      });
      if (approved.status === 200) ++writes;
      const removed = await backend.request("DELETE", `/pairing/devices/${request.device_id}`);
      if (removed.status === 200) ++writes;
    }
  } catch {
    // the backend was killed under a request
  }
}

const rounds = KILL_AFTER_MS.map((killAfter, round) => [
  `round ${round + 1}: killed ${killAfter} ms into a storm of pairings, the store opens intact`,
  async () => {
    const port = await linkPort();
    const events = await backend.events();
    const stop = { now: false };
    const pages = Array.from({ length: APPROVERS }, () => approveAndRemove(events, stop));
    const storm = await Promise.all(churning.map((c) => RawLink.open(port, c, c.name)));
    links.push(...storm);
    const asking = setInterval(() => storm.forEach(askToPair), 30);
    const before = writes;
    await sleep(killAfter);
    backend.child.proc.kill("SIGKILL");
    await backend.child.exited;
    clearInterval(asking);
    stop.now = true;
    await Promise.all(pages);
    events.close();
    for (const link of storm) link.close();
    console.log(
      `round ${round + 1}: ${writes - before} pairings written or removed before the kill`,
    );

    // The backend itself finds the interrupted write (SQLite's journal) and rolls it back.
    backend = await Backend.start({ dirs });
    const store = path.join(dirs.data, "halcyra", "halcyra.db");
    const check = await run("sqlite3", [store, "PRAGMA integrity_check"]);
    assert.equal(check.stdout.trim(), "ok");
    const now = await paired();
    for (const k of kept) assert.equal(now.get(k.id), k.name, `${k.name} after the kill`);
  },
]);

steps(
  [
    [
      "phones paired before the storm are committed",
      async () => {
        const port = await linkPort();
        const events = await backend.events();
        try {
          for (const k of kept) {
            const link = await RawLink.open(port, k, k.name);
            links.push(link);
            askToPair(link);
            const request = await events.next("pairing_request");
            assert.equal(request.device_id, k.id);
            await backend.json("POST", "/pairing/approve", {
              confirmation_id: request.confirmation_id,
            });
          }
        } finally {
          events.close();
        }
        await waitFor("the kept phones listed", async () => (await paired()).size === KEPT);
        // The store is written once the answer is given; the links can go.
        for (const link of links.splice(0)) link.close();
      },
    ],
    ...rounds,
    [
      "the storm wrote to the store, and the backend stops cleanly at the end",
      async () => {
        assert.ok(writes > 0, "no pairing was written during the storms");
        await backend.stop();
      },
    ],
  ],
  { report },
);
