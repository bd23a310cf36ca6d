// A simulated phone and the real backend over TLS on loopback: pairing through
// the page's flow, battery, ring, unpairing, and the trust surviving a restart.

import assert from "node:assert/strict";
import { test } from "vitest";

import { Backend } from "../harness/backend.mjs";
import { Phone, pairPhone } from "../harness/phone.mjs";
import { sleep, waitFor } from "../harness/util.mjs";

async function deviceEntry(backend, id) {
  const devices = await backend.json("GET", "/pairing/devices");
  return devices.find((d) => d.id === id) ?? null;
}

// A fresh backend and a phone linked to it but not paired, for the test's body; both are
// stopped and their state removed afterwards, whatever the body did.
async function withLinkedStranger(body) {
  const backend = await Backend.start();
  const phone = await Phone.start();
  try {
    const events = await backend.events();
    const payload = await backend.json("GET", "/pairing/qr-payload");
    phone.run(`connect 127.0.0.1 ${payload.tcp_port}`);
    await phone.expect(/^event connected /);
    await body({ backend, phone, events, payload });
    events.close();
  } finally {
    await phone.remove();
    await backend.stop();
    await backend.removeDirs();
  }
}

test("pair, battery, ring, restart with the pinned certificate, unpair both ways", async () => {
  let backend = await Backend.start();
  const phone = await Phone.start(["--name", "Test (Pixel) 8"]);
  try {
    let events = await backend.events();
    const { payload, request, key, tls } = await pairPhone(backend, events, phone);
    assert.equal(tls, "TLSv1.3");

    assert.match(payload.device_id, /^[0-9a-f]{32}$/);
    assert.equal(payload.protocol_version, 8);
    assert.match(payload.certificate_sha256, /^[0-9a-f]{64}$/);
    assert.ok(Array.isArray(payload.addresses));
    assert.ok(payload.tcp_port > 0);
    assert.equal(request.device_name, "Test Pixel 8");
    assert.equal(request.verification_key, key);
    assert.match(key, /^[0-9A-F]{8}$/);

    const status = await backend.json("GET", `/pairing/status/${payload.pairing_token}`);
    assert.deepEqual(status, { paired: true, device_name: "Test Pixel 8" });

    phone.run("battery 77");
    const listed = await waitFor("battery", async () => {
      const d = await deviceEntry(backend, phone.id);
      return d?.battery_level === 77 ? d : null;
    });
    assert.equal(listed.connected, true);
    assert.equal(listed.device_name, "Test Pixel 8");

    await backend.json("POST", `/devices/${phone.id}/ring`);
    await phone.expect(/^event ring$/);
    await backend.json("POST", `/devices/${phone.id}/stop-ring`);
    await phone.expect(/^event ring$/);

    // Restart: the pairing and the pinned certificate are still there.
    events.close();
    await backend.stop();
    await phone.expect(/^event disconnected /);
    backend = await Backend.start({ dirs: backend.dirs });
    events = await backend.events();
    const again = await backend.json("GET", "/pairing/qr-payload");
    assert.equal(again.device_id, payload.device_id);
    assert.equal(again.certificate_sha256, payload.certificate_sha256);
    assert.equal((await deviceEntry(backend, phone.id))?.connected, false);
    phone.run(`connect 127.0.0.1 ${again.tcp_port}`);
    await phone.expect(/^event paired /);
    await waitFor("re-linked with battery", async () => {
      const d = await deviceEntry(backend, phone.id);
      return d?.connected && d.battery_level === 77;
    });
    // The phone's answers to what the backend asks at link-up must be in before the removal:
    // one still on the way would be answered "not paired" and cross the phone's next request.
    await phone.expect(/^event packet kdeconnect\.clipboard\.connect /);
    phone.run("battery 55");
    await waitFor("answers to the link-up requests in", async () => {
      return (await deviceEntry(backend, phone.id))?.battery_level === 55;
    });

    // Unpair from the page: the phone is told.
    const removed = await backend.request("DELETE", `/pairing/devices/${phone.id}`);
    assert.equal(removed.status, 204);
    await phone.expect(/^event unpaired /);

    // Pair again, then unpair from the phone: the page's list loses it.
    phone.run("pair");
    const second = await events.next("pairing_request");
    await backend.json("POST", "/pairing/approve", { confirmation_id: second.confirmation_id });
    await phone.expect(/^event paired /);
    phone.run("unpair");
    await waitFor(
      "unpaired by the phone",
      async () => (await deviceEntry(backend, phone.id)) === null,
    );
    events.close();
  } finally {
    await phone.remove();
    await backend.stop();
    await backend.removeDirs();
  }
});

test("deny blocks the phone, invalidates the code, and later requests never reach the page", () =>
  withLinkedStranger(async ({ backend, phone, events, payload }) => {
    phone.run("pair");
    const request = await events.next("pairing_request");
    await backend.json("POST", "/pairing/deny", { confirmation_id: request.confirmation_id });
    await phone.expect(/^event pair-refused /);
    assert.equal(
      (await backend.request("GET", `/pairing/status/${payload.pairing_token}`)).status,
      404,
    );

    await backend.json("GET", "/pairing/qr-payload");
    phone.run("pair");
    await phone.expect(/^event pair-refused /);
    // Reconnecting changes nothing either.
    phone.run(`connect 127.0.0.1 ${payload.tcp_port}`);
    await phone.expect(/^event connected /);
    phone.run("pair");
    await phone.expect(/^event pair-refused /);
    await sleep(500);
    assert.equal(events.frames.filter((f) => f.type === "pairing_request").length, 0);
    assert.equal(await deviceEntry(backend, phone.id), null);
  }));

test("a protocol 7 phone limited to TLS 1.2 pairs without a timestamp, both sides showing the same key", async () => {
  const backend = await Backend.start();
  const phone = await Phone.start(["--protocol-version", "7", "--tls12"]);
  try {
    const events = await backend.events();
    const { request, key, tls } = await pairPhone(backend, events, phone);
    assert.equal(request.verification_key, key);
    assert.equal(tls, "TLSv1.2");
    phone.run("battery 12");
    await waitFor(
      "battery",
      async () => (await deviceEntry(backend, phone.id))?.battery_level === 12,
    );
    events.close();
  } finally {
    await phone.remove();
    await backend.stop();
    await backend.removeDirs();
  }
});

test("a packet the phone sends while its request waits for the user does not cancel it", () =>
  withLinkedStranger(async ({ backend, phone, events }) => {
    phone.run("pair");
    const request = await events.next("pairing_request");
    phone.run('send-any kdeconnect.ping {"message":"stray"}');
    phone.run("battery 30");
    await sleep(300);
    assert.equal(phone.child.out.has(/^event (pair-refused|not-paired) /), false);
    await backend.json("POST", "/pairing/approve", { confirmation_id: request.confirmation_id });
    await phone.expect(/^event paired /);
    assert.equal((await deviceEntry(backend, phone.id))?.connected, true);
  }));

test("a request nobody answers is withdrawn after 30 s", () =>
  withLinkedStranger(async ({ backend, phone, events }) => {
    const started = Date.now();
    phone.run("pair");
    const request = await events.next("pairing_request");
    await phone.expect(/^event pair-refused /, 40000);
    assert.ok(Date.now() - started >= 29000, "withdrawn too early");
    const late = await backend.request("POST", "/pairing/approve", {
      confirmation_id: request.confirmation_id,
    });
    assert.equal(late.status, 404);
    assert.equal(await deviceEntry(backend, phone.id), null);
  }));

test("a phone announcing itself by UDP is linked by the backend", async () => {
  const backend = await Backend.start();
  const phone = await Phone.start();
  try {
    const payload = await backend.json("GET", "/pairing/qr-payload");
    phone.run(`announce 127.0.0.1 ${backend.discoveryPort} 5000`);
    const line = await phone.expect(/^event connected /);
    assert.equal(line.split(" ")[2], payload.device_id);
  } finally {
    await phone.remove();
    await backend.stop();
    await backend.removeDirs();
  }
});
