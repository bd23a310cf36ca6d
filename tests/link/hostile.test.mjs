// Hostile and careless peers on the phone link, over real TLS against the real backend: idle
// strangers holding every unpaired place, integers too large for 64 bits, deep nesting, and a
// first packet after pairing larger than a stranger may send; video streams gone bad (camera
// streams announced over and over, a screen stream of tiny garbage units, a screen share nobody
// asked for); strangers on the port a file is offered on. After each case the backend still
// answers the page and a paired phone stays reachable.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { once } from "node:events";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { readFile, rm, writeFile } from "node:fs/promises";
import { connect } from "node:net";
import path from "node:path";
import { connect as tlsConnect } from "node:tls";
import { afterAll, beforeAll, test } from "vitest";

import { Backend } from "../harness/backend.mjs";
import { PAGE_ORIGIN } from "../harness/events.mjs";
import { Phone, pairPhone } from "../harness/phone.mjs";
import { RawLink, makeCredentials } from "../harness/raw_link.mjs";
import { makeTempDir, sleep, uiRequire, waitFor } from "../harness/util.mjs";
import { makeClip } from "../browser/h264_clip.mjs";
import { adbStandIn } from "../screen/adb_fixture.mjs";

const { WebSocket } = uiRequire("ws");

const MAX_UNPAIRED_LINKS = 42;
// What an unpaired link is given to ask for pairing, and slack for a loaded machine.
const ASK_DEADLINE_MS = 30000;
const SLACK_MS = 15000;
const OVER_INT64 = "9999999999999999999";

let backend;
let events;
let anchor;
let linkPort;
let dir;
let adb;

beforeAll(async () => {
  dir = await makeTempDir("halcyra-hostile-");
  const clip = await makeClip({ width: 320, height: 240, frames: 30 });
  await writeFile(path.join(dir, "clip.h264"), clip);
  // A phone over adb the user can watch, and a file standing in for the virtual camera.
  adb = await adbStandIn({ clip, width: 320, height: 240 });
  backend = await Backend.start({
    env: { ...adb.env, HALCYRA_WEBCAM_OUTPUT: path.join(dir, "webcam.i420") },
  });
  events = await backend.events();
  anchor = await Phone.start(["--name", "Anchor"]);
  ({
    payload: { tcp_port: linkPort },
  } = await pairPhone(backend, events, anchor));
});

afterAll(async () => {
  events?.close();
  await anchor?.remove();
  await backend?.stop();
  await backend?.removeDirs();
  await adb?.remove();
  if (dir) await rm(dir, { recursive: true, force: true });
});

async function deviceEntry(id) {
  const devices = await backend.json("GET", "/pairing/devices");
  return devices.find((d) => d.id === id) ?? null;
}

// The page still gets its answers and the paired phone still rings.
async function backendStillServes() {
  assert.ok(backend.alive(), "backend still running");
  assert.equal((await backend.request("GET", "/pairing/devices")).status, 200);
  await backend.json("POST", `/devices/${anchor.id}/ring`);
  await anchor.expect(/^event ring$/);
}

function nested(depth) {
  return "[".repeat(depth) + "]".repeat(depth);
}

// Each case: what a paired phone sends, and what the backend must have made of it. "fresh" cases
// pair a new phone first and send at once, the moment the pairing is done.
const pairedCases = [
  {
    name: "a notification time above INT64_MAX",
    script: () => [
      `send kdeconnect.notification {"id":"big-time","appName":"A","title":"T","text":"x","time":"${OVER_INT64}"}`,
    ],
    check: async () => {
      const list = await waitFor("the notification", async () => {
        const l = await backend.json("GET", "/notifications");
        return l.some((n) => n.notification_id.endsWith(":big-time")) ? l : null;
      });
      const entry = list.find((n) => n.notification_id.endsWith(":big-time"));
      // Not a wrapped number: the time it arrived stands in.
      assert.ok(Math.abs(Date.parse(entry.posted_at) - Date.now()) < 3600_000, entry.posted_at);
    },
  },
  {
    name: "a text message date above INT64_MAX",
    script: () => [
      `send kdeconnect.sms.messages {"messages":[{"_id":"${OVER_INT64}","thread_id":"${OVER_INT64}","addresses":[{"address":"+15550199"}],"body":"hi","date":"${OVER_INT64}","type":"1","read":"0"}]}`,
    ],
    check: async () => {
      const convo = await waitFor("the conversation", async () => {
        const l = await backend.json("GET", "/sms/conversations");
        return l.find((c) => c.address === "+15550199") ?? null;
      });
      assert.ok(Math.abs(Date.parse(convo.date) - Date.now()) < 3600_000, convo.date);
    },
  },
  {
    name: "a media volume and a clipboard timestamp above INT64_MAX",
    script: () => [
      `send kdeconnect.mpris {"player":"Big","isPlaying":"true","title":"t","volume":"${OVER_INT64}"}`,
      `send kdeconnect.clipboard.connect {"content":"old clip","timestamp":"${OVER_INT64}"}`,
    ],
    check: async () => {
      const player = await waitFor("the player", async () => {
        const s = await backend.json("GET", "/media/state");
        return s.remote[anchor.id]?.app_name === "Big" ? s.remote[anchor.id] : null;
      });
      assert.equal(player.volume, 1);
      assert.equal(await backend.json("GET", "/clipboard/last-sync"), null);
    },
  },
  {
    name: "a packet nested 5000 levels deep",
    script: () => [
      `raw {"id":1,"type":"kdeconnect.clipboard","body":{"content":"deep","x":${nested(5000)}}}`,
      "battery 41",
    ],
    check: async () => {
      // Refused at parse time, so its clip is not taken; the link carries on with the next packet.
      await waitFor(
        "the next packet",
        async () => (await deviceEntry(anchor.id))?.battery_level === 41,
      );
      assert.equal(await backend.json("GET", "/clipboard/last-sync"), null);
      assert.equal((await deviceEntry(anchor.id))?.connected, true);
    },
  },
  {
    name: "a first packet after pairing of 40 KiB",
    fresh: true,
    script: () => [
      `send kdeconnect.notification {"id":"long","appName":"Mail","title":"Long","text":"${"x".repeat(40 * 1024)}"}`,
    ],
    check: async (phone) => {
      const list = await waitFor("the long notification", async () => {
        const l = await backend.json("GET", "/notifications");
        return l.some((n) => n.notification_id === `${phone.id}:long`) ? l : null;
      });
      // It arrived whole over the link; what is kept of it is what a notification shows.
      const { text } = list.find((n) => n.notification_id === `${phone.id}:long`);
      assert.equal(text, `${"x".repeat(4096)}\u2026`);
      assert.equal((await deviceEntry(phone.id))?.connected, true);
    },
  },
];

for (const c of pairedCases) {
  test(`a paired phone sending ${c.name}`, async () => {
    const phone = c.fresh ? await Phone.start(["--name", "Fresh"]) : anchor;
    try {
      if (c.fresh) await pairPhone(backend, events, phone);
      for (const line of c.script()) phone.run(line);
      await c.check(phone);
      await backendStillServes();
    } finally {
      if (c.fresh) await phone.remove();
    }
  });
}

// ---- Video streams of a phone gone bad.

// The backend's children named halcyra-webcam-output (the name cut to 15 characters, as the
// kernel keeps it), running or not yet reaped.
function webcamDecoders() {
  const pid = backend.child.proc.pid;
  let count = 0;
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue; // gone meanwhile
    }
    const name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
    const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    if (parent === pid && name === "halcyra-webcam-") count += 1;
  }
  return count;
}

const screenState = () => backend.json("GET", "/screen/state");

test("a paired phone announcing camera streams over and over runs one decoder", async () => {
  const output = path.join(dir, "webcam.i420");
  anchor.run(`camera-clip ${path.join(dir, "clip.h264")} fps=30`);
  await backend.json("POST", `/webcam/devices/${anchor.id}/start`, { resolution: "720p" });
  await anchor.expect(/^event camera-streaming/);
  await waitFor(
    "the webcam live",
    async () => (await backend.json("GET", "/webcam/state")).streaming,
    20000,
  );
  // Eight more streams at once, every one of them kept playing by the phone.
  anchor.run("camera-flood 8");
  await anchor.expect(/^event camera-flooded 8/);
  // Each announcement replaced the stream before it: all but the newest are closed.
  for (let i = 0; i < 8; ++i) await anchor.expect(/^event camera-(ended|failed)/, 30000);
  await waitFor("one decoder, the others reaped", () => webcamDecoders() === 1, 15000);
  // The newest stream is the one written.
  const written = statSync(output).size;
  await waitFor("pictures of the newest stream", () => statSync(output).size > written, 15000);
  assert.equal((await backend.json("GET", "/webcam/state")).streaming, true);
  assert.equal(webcamDecoders(), 1);
  await backend.json("POST", "/webcam/stop");
  await waitFor("no decoder", () => webcamDecoders() === 0, 15000);
  await backendStillServes();
});

test("a paired phone announcing a screen share nobody asked for does not take the viewer", async () => {
  await backend.json("POST", "/screen/devices/adb:standin-1/start");
  await waitFor("the adb phone streaming", async () => (await screenState()).streaming, 20000);
  anchor.run(`screen-share ${path.join(dir, "clip.h264")} fps=30 loop`);
  await anchor.expect(/^event screen-streaming/);
  // Refused unread, and the phone is told so.
  await anchor.expect(/^event packet kdeconnect\.halcyra\.screen\.request \{"stop":true\}/);
  const { streaming, device_id, error } = await screenState();
  assert.deepEqual(
    { streaming, device_id, error },
    {
      streaming: true,
      device_id: "adb:standin-1",
      error: null,
    },
  );
  await backend.json("POST", "/screen/stop");
  anchor.run("screen-end");
  await anchor.expect(/^event screen-(ended|failed)/, 30000);
  await backendStillServes();
});

test("a screen stream of tiny garbage units reaches a viewer as a bounded number of messages", async () => {
  // A valid sequence and picture parameter set (1280x720), then 4 MiB of six-byte units that
  // read as key frames: each alone a picture.
  const params = Buffer.from(
    "000000016742c01fd9005005bb0110000003001000000303c0f1832480" + "0000000168ce3c80",
    "hex",
  );
  const unit = Buffer.from("000001658884", "hex");
  const garbage = path.join(dir, "garbage.h264");
  await writeFile(garbage, Buffer.concat([params, Buffer.alloc(4 << 20).fill(unit)]));
  await backend.json("POST", `/screen/devices/${anchor.id}/start`);
  await anchor.expect(/^event packet kdeconnect\.halcyra\.screen\.request \{"start":true\}/);

  const socket = new WebSocket(`ws://127.0.0.1:${backend.port}/screen/ws-stream`, [backend.token], {
    origin: PAGE_ORIGIN,
  });
  let messages = 0;
  socket.on("message", () => {
    messages += 1;
  });
  await new Promise((resolve, reject) => {
    socket.once("open", resolve);
    socket.once("error", reject);
  });
  try {
    anchor.run(`screen-share ${garbage} raw`);
    await anchor.expect(/^event screen-streaming/);
    // The page asks all along; every request is answered.
    let over = false;
    const ended = anchor.expect(/^event screen-(ended|failed)/, 60000).finally(() => {
      over = true;
    });
    let answered = 0;
    while (!over) {
      assert.equal((await backend.request("GET", "/pairing/devices")).status, 200);
      answered += 1;
    }
    await ended;
    assert.ok(answered > 0);
    const state = await waitFor(
      "the stream's end",
      async () => {
        const s = await screenState();
        return s.error ? s : null;
      },
      15000,
    );
    assert.equal(
      state.error,
      "The screen stream was ended: it sent more than 240 pictures a second.",
    );
    await sleep(500);
    // Two seconds' worth of pictures at most (and the size), not one message per unit.
    assert.ok(messages <= 1000, `the viewer got ${messages} messages`);
  } finally {
    socket.close();
  }
  await backendStillServes();
});

// Each case: what a stranger (linked, never paired) sends, and the answers it must get.
const strangerCases = [
  {
    name: "a packet nested 3000 levels deep",
    lines: [`{"id":1,"type":"kdeconnect.ping","body":{"x":${nested(3000)}}}`],
    // Dropped at parse time: only the ping that follows is answered, "not paired".
    answers: [{ pair: false }],
  },
  {
    name: "a pair request stamped INT64_MIN",
    lines: [
      '{"id":1,"type":"kdeconnect.pair","body":{"pair":true,"timestamp":"-9223372036854775808"}}',
    ],
    answers: [{ pair: false }, { pair: false }],
  },
  {
    name: "a pair request stamped above INT64_MAX",
    lines: [`{"id":1,"type":"kdeconnect.pair","body":{"pair":true,"timestamp":"${OVER_INT64}"}}`],
    // No timestamp it can read: no request at all, and nothing reaches the page.
    answers: [{ pair: false }],
  },
];

for (const c of strangerCases) {
  test(`a stranger sending ${c.name}`, async () => {
    const stranger = await RawLink.open(linkPort, await makeCredentials());
    try {
      for (const line of c.lines) stranger.sendRaw(line);
      stranger.send("kdeconnect.ping");
      await waitFor("the answers", () => stranger.packets.length >= c.answers.length);
      await sleep(300);
      assert.deepEqual(
        stranger.packets.map((p) => p.body),
        c.answers,
      );
      assert.equal(events.frames.filter((f) => f.type === "pairing_request").length, 0);
      await backendStillServes();
    } finally {
      stranger.close();
    }
  });
}

test(
  `${MAX_UNPAIRED_LINKS} idle strangers lock out neither a paired phone nor, for long, a new pairing`,
  {
    timeout: 200000,
  },
  async () => {
    anchor.run("disconnect");
    await waitFor(
      "the anchor offline",
      async () => (await deviceEntry(anchor.id))?.connected === false,
    );

    const credentials = [];
    while (credentials.length <= MAX_UNPAIRED_LINKS) {
      credentials.push(...(await Promise.all(Array.from({ length: 6 }, makeCredentials))));
    }
    const strangers = [];
    try {
      for (const c of credentials.slice(0, MAX_UNPAIRED_LINKS)) {
        strangers.push(await RawLink.open(linkPort, c));
      }
      const started = Date.now();
      // One more stranger finds no place...
      let extra = null;
      try {
        extra = await RawLink.open(linkPort, credentials[MAX_UNPAIRED_LINKS]);
      } catch {
        // hung up during the set-up: refused as well
      }
      if (extra) assert.ok(await extra.closedWithin(5000), "the 43rd stranger was let in");

      // ...but the paired phone comes back at once, on its pinned certificate.
      anchor.run(`connect 127.0.0.1 ${linkPort}`);
      await anchor.expect(/^event paired /);
      await waitFor("the anchor online", async () => (await deviceEntry(anchor.id))?.connected);
      await backendStillServes();

      // The strangers never ask to pair: their places are given back when their time is up.
      for (const s of strangers) {
        const left = ASK_DEADLINE_MS + SLACK_MS - (Date.now() - started);
        assert.ok(await s.closedWithin(Math.max(left, 1000)), "an idle stranger was kept");
      }
      const fresh = await Phone.start(["--name", "Newcomer"]);
      try {
        await pairPhone(backend, events, fresh);
        assert.equal((await deviceEntry(fresh.id))?.connected, true);
      } finally {
        await fresh.remove();
      }
      await backendStillServes();
    } finally {
      for (const s of strangers) s.close();
    }
  },
);

// ---- Strangers on the port a file to the phone is offered on: anyone may connect to it.

// One that connects and says nothing, and one whose certificate is not the phone's; resolves
// once the second has been turned away.
async function strangersAt(port, credentials) {
  const silent = connect({ host: "127.0.0.1", port });
  silent.on("error", () => {});
  await once(silent, "connect");
  const wrong = tlsConnect({
    host: "127.0.0.1",
    port,
    key: credentials.key,
    cert: credentials.cert,
    rejectUnauthorized: false,
  });
  wrong.on("error", () => {});
  const refused = await Promise.race([
    once(wrong, "close").then(() => true),
    sleep(10000).then(() => false),
  ]);
  wrong.destroy();
  assert.ok(refused, "the stranger with another certificate was not turned away");
  return silent;
}

async function sendAndWaitForOffer(owner, phone, file) {
  await owner.json("POST", "/files/send", { device_id: phone.id, file_path: file });
  const offered = await phone.expect(/^event share-offered gift\.bin /);
  return Number(offered.split(" ")[4]);
}

async function lastTransferEnded(owner) {
  return waitFor(
    "the end of the transfer",
    async () => {
      const t = await owner.json("GET", "/files/last-transfer");
      return t && t.status !== "pending" ? t : null;
    },
    30000,
  );
}

test("strangers on a file's payload port do not keep it from the phone", async () => {
  const dir = await makeTempDir("halcyra-offer-");
  const silents = [];
  try {
    const file = path.join(dir, "gift.bin");
    const data = randomBytes(300000);
    await writeFile(file, data);
    const credentials = await makeCredentials();

    anchor.run("receive hold");
    const port = await sendAndWaitForOffer(backend, anchor, file);
    silents.push(await strangersAt(port, credentials));
    anchor.run("receive release");
    await anchor.expect(/^event received-file gift\.bin 300000$/);
    const delivered = await lastTransferEnded(backend);
    assert.equal(delivered.status, "delivered", JSON.stringify(delivered));
    assert.ok(data.equals(await readFile(path.join(anchor.stateDir, "received", "gift.bin"))));
    await backendStillServes();

    // Where the phone never comes, the reason tells of those turned away, not only the phone.
    const short = await Backend.start({ env: { HALCYRA_PAYLOAD_WAIT_MS: "2000" } });
    const shortEvents = await short.events();
    const phone = await Phone.start(["--name", "Never"]);
    try {
      await pairPhone(short, shortEvents, phone);
      phone.run("receive never");
      silents.push(await strangersAt(await sendAndWaitForOffer(short, phone, file), credentials));
      const failed = await lastTransferEnded(short);
      assert.equal(failed.status, "failed");
      assert.match(
        failed.error,
        /^the phone did not fetch it within 2 s; 2 other connections to its port were refused \(the peer's certificate is not the device's pinned one\)$/,
      );
    } finally {
      shortEvents.close();
      await phone.remove();
      await short.stop();
      await short.removeDirs();
    }
  } finally {
    for (const s of silents) s.destroy();
    await rm(dir, { recursive: true, force: true });
  }
});
