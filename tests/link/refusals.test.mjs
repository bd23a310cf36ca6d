// Peers that break the rules are refused one by one, without a crash, while a
// paired phone stays linked and reachable the whole time.

import assert from "node:assert/strict";
import { once } from "node:events";
import { connect } from "node:net";
import { afterAll, beforeAll, test } from "vitest";

import { Backend } from "../harness/backend.mjs";
import { Phone, pairPhone } from "../harness/phone.mjs";
import { sleep } from "../harness/util.mjs";

let backend;
let events;
let anchor;
let linkPort;

beforeAll(async () => {
  backend = await Backend.start();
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
});

// The paired phone still rings and no pairing request slipped through.
async function othersUnaffected() {
  assert.ok(backend.alive(), "backend still running");
  await backend.json("POST", `/devices/${anchor.id}/ring`);
  await anchor.expect(/^event ring$/);
  assert.equal(events.frames.filter((f) => f.type === "pairing_request").length, 0);
}

// A raw TCP peer: resolves with how long the backend took to hang up.
async function rawPeer(lines) {
  const socket = connect({ host: "127.0.0.1", port: linkPort });
  await once(socket, "connect");
  const started = Date.now();
  for (const line of lines) socket.write(line);
  socket.on("data", () => {});
  // A reset is as good a hang-up as a close.
  socket.on("error", () => {});
  await new Promise((resolve) => socket.once("close", resolve));
  return Date.now() - started;
}

function identityLine(overrides = {}) {
  return (
    JSON.stringify({
      id: Date.now(),
      type: "kdeconnect.identity",
      body: {
        deviceId: "0123456789abcdef0123456789abcdef",
        deviceName: "Raw",
        deviceType: "phone",
        protocolVersion: 8,
        incomingCapabilities: [],
        outgoingCapabilities: [],
        ...overrides,
      },
    }) + "\n"
  );
}

const OTHER_ID = "fedcba9876543210fedcba9876543210";

const phoneCases = [
  {
    name: "another certificate for a paired id",
    args: () => ["--device-id", anchor.id],
    script: () => [`connect 127.0.0.1 ${linkPort}`],
    expect: /^event (error connect|disconnected)/,
  },
  {
    name: "a paired phone coming back with an older protocol version",
    // The anchor's own id and certificate, speaking protocol 7.
    state: () => anchor.stateDir,
    args: () => ["--protocol-version", "7"],
    script: () => [`connect 127.0.0.1 ${linkPort}`],
    expect: /^event (error connect|disconnected)/,
  },
  {
    name: "an identity whose id disagrees with the certificate",
    args: () => ["--claim-id", OTHER_ID],
    script: () => [`connect 127.0.0.1 ${linkPort}`],
    expect: /^event error connect/,
  },
  {
    name: "an identity packet naming another device on a live link",
    args: () => [],
    script: () => [
      `connect 127.0.0.1 ${linkPort}`,
      `send kdeconnect.identity {"deviceId":"${OTHER_ID}","deviceName":"x","deviceType":"phone","protocolVersion":8}`,
    ],
    expect: /^event disconnected /,
  },
  {
    name: "an invalid device id",
    args: () => ["--claim-id", "short-id"],
    script: () => [`connect 127.0.0.1 ${linkPort}`],
    expect: /^event error connect/,
  },
  {
    name: "a device name with nothing usable",
    args: () => ["--name", "()[]<>"],
    script: () => [`connect 127.0.0.1 ${linkPort}`],
    expect: /^event error connect/,
  },
  {
    name: "an identity over 8 KiB",
    args: () => ["--identity-padding", "9000"],
    script: () => [`connect 127.0.0.1 ${linkPort}`],
    expect: /^event error connect/,
  },
  {
    name: "a protocol 8 pair request without timestamp",
    args: () => [],
    script: () => [
      `connect 127.0.0.1 ${linkPort}`,
      "pair timestamp=none",
      "sleep 800",
      "echo done",
    ],
    expect: /^echo done/,
  },
  {
    name: "a pair request two hours off",
    args: () => [],
    script: () => [`connect 127.0.0.1 ${linkPort}`, "pair timestamp-offset=7200"],
    expect: /^event pair-refused /,
  },
  {
    name: "garbage and truncated JSON",
    args: () => [],
    script: () => [
      `connect 127.0.0.1 ${linkPort}`,
      "raw \u0001\u0002garbage{{{",
      'raw {"type":"kdeconnect.pair","body":{"pair":tr',
      'raw {"type":"kdeconnect.battery","body":"not an object"}',
      'send kdeconnect.battery {"currentCharge":50}',
    ],
    // Unpaired, so the one well-formed packet is answered "not paired".
    expect: /^event not-paired /,
  },
];

for (const c of phoneCases) {
  test(`refuses ${c.name}`, async () => {
    const shared = c.state?.();
    const phone = await Phone.start(c.args(), shared ?? null);
    try {
      for (const line of c.script()) phone.run(line);
      await phone.expect(c.expect, 10000);
      await othersUnaffected();
    } finally {
      if (shared) await phone.stop();
      else await phone.remove();
    }
  });
}

const rawCases = [
  { name: "a peer that connects and never speaks", lines: [] },
  { name: "a peer that sends its identity and never speaks TLS", lines: [identityLine()] },
  { name: "a line of garbage instead of an identity", lines: ["\u0000\u00ff garbage\n"] },
  { name: "an identity over 8 KiB without a newline", lines: ["x".repeat(9000)] },
];

for (const c of rawCases) {
  test(`hangs up on ${c.name}`, async () => {
    const took = await rawPeer(c.lines);
    assert.ok(took < 5000, `closed after ${took} ms`);
    await othersUnaffected();
  });
}

test("the pinned phone is still listed as connected", async () => {
  await sleep(100);
  const devices = await backend.json("GET", "/pairing/devices");
  const entry = devices.find((d) => d.id === anchor.id);
  assert.equal(entry?.connected, true);
  assert.equal(devices.length, 1);
});
