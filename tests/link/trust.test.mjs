// Trust over the real TLS link: it survives a restart on the pinned certificate, it is brought
// over from what earlier versions stored, and it ends for good when the page removes a device.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { test } from "vitest";

import { Backend } from "../harness/backend.mjs";
import { Phone, pairPhone } from "../harness/phone.mjs";
import { sleep, waitFor } from "../harness/util.mjs";

async function deviceEntry(backend, id) {
  const devices = await backend.json("GET", "/pairing/devices");
  return devices.find((d) => d.id === id) ?? null;
}

// Backend, event stream and one phone paired through the page's flow.
async function pairedSetup(phoneArgs = []) {
  const backend = await Backend.start();
  const events = await backend.events();
  const phone = await Phone.start(phoneArgs);
  const { payload } = await pairPhone(backend, events, phone);
  events.close();
  return { backend, phone, payload };
}

async function cleanUp(backend, ...phones) {
  for (const p of phones) await p?.remove();
  await backend.stop();
  await backend.removeDirs();
}

test("a paired phone is still paired after a restart, on the certificate pinned at pairing", async () => {
  let { backend, phone } = await pairedSetup(["--name", "Pinned"]);
  let impostor;
  try {
    await backend.stop();
    await phone.expect(/^event disconnected /);
    backend = await Backend.start({ dirs: backend.dirs });
    assert.equal((await deviceEntry(backend, phone.id))?.connected, false);

    const port = (await backend.json("GET", "/pairing/qr-payload")).tcp_port;
    phone.run(`connect 127.0.0.1 ${port}`);
    await phone.expect(/^event paired /);
    phone.run("battery 64");
    const entry = await waitFor("the phone's battery", async () => {
      const d = await deviceEntry(backend, phone.id);
      return d?.battery_level === 64 ? d : null;
    });
    assert.equal(entry.connected, true);
    assert.equal(entry.device_name, "Pinned");

    // The same id with another certificate is not the paired phone.
    impostor = await Phone.start(["--device-id", phone.id]);
    impostor.run(`connect 127.0.0.1 ${port}`);
    await impostor.expect(/^event (error connect|disconnected)/);
    await sleep(200);
    const after = await deviceEntry(backend, phone.id);
    assert.equal(after?.connected, true, "the pinned phone's link was taken over");
    await backend.json("POST", `/devices/${phone.id}/ring`);
    await phone.expect(/^event ring$/);
  } finally {
    await cleanUp(backend, impostor, phone);
  }
});

// The database and trust file as the first version left them: the pairing in a table without
// protocol versions, the versions in paired_versions.json beside our keys.
function writeFirstVersionState(dirs, phone, certificate, protocolVersion) {
  const script = `
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.executescript("""
CREATE TABLE paired_devices (id TEXT PRIMARY KEY, device_name TEXT NOT NULL,
  certificate TEXT NOT NULL DEFAULT '', paired_at INTEGER NOT NULL);
CREATE TABLE blocked_devices (id TEXT PRIMARY KEY, blocked_at INTEGER NOT NULL);
""")
db.execute("INSERT INTO paired_devices VALUES (?, ?, ?, 1797334864)", (sys.argv[2], sys.argv[3], sys.argv[4]))
db.commit()
`;
  execFileSync("python3", [
    "-c",
    script,
    path.join(dirs.data, "halcyra", "halcyra.db"),
    phone.id,
    "Old Pairing",
    certificate,
  ]);
  return writeFile(
    path.join(dirs.config, "halcyra", "paired_versions.json"),
    JSON.stringify({
      trusted: [
        {
          device_id: phone.id,
          device_name: "Old Pairing",
          device_type: "phone",
          protocol_version: protocolVersion,
          cert_pem: certificate,
        },
      ],
      blocked: [],
    }),
  );
}

test("a pairing stored by the first version is brought over and the phone stays paired", async () => {
  let { backend, phone } = await pairedSetup();
  let downgraded;
  try {
    await backend.stop();
    await phone.expect(/^event disconnected /);
    // Replace what this version stored with what the first one did, for the same phone.
    const certificate = await readFile(path.join(phone.stateDir, "certificate.pem"), "utf8");
    await rm(path.join(backend.dirs.data, "halcyra", "halcyra.db"));
    await writeFirstVersionState(backend.dirs, phone, certificate, 8);

    backend = await Backend.start({ dirs: backend.dirs });
    const versions = path.join(backend.dirs.config, "halcyra", "paired_versions.json");
    assert.equal(existsSync(versions), false, "paired_versions.json is still there");
    assert.equal((await deviceEntry(backend, phone.id))?.device_name, "Old Pairing");

    const port = (await backend.json("GET", "/pairing/qr-payload")).tcp_port;
    phone.run(`connect 127.0.0.1 ${port}`);
    await phone.expect(/^event paired /);
    phone.run("battery 31");
    await waitFor(
      "the battery",
      async () => (await deviceEntry(backend, phone.id))?.battery_level === 31,
    );

    // The protocol version came over too: an older one is refused.
    phone.run("disconnect");
    await waitFor("offline", async () => !(await deviceEntry(backend, phone.id))?.connected);
    downgraded = await Phone.start(["--protocol-version", "7"], phone.stateDir);
    downgraded.run(`connect 127.0.0.1 ${port}`);
    await downgraded.expect(/^event (error connect|disconnected)/);
    await sleep(200);
    assert.equal((await deviceEntry(backend, phone.id))?.connected, false);

    // And once brought over, a restart finds it in the database alone.
    await downgraded.stop();
    await backend.stop();
    backend = await Backend.start({ dirs: backend.dirs });
    assert.equal((await deviceEntry(backend, phone.id))?.device_name, "Old Pairing");
  } finally {
    await downgraded?.stop();
    await cleanUp(backend, phone);
  }
});

test("a device removed on the page gets nothing more through the link it still holds", async () => {
  const { backend, phone } = await pairedSetup();
  try {
    const removed = await backend.request("DELETE", `/pairing/devices/${phone.id}`);
    assert.equal(removed.status, 204);
    await phone.expect(/^event unpaired /);
    assert.equal(await deviceEntry(backend, phone.id), null);

    // The link is still open; what comes over it is answered "not paired" and goes nowhere.
    phone.run('send kdeconnect.clipboard {"content":"after removal"}');
    await phone.expect(/^event not-paired /);
    phone.run("battery 12");
    phone.run('send kdeconnect.share.request {"url":"https://example.org/after"}');
    await phone.expect(/^event not-paired /);
    await sleep(200);
    assert.equal(await backend.json("GET", "/clipboard/last-sync"), null);
    assert.equal(await backend.json("GET", "/handoff/pending"), null);
    assert.equal(await deviceEntry(backend, phone.id), null);
    const ring = await backend.request("POST", `/devices/${phone.id}/ring`);
    assert.equal(ring.status, 404);
  } finally {
    await cleanUp(backend, phone);
  }
});
