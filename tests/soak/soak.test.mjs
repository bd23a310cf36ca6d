// The backend under everything at once for a couple of minutes: four clients polling the
// page's routes at ten times the page's own rates, a paired phone streaming its screen to a
// /screen/ws-stream viewer, and files going both ways over the TLS payload link. Every answer
// must be the expected one, the viewer must keep getting pictures, every file must arrive
// whole; afterwards the backend's descriptors return to where they were and its memory in the
// second half of the run is no higher than in the first.

import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { readdirSync, readFileSync, readlinkSync } from "node:fs";
import { readFile, rm, unlink, writeFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { afterAll, beforeAll } from "vitest";

import { Backend } from "../harness/backend.mjs";
import { PAGE_ORIGIN } from "../harness/events.mjs";
import { Phone, pairPhone } from "../harness/phone.mjs";
import { steps } from "../harness/steps.mjs";
import { makeTempDir, sleep, uiRequire, waitFor } from "../harness/util.mjs";
import { makeClip } from "../browser/h264_clip.mjs";

const { WebSocket } = uiRequire("ws");

// The page's polls (route, period in ms) as its cards schedule them; the transfer card's
// is its faster one, used while a transfer runs.
const PAGE_POLLS = [
  ["/pairing/devices", 3000],
  ["/clipboard/last-sync", 3000],
  ["/files/last-transfer", 600],
  ["/sms/conversations", 3000],
  ["/call/state", 1500],
  ["/notifications", 3000],
  ["/media/state", 3000],
  ["/screen/state", 3000],
  ["/webcam/state", 3000],
  ["/find-my-pc", 2000],
];
const LOAD_FACTOR = 10;
const CLIENTS = 4;
const WARM_UP_MS = 20000;
const LOAD_MS = 100000;
// Resident memory may move this much between the halves of the run (see the last step).
const RSS_SLACK_MIB = 24;
// Descriptors the backend may hold beyond its idle count once the load is gone (a payload
// listener closing, a timer).
const FD_SLACK = 4;
const FILE_BYTES = 8 << 20;

function rssMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) / 1024;
}

// The backend's descriptors by kind ("socket", "anon_inode:[eventfd]", a path...).
function descriptors(pid) {
  const kinds = {};
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    let target;
    try {
      target = readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch {
      continue; // closed while listed
    }
    const kind = target.startsWith("socket:") ? "socket" : target;
    kinds[kind] = (kinds[kind] ?? 0) + 1;
  }
  return kinds;
}
const total = (kinds) => Object.values(kinds).reduce((a, b) => a + b, 0);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

const sha256 = (buffer) => createHash("sha256").update(buffer).digest("hex");

// One polling client: its own keep-alive connections, like one page.
function makeClient(backend) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 4 });
  const get = (route) =>
    new Promise((resolve, reject) => {
      const req = http.request(
        {
          host: "127.0.0.1",
          port: backend.port,
          path: route,
          agent,
          headers: { Authorization: `Bearer ${backend.token}`, Origin: PAGE_ORIGIN },
        },
        (res) => {
          const chunks = [];
          res.on("data", (c) => chunks.push(c));
          res.on("end", () =>
            resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }),
          );
          res.on("error", reject);
        },
      );
      req.setTimeout(30000, () => req.destroy(new Error("no answer within 30 s")));
      req.on("error", reject);
      req.end();
    });
  return { agent, get };
}

// What each route must answer: 200 and JSON of the shape the page reads.
function checkAnswer(route, { status, text }) {
  if (status !== 200) return `${route} answered ${status}: ${text.slice(0, 200)}`;
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    return `${route} answered no JSON: ${text.slice(0, 200)}`;
  }
  const expectArray = ["/pairing/devices", "/sms/conversations"];
  if (expectArray.includes(route) && !Array.isArray(body)) return `${route}: not a list`;
  if (route === "/screen/state" && typeof body?.streaming !== "boolean")
    return `${route}: no streaming flag`;
  return null;
}

let dir;
let backend;
let phone;
let events;
const run = {
  requests: 0,
  failures: [],
  rss: [], // { at, mib } during the load
  pictures: [], // arrival times at the viewer
  files: { toPc: 0, toPhone: 0 },
};
let fdsIdle;
let loadStart;

beforeAll(async () => {
  dir = await makeTempDir("halcyra-soak-");
  await writeFile(path.join(dir, "clip.h264"), await makeClip({ width: 320, height: 640 }));
  // A file of noise, so a byte lost or swapped shows in its hash.
  const payload = randomBytes(FILE_BYTES);
  await writeFile(path.join(dir, "payload.bin"), payload);
  run.fileHash = sha256(payload);
  // A small allocator quarantine: ASan's default one holds freed memory back for hundreds of
  // MiB, which would read as growth; leaks are still reported at the clean stop.
  const asan = [process.env.ASAN_OPTIONS, "quarantine_size_mb=16"].filter(Boolean).join(":");
  backend = await Backend.start({ env: { ASAN_OPTIONS: asan } });
  events = await backend.events();
  phone = await Phone.start(["--name", "Soak Phone", "--received", path.join(dir, "phone")]);
  await pairPhone(backend, events, phone);
  phone.run("battery 80");
});

afterAll(async () => {
  try {
    await phone?.remove();
    events?.close();
    await backend?.close();
  } finally {
    if (dir) await rm(dir, { recursive: true, force: true });
  }
});

async function report() {
  console.error(`--- backend output ---\n${backend?.output()}`);
  console.error(`--- phone output ---\n${phone?.output()}`);
  if (run.failures.length) console.error(`--- failed requests ---\n${run.failures.join("\n")}`);
}

// Files both ways, one after the other, until `until` passes: the phone shares the noise file
// (checked whole in the download dir, then removed), the PC sends it back (checked whole on the
// phone's side).
async function transfers(until) {
  const source = path.join(dir, "payload.bin");
  const phoneId = phone.id;
  for (let n = 0; Date.now() < until; ++n) {
    const name = `soak-${n}.bin`;
    phone.run(`share-file ${source} name=${name}`);
    await phone.expect(new RegExp(`^event share-sent ${name} ${FILE_BYTES}$`), 60000);
    const landed = path.join(backend.dirs.downloads, name);
    await waitFor("the received file", async () => {
      const t = await backend.json("GET", "/files/last-transfer");
      return t?.status === "delivered" && t.file_name === name;
    });
    assert.equal(sha256(await readFile(landed)), run.fileHash, `${name} arrived changed`);
    await unlink(landed);
    ++run.files.toPc;

    const sent = await backend.json("POST", "/files/send", {
      device_id: phoneId,
      file_path: source,
    });
    assert.equal(sent.status, "pending");
    await phone.expect(new RegExp(`^event received-file payload.bin ${FILE_BYTES}$`), 60000);
    const t = await waitFor(
      "the sent file's end",
      async () => {
        const last = await backend.json("GET", "/files/last-transfer");
        return last?.status !== "pending" ? last : null;
      },
      30000,
    );
    assert.equal(t.status, "delivered", JSON.stringify(t));
    ++run.files.toPhone;
  }
}

// One client's polls at LOAD_FACTOR times the page's rate until `until` passes.
async function poll(client, until) {
  const loops = PAGE_POLLS.map(async ([route, every]) => {
    const period = every / LOAD_FACTOR;
    // Spread the clients' first requests over one period.
    await sleep(Math.random() * period);
    const pending = [];
    while (Date.now() < until) {
      const sent = Date.now();
      // Like the page's fixed polls: the next request does not wait for this answer.
      pending.push(
        client.get(route).then(
          (answer) => {
            ++run.requests;
            const wrong = checkAnswer(route, answer);
            if (wrong) run.failures.push(wrong);
          },
          (error) => run.failures.push(`${route}: ${error.message}`),
        ),
      );
      if (pending.length > 64) await Promise.all(pending.splice(0));
      await sleep(Math.max(0, period - (Date.now() - sent)));
    }
    await Promise.all(pending);
  });
  await Promise.all(loops);
}

steps(
  [
    [
      "the phone streams its screen to a viewer",
      async () => {
        const pid = backend.child.pid;
        // Settled idle state: the phone's link and the event stream are all that is open.
        await sleep(1000);
        fdsIdle = descriptors(pid);

        assert.equal(
          (await backend.request("POST", `/screen/devices/${phone.id}/start`)).status,
          200,
        );
        await phone.expect(/^event packet kdeconnect\.halcyra\.screen\.request /);
        phone.run(`screen-share ${path.join(dir, "clip.h264")} fps=30 loop`);
        await phone.expect(/^event screen-streaming/);
        await waitFor(
          "streaming",
          async () => (await backend.json("GET", "/screen/state")).streaming,
        );
      },
    ],
    [
      "ten times the page's polling, the stream and transfers at once: every answer as expected",
      async () => {
        const pid = backend.child.pid;
        const viewer = new WebSocket(
          `ws://127.0.0.1:${backend.port}/screen/ws-stream`,
          [backend.token],
          {
            origin: PAGE_ORIGIN,
          },
        );
        viewer.on("message", (data, isBinary) => {
          if (isBinary) run.pictures.push(Date.now());
        });
        await new Promise((resolve, reject) => {
          viewer.once("open", resolve);
          viewer.once("error", reject);
        });
        const clients = Array.from({ length: CLIENTS }, () => makeClient(backend));
        loadStart = Date.now();
        const until = loadStart + WARM_UP_MS + LOAD_MS;
        const sampler = setInterval(
          () => run.rss.push({ at: Date.now() - loadStart, mib: rssMiB(pid) }),
          1000,
        );
        try {
          await Promise.all([...clients.map((c) => poll(c, until)), transfers(until)]);
        } finally {
          clearInterval(sampler);
          viewer.close();
          for (const c of clients) c.agent.destroy();
        }
        const seconds = (Date.now() - loadStart) / 1000;
        console.log(
          `${run.requests} requests in ${seconds.toFixed(0)} s (${(run.requests / seconds).toFixed(0)}/s), ` +
            `${run.pictures.length} pictures to the viewer, ` +
            `${run.files.toPc} files to the PC and ${run.files.toPhone} to the phone`,
        );
        assert.deepEqual(run.failures.slice(0, 20), []);
        const expected =
          CLIENTS * PAGE_POLLS.reduce((n, [, every]) => n + (LOAD_FACTOR * 1000) / every, 0);
        // A loaded machine may fall behind the schedule, never to a trickle.
        assert.ok(run.requests / seconds > expected / 4, `only ${run.requests} requests`);
        assert.ok(run.files.toPc >= 1 && run.files.toPhone >= 1, "a file both ways");
      },
    ],
    [
      "the viewer got pictures all through the run",
      async () => {
        // The clip plays at 30 pictures a second; a loaded machine may drop some for a slow
        // viewer, never stall the stream.
        const seconds = (WARM_UP_MS + LOAD_MS) / 1000;
        assert.ok(run.pictures.length > seconds * 5, `${run.pictures.length} pictures`);
        let gap = 0;
        for (let i = 1; i < run.pictures.length; ++i)
          gap = Math.max(gap, run.pictures[i] - run.pictures[i - 1]);
        assert.ok(gap < 10000, `the viewer waited ${gap} ms for a picture`);
        const last = run.pictures.at(-1) - loadStart;
        assert.ok(last > WARM_UP_MS + LOAD_MS - 10000, `the last picture came at ${last} ms`);
      },
    ],
    [
      "no descriptor or socket is left once the load is gone",
      async () => {
        const pid = backend.child.pid;
        phone.run("screen-end");
        await phone.expect(/^event screen-(ended|failed)/);
        let now;
        await waitFor(
          "the backend's descriptors back at their idle count",
          () => {
            now = descriptors(pid);
            return total(now) <= total(fdsIdle) + FD_SLACK;
          },
          30000,
          250,
        ).catch((error) => {
          throw new Error(
            `${error.message}: idle ${JSON.stringify(fdsIdle)}, now ${JSON.stringify(now)}`,
          );
        });
        assert.ok(
          (now.socket ?? 0) <= (fdsIdle.socket ?? 0) + FD_SLACK,
          `sockets: idle ${JSON.stringify(fdsIdle)}, now ${JSON.stringify(now)}`,
        );
      },
    ],
    [
      "the backend's memory is flat: the second half of the run no higher than the first",
      async () => {
        // After the warm-up (allocator pools, the relay's buffers, TLS sessions filled), the run
        // is cut in halves. A leak grows the second half's median by the same amount again as
        // the first's; ASan's allocator caches and the small quarantine wobble by a few MiB.
        const loaded = run.rss.filter((s) => s.at >= WARM_UP_MS);
        const half = Math.floor(loaded.length / 2);
        const first = median(loaded.slice(0, half).map((s) => s.mib));
        const second = median(loaded.slice(half).map((s) => s.mib));
        const warm = run.rss.filter((s) => s.at < WARM_UP_MS).at(-1)?.mib;
        console.log(
          `backend RSS: ${warm?.toFixed(1)} MiB after the warm-up, medians ${first.toFixed(1)} ` +
            `and ${second.toFixed(1)} MiB in the halves, ${run.rss.at(-1).mib.toFixed(1)} MiB at the end`,
        );
        assert.ok(loaded.length >= 20, `${loaded.length} memory readings`);
        assert.ok(
          second - first < RSS_SLACK_MIB,
          `backend memory grew from ${first.toFixed(1)} to ${second.toFixed(1)} MiB`,
        );
      },
    ],
    [
      "the backend stops cleanly (no leak report)",
      async () => {
        await phone.remove();
        phone = null;
        events.close();
        events = null;
        await backend.stop();
      },
    ],
  ],
  { report, timeout: WARM_UP_MS + LOAD_MS + 120000 },
);
