// The backend under attack from the network and from a paired phone: its resident memory (alone,
// and with its children, e.g. camera decoders) and how fast authenticated page requests
// (GET /pairing/devices, GET /notifications, each polled every 50 ms) are answered. Each attack
// runs on a backend of its own, freshly started with the phone paired, so that what one attack
// leaves behind (stored notifications, decoders, a grown heap) is not counted against the next;
// on that same backend the same figures are first taken for `--reference-seconds` with the phone
// paired and quiet, the reference the attack's figures are compared with.
//
//   node bench/backend/attacks_bench.mjs --backend <halcyra-backend> --phone <halcyra-phone>
//        [--attacks payload,webcam,notifications,lines,screen] [--reference-seconds 6]
//        [--attack-seconds 12] [--json FILE]
//
// The attacks:
//   payload        a stranger (from 127.0.0.2) knocks on the payload port every 10 ms and keeps
//                  the TCP connection it gets silent (no TLS), reconnecting when it is closed;
//                  meanwhile the page sends an 8 MiB file to the phone, which fetches it 300 ms
//                  after the offer (a phone on Wi-Fi answers later than a stranger that knocks
//                  all the time, so the stranger is first, every run) and waits up to 15 s.
//                  Whether the file reached the phone is reported.
//   webcam         the page asks for the webcam (its request renewed every second), and the
//                  phone announces camera streams, 8 a second, 48 at most; every second stream
//                  is two garbage 4 MiB key frames, the others stay silent.
//   notifications  the phone posts 24 notifications of 4 MiB of text each, as fast as the link
//                  takes them, and they stay posted.
//   lines          the phone sends 32 MiB of empty lines, then three packets each holding four
//                  million zeros in one list (8 MiB of JSON).
//   screen         a viewer watches the screen stream while the phone shares its screen as up to
//                  64 MiB of 5-byte NAL units (key-frame slice headers and nothing else).
//
// The page requests are made and memory is sampled from a worker thread (attack_monitor.mjs), so
// the attacks' own work in this process does not delay them. The tree's memory is the sum of the
// resident memory of the backend and every process below it. Everything stays on loopback. Use
// an optimised build; a sanitizer build's figures mean little.

import { once } from "node:events";
import { writeFile } from "node:fs/promises";
import { connect } from "node:net";
import path from "node:path";
import { createServer as createTlsServer, connect as tlsConnect } from "node:tls";

import { figures, highWaterMiB, startMonitor } from "./attack_monitor.mjs";

const MiB = 1024 * 1024;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What `promise` gives, or `late` when it takes longer than `ms`: no step of an attack waits on
// a backend that has stopped answering.
async function within(ms, promise, late = undefined) {
  let timer;
  const timeout = new Promise((resolve) => (timer = setTimeout(() => resolve(late), ms)));
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// A page request for the attack's own use, answered within 5 s or reported as not answered.
function ask(backend, method, route, body) {
  const failed = (why) => ({ status: "no answer", body: null, why });
  return within(
    5000,
    backend.request(method, route, body).catch((error) => failed(error.message)),
    failed("not answered within 5 s"),
  );
}

// --- the phone's side -------------------------------------------------------------------------

// The phone's link spoken by hand, paired through the page's flow.
async function pairedLink(backend, RawLink, credentials) {
  const events = await backend.events();
  try {
    const port = (await backend.json("GET", "/pairing/qr-payload")).tcp_port;
    const link = await RawLink.open(port, credentials, "Bench Phone");
    link.send("kdeconnect.pair", { pair: true, timestamp: Math.floor(Date.now() / 1000) });
    const request = await events.next("pairing_request");
    await backend.json("POST", "/pairing/approve", { confirmation_id: request.confirmation_id });
    for (let i = 0; i < 100; ++i) {
      if (link.packets.some((p) => p.type === "kdeconnect.pair" && p.body.pair === true)) {
        return link;
      }
      await sleep(50);
    }
    link.close();
    throw new Error("the backend did not confirm the pairing");
  } finally {
    events.close();
  }
}

// A packet with a payload the receiver fetches from `port` (a stream: payloadSize -1).
function sendWithPayload(link, type, body, port) {
  link.sendRaw(
    JSON.stringify({
      id: Date.now(),
      type,
      body,
      payloadSize: -1,
      payloadTransferInfo: { port },
    }),
  );
}

// Resolves once `data` is handed to the kernel (or the socket is gone).
function write(socket, data) {
  return new Promise((resolve) => {
    if (socket.destroyed) return resolve(false);
    socket.write(data, (error) => resolve(!error));
  });
}

// The phone's payload server for streams it announces: the backend connects as the TLS client
// and must find the phone's own certificate. `serve(socket, index)` feeds each connection.
async function streamServer(credentials, serve) {
  const sockets = new Set();
  let accepted = 0;
  const server = createTlsServer(
    { key: credentials.key, cert: credentials.cert, requestCert: true, rejectUnauthorized: false },
    (socket) => {
      sockets.add(socket);
      socket.on("error", () => {});
      socket.on("close", () => sockets.delete(socket));
      serve(socket, accepted++);
    },
  );
  server.on("error", () => {});
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  return {
    port: server.address().port,
    accepted: () => accepted,
    close() {
      for (const s of sockets) s.destroy();
      server.close();
    },
  };
}

// --- the attacks ---------------------------------------------------------------------------------

// Knocks on `port` from 127.0.0.2 every `gapMs` until it is let in, keeps the connection silent,
// and knocks again once it is closed; at most `maxKnocks` times.
function stranger(port, gapMs = 10, maxKnocks = 5000) {
  const s = { knocks: 0, letIn: 0, closedByBackend: 0, stopped: false, socket: null };
  const knock = () => {
    if (s.stopped || s.knocks >= maxKnocks) return;
    ++s.knocks;
    let inside = false;
    const socket = connect({ host: "127.0.0.1", port, localAddress: "127.0.0.2" });
    s.socket = socket;
    socket.on("connect", () => {
      inside = true;
      ++s.letIn;
    });
    socket.on("error", () => {});
    socket.on("close", () => {
      if (inside && !s.stopped) ++s.closedByBackend;
      setTimeout(knock, gapMs);
    });
  };
  knock();
  return {
    stats: s,
    stop() {
      s.stopped = true;
      s.socket?.destroy();
    },
  };
}

// The phone fetching a payload as it does: TLS client with its own certificate. Resolves with
// what it got and, when it did not get it all, why.
function fetchAsPhone(port, credentials, size, patienceMs) {
  return new Promise((resolve) => {
    const started = Date.now();
    let tcp = false;
    let secure = false;
    let bytes = 0;
    let settled = false;
    const socket = tlsConnect({
      host: "127.0.0.1",
      port,
      key: credentials.key,
      cert: credentials.cert,
      rejectUnauthorized: false,
    });
    const done = (why) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.destroy();
      const ok = bytes === size && !why;
      resolve({ ok, bytes, seconds: (Date.now() - started) / 1000, why: ok ? null : why });
    };
    const timer = setTimeout(() => {
      const stage = !tcp
        ? "the TCP connection was not accepted"
        : !secure
          ? "the TCP connection was let in but the TLS handshake got no answer"
          : `only ${bytes} of ${size} bytes arrived`;
      done(`${stage} within ${patienceMs / 1000} s`);
    }, patienceMs);
    socket.on("connect", () => (tcp = true));
    socket.on("secureConnect", () => (secure = true));
    socket.on("data", (chunk) => (bytes += chunk.length));
    socket.on("error", (error) => done(`connection failed: ${error.message}`));
    socket.on("end", () => done(bytes === size ? null : `closed after ${bytes} of ${size} bytes`));
    socket.on("close", () =>
      done(bytes === size ? null : `closed after ${bytes} of ${size} bytes`),
    );
  });
}

const ATTACKS = {
  async payload({ backend, link, credentials, payloadPort, seconds }) {
    const end = Date.now() + Math.max(seconds, 16) * 1000;
    const size = 8 * MiB;
    const file = path.join(backend.dirs.root, "to-phone.bin");
    await writeFile(file, Buffer.alloc(size, 7));
    const knocker = stranger(payloadPort);
    // The stranger is knocking before anything is offered (the port is closed until then).
    await sleep(500);
    const offer = await ask(backend, "POST", "/files/send", {
      device_id: credentials.id,
      file_path: file,
    });
    let packet = null;
    for (let i = 0; i < 100 && !packet && offer.status === 200; ++i) {
      packet = link.packets.find((p) => p.type === "kdeconnect.share.request");
      if (!packet) await sleep(50);
    }
    let phone = { ok: false, bytes: 0, why: "the offer never reached the phone" };
    if (packet) {
      await sleep(300);
      phone = await fetchAsPhone(packet.payloadTransferInfo.port, credentials, size, 15000);
    }
    await sleep(Math.max(0, end - Date.now()));
    knocker.stop();
    const transfer = (await ask(backend, "GET", "/files/last-transfer")).body;
    return {
      delivered: phone.ok && transfer?.status === "delivered",
      phone,
      offer: offer.status === 200 ? { bytes: offer.body.total_bytes } : offer,
      offeredPort: packet?.payloadTransferInfo?.port ?? null,
      backendTransfer: { status: transfer?.status, error: transfer?.error ?? null },
      stranger: { ...knocker.stats, socket: undefined, stopped: undefined },
    };
  },

  async webcam({ backend, link, credentials, seconds }) {
    const end = Date.now() + seconds * 1000;
    const { randomBytes } = await import("node:crypto");
    // An IDR slice header, then noise: a key frame no decoder can make sense of.
    const garbage = Buffer.concat([Buffer.from([0, 0, 0, 1, 0x65, 0x88]), randomBytes(4 * MiB)]);
    let garbageBytes = 0;
    const server = await streamServer(credentials, async (socket, index) => {
      if (index % 2) return; // silent: it holds its decoder all the same
      for (let i = 0; i < 2; ++i) if (await write(socket, garbage)) garbageBytes += garbage.length;
    });
    let announced = 0;
    const starts = {};
    while (announced < 48 && Date.now() < end - 1000) {
      // The webcam request stands: renewed as the page would when it is asked again.
      const r = await ask(backend, "POST", `/webcam/devices/${credentials.id}/start`, {
        resolution: "720p",
      });
      starts[r.status] = (starts[r.status] ?? 0) + 1;
      for (let i = 0; i < 8; ++i, ++announced) {
        sendWithPayload(
          link,
          "kdeconnect.halcyra.webcam",
          { streaming: true, facing: "back" },
          server.port,
        );
      }
      await sleep(1000);
    }
    await sleep(Math.max(0, end - Date.now()));
    const state = (await ask(backend, "GET", "/webcam/state")).body;
    server.close();
    return {
      announced,
      fetchedByBackend: server.accepted(),
      garbageMiB: +(garbageBytes / MiB).toFixed(1),
      startAnswers: starts,
      webcamState: state,
    };
  },

  async notifications({ backend, link, seconds }) {
    const end = Date.now() + seconds * 1000;
    const text = "A".repeat(4 * MiB);
    let sent = 0;
    for (; sent < 24 && Date.now() < end; ++sent) {
      const body = {
        id: `0|bench.attack|${sent}`,
        appName: "Attack",
        title: `Attack ${sent}`,
        text,
        time: String(Date.now()),
        isClearable: true,
      };
      const line = JSON.stringify({ id: Date.now(), type: "kdeconnect.notification", body });
      // A backend that takes a line slower than the attack lasts ends the sending.
      if (!(await within(Math.max(0, end - Date.now()), write(link.tls, line + "\n"), false))) {
        break;
      }
    }
    await sleep(Math.max(0, end - Date.now()));
    return { sent, sentMiB: +((sent * text.length) / MiB).toFixed(1) };
  },

  // Lines a phone sends that are each cheap alone: empty ones by the million, and JSON of
  // nothing but tiny values.
  async lines({ link, seconds }) {
    const end = Date.now() + seconds * 1000;
    const blanks = "\n".repeat(8 * MiB);
    const values = `{"type":"kdeconnect.ping","body":{"v":[${"0,".repeat(4 * MiB)}0]}}\n`;
    let sentMiB = 0;
    for (const [chunk, times] of [
      [blanks, 4],
      [values, 3],
    ]) {
      for (let i = 0; i < times && Date.now() < end; ++i) {
        if (!(await within(Math.max(0, end - Date.now()), write(link.tls, chunk), false))) break;
        sentMiB += chunk.length / MiB;
      }
    }
    await sleep(Math.max(0, end - Date.now()));
    return { sentMiB: +sentMiB.toFixed(1) };
  },

  async screen({ backend, link, credentials, seconds }) {
    const end = Date.now() + seconds * 1000;
    const { uiRequire } = await import("../../tests/harness/util.mjs");
    const { PAGE_ORIGIN } = await import("../../tests/harness/events.mjs");
    const { WebSocket } = uiRequire("ws");
    const viewer = new WebSocket(
      `ws://127.0.0.1:${backend.port}/screen/ws-stream`,
      [backend.token],
      {
        origin: PAGE_ORIGIN,
      },
    );
    const seen = { messages: 0, bytes: 0 };
    viewer.on("error", () => {});
    viewer.on("message", (data) => {
      ++seen.messages;
      seen.bytes += data.length;
    });
    const viewerOpen = await within(
      5000,
      once(viewer, "open").then(
        () => true,
        () => false,
      ),
      false,
    );
    // A key-frame slice header with first_mb_in_slice 0 and nothing else: 5 bytes a unit.
    const unit = Buffer.from([0, 0, 1, 0x65, 0x88]);
    const chunk = Buffer.concat(Array(Math.floor(MiB / unit.length)).fill(unit));
    let written = 0;
    const server = await streamServer(credentials, async (socket) => {
      while (written < 64 * MiB && Date.now() < end) {
        if (!(await write(socket, chunk))) break;
        written += chunk.length;
      }
    });
    // Only a share the user asked for is taken, so the page asks first, as its Mirror does.
    const asked = await backend.request(
      "POST",
      `/screen/devices/${encodeURIComponent(credentials.id)}/start`,
    );
    sendWithPayload(link, "kdeconnect.halcyra.screen", { streaming: true }, server.port);
    await sleep(Math.max(0, end - Date.now()));
    server.close();
    viewer.terminate();
    return {
      viewerOpen,
      shareAsked: asked.status,
      writtenMiB: +(written / MiB).toFixed(1),
      viewerMessages: seen.messages,
      viewerMiB: +(seen.bytes / MiB).toFixed(1),
    };
  },
};

// --- the run -----------------------------------------------------------------------------------

async function main() {
  const options = {
    attacks: Object.keys(ATTACKS),
    referenceSeconds: 6,
    attackSeconds: 12,
  };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`missing value for ${key}`);
    if (key === "--backend") process.env.HALCYRA_BACKEND_BIN = path.resolve(value);
    else if (key === "--phone") process.env.HALCYRA_PHONE_BIN = path.resolve(value);
    else if (key === "--json") options.json = path.resolve(value);
    else if (key === "--attacks") options.attacks = value.split(",").filter(Boolean);
    else if (key === "--reference-seconds") options.referenceSeconds = Number(value);
    else if (key === "--attack-seconds") options.attackSeconds = Number(value);
    else throw new Error(`unknown option ${key}`);
  }
  for (const name of options.attacks) {
    if (!ATTACKS[name]) throw new Error(`unknown attack ${name}; known: ${Object.keys(ATTACKS)}`);
  }
  if (!(options.referenceSeconds > 0 && options.attackSeconds > 0)) {
    throw new Error("--reference-seconds and --attack-seconds must be positive");
  }

  const { Backend } = await import("../../tests/harness/backend.mjs");
  const { makeCredentials, RawLink } = await import("../../tests/harness/raw_link.mjs");
  const { freeTcpPort } = await import("../../tests/harness/ports.mjs");
  const credentials = await makeCredentials();

  const results = [];
  for (const name of options.attacks) {
    console.log(`${name}: reference ${options.referenceSeconds} s, then the attack ...`);
    const payloadPort = await freeTcpPort();
    const backend = await Backend.start({
      env: { HALCYRA_PAYLOAD_PORT: String(payloadPort), HALCYRA_WEBCAM_OUTPUT: "/dev/null" },
    });
    const result = { attack: name };
    let link = null;
    let watch = null;
    try {
      link = await pairedLink(backend, RawLink, credentials);
      await sleep(1000); // the first sync after pairing
      watch = await startMonitor(backend);
      watch.phase("reference");
      await sleep(options.referenceSeconds * 1000);
      watch.phase("attack");
      const started = Date.now();
      result.details = await ATTACKS[name]({
        backend,
        link,
        credentials,
        payloadPort,
        seconds: options.attackSeconds,
      });
      result.attackSeconds = (Date.now() - started) / 1000;
      const samples = await watch.stop();
      watch = null;
      result.reference = figures(samples, "reference");
      result.underAttack = figures(samples, "attack");
      result.backendAliveAfter = backend.alive();
      if (result.backendAliveAfter) result.backendHwmMiB = highWaterMiB(backend.child.pid);
    } finally {
      if (watch) await watch.stop().catch(() => {});
      link?.close();
      try {
        await backend.close();
        result.backendStop = "clean";
      } catch (error) {
        // The first line says how it ended, the last ones what it said before.
        const lines = error.message.split("\n");
        result.backendStop = [lines[0], ...lines.slice(1).slice(-3)]
          .map((l) => l.slice(0, 200))
          .join("\n");
      }
    }
    results.push(result);
    const r = result.reference;
    const a = result.underAttack;
    const show = (f) =>
      `requests median ${f.requests.medianMs} / p99 ${f.requests.p99Ms} / max ${f.requests.maxMs} ms ` +
      `(${f.requests.count}, ${f.requests.timeouts} timed out), RSS ${f.rssPeakMiB} MiB, ` +
      `tree ${f.treeRssPeakMiB} MiB (${f.childrenPeak} children, ${f.decodersPeak} decoders)`;
    console.log(`  reference: ${show(r)}`);
    console.log(`  attack:    ${show(a)}`);
    for (const [route, l] of Object.entries(a.perRoute)) {
      console.log(`    ${route}: median ${l.medianMs} / p99 ${l.p99Ms} / max ${l.maxMs} ms`);
    }
    console.log(`  ${JSON.stringify(result.details)}`);
    console.log(`  backend stopped: ${result.backendStop}`);
  }
  const output = { options, results };
  if (options.json) await writeFile(options.json, JSON.stringify(output, null, 2));
  console.log(JSON.stringify(output));
}

await main();
