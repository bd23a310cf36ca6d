// What our identity tells phones we take and send, against what docs/protocol.md says, and the
// simulator holding to it as the Android app does: a feature's packet goes only to a desktop
// that lists its type as incoming.

import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { afterAll, beforeAll, test } from "vitest";

import { Backend } from "../harness/backend.mjs";
import { Phone, pairPhone } from "../harness/phone.mjs";
import { RawLink, makeCredentials } from "../harness/raw_link.mjs";
import { REPO_ROOT } from "../harness/util.mjs";

let backend;

beforeAll(async () => {
  backend = await Backend.start();
});

afterAll(async () => {
  await backend?.stop();
  await backend?.removeDirs();
});

// The packet types named in the documentation's identity row for `member`.
async function documented(member) {
  const doc = await readFile(path.join(REPO_ROOT, "docs", "protocol.md"), "utf8");
  const row = doc.split("\n").find((line) => line.startsWith(`| \`${member}\` |`));
  assert.ok(row, `docs/protocol.md has no identity row for ${member}`);
  return [...row.matchAll(/`(kdeconnect\.[a-z_.]+)`/g)].map((m) => m[1]).sort();
}

test("the identity lists exactly the types the documentation names", async () => {
  const payload = await backend.json("GET", "/pairing/qr-payload");
  const link = await RawLink.open(payload.tcp_port, await makeCredentials());
  try {
    const body = link.peer.body;
    for (const member of ["incomingCapabilities", "outgoingCapabilities"]) {
      assert.deepEqual([...body[member]].sort(), await documented(member), member);
    }
    // A phone controls the PC's players only if we say we take its requests.
    assert.ok(body.incomingCapabilities.includes("kdeconnect.mpris.request"));
    // Nothing sends it: listing it makes the phone ask its user for input permissions.
    assert.ok(!body.outgoingCapabilities.includes("kdeconnect.mousepad.request"));
  } finally {
    link.close();
  }
});

test("the simulator sends only what the desktop lists, and says so", async () => {
  const events = await backend.events();
  const phone = await Phone.start();
  try {
    await pairPhone(backend, events, phone);
    phone.run('send kdeconnect.sms.request {"ask":1}');
    await phone.expect(
      /^event error send: kdeconnect\.sms\.request is not among the desktop's incoming capabilities/,
    );
    phone.run('send kdeconnect.clipboard {"content":"listed"}');
    phone.run("echo after-listed");
    const line = await phone.expect(/^(event error|echo after-listed)/);
    assert.match(line, /after-listed/, "a listed type is sent without complaint");
  } finally {
    events.close();
    await phone.remove();
  }
});
