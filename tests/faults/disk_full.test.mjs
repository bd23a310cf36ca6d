// A small disk for files from the phone: the download directory is a small tmpfs of its own.
// A file larger than its free space is refused before it is fetched; a disk that fills up while
// a file is being received stops that transfer before the disk is full. Each ends as "failed"
// with the reason, nothing of it is left in the directory, the space is free again, and the
// next file that fits arrives whole.
//
// Mounting needs root (as in CI); without it the test says so and CTest counts it as skipped.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { randomBytes } from "node:crypto";
import { readdir, readFile, rm, statfs, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { afterAll, beforeAll, test } from "vitest";

import { Backend, makeBackendDirs } from "../harness/backend.mjs";
import { Phone, pairPhone } from "../harness/phone.mjs";
import { makeTempDir, waitFor } from "../harness/util.mjs";

const run = promisify(execFile);
const DISK_BYTES = 4 << 20;

let dir;
let dirs;
let mounted = false;
let unavailable = null;
let backend;
let phone;
let events;

beforeAll(async () => {
  dir = await makeTempDir("halcyra-disk-full-");
  dirs = await makeBackendDirs("halcyra-disk-full-backend-");
  try {
    await run("mount", [
      "-t",
      "tmpfs",
      "-o",
      `size=${DISK_BYTES},mode=0700`,
      "tmpfs",
      dirs.downloads,
    ]);
    mounted = true;
  } catch (error) {
    unavailable = `cannot mount a small tmpfs here (${error.stderr?.trim() || error.message})`;
    return;
  }
  await writeFile(path.join(dir, "big.bin"), randomBytes(3 * DISK_BYTES));
  await writeFile(path.join(dir, "small.bin"), randomBytes(DISK_BYTES / 4));
  await writeFile(path.join(dir, "slow.bin"), randomBytes(DISK_BYTES / 2));
  backend = await Backend.start({ dirs });
  events = await backend.events();
  phone = await Phone.start(["--name", "Disk Phone"]);
  await pairPhone(backend, events, phone);
});

afterAll(async () => {
  try {
    await phone?.remove();
    events?.close();
    await backend?.stop();
  } finally {
    if (mounted)
      await run("umount", [dirs.downloads]).catch(() => run("umount", ["-l", dirs.downloads]));
    if (dirs) await rm(dirs.root, { recursive: true, force: true });
    if (dir) await rm(dir, { recursive: true, force: true });
  }
});

async function transferOf(name) {
  return waitFor(
    `the end of ${name}`,
    async () => {
      const t = await backend.json("GET", "/files/last-transfer");
      return t?.file_name === name && t.status !== "pending" ? t : null;
    },
    60000,
    100,
  );
}

async function pendingTransferWithBytes(name) {
  return waitFor(`${name} under way`, async () => {
    const t = await backend.json("GET", "/files/last-transfer");
    return t?.file_name === name && t.status === "pending" && t.bytes_transferred > 0 ? t : null;
  });
}

test("files that do not fit fail cleanly; the next one arrives", async (context) => {
  if (unavailable) {
    console.log(`SKIPPED: ${unavailable}`);
    context.skip();
  }
  try {
    // Larger than the disk: refused up front, with what it needs and what is free.
    phone.run(`share-file ${path.join(dir, "big.bin")} name=big.bin`);
    const refused = await transferOf("big.bin");
    assert.equal(refused.status, "failed");
    assert.equal(refused.direction, "received");
    assert.equal(refused.bytes_transferred, 0);
    assert.equal(
      refused.error,
      "Not enough free space: the file needs 12.0 MB and the download folder has 4.0 MB free " +
        "(Halcyra keeps 512.0 KB of its disk free).",
    );
    assert.deepEqual(await readdir(dirs.downloads), [], "nothing of the refused file is left");

    // The disk fills up (someone else writes to it) while a file arrives: that transfer stops
    // before the disk is full.
    phone.run(`share-file ${path.join(dir, "slow.bin")} name=slow.bin rate=1000000`);
    await pendingTransferWithBytes("slow.bin");
    const filler = path.join(dirs.downloads, "filler");
    await writeFile(filler, Buffer.alloc((DISK_BYTES * 5) / 8));
    const stopped = await transferOf("slow.bin");
    assert.equal(stopped.status, "failed");
    assert.match(stopped.error, /^Stopped: the download folder's disk is nearly full \(/);
    await phone.expect(/^event share-failed slow\.bin /, 30000);
    assert.deepEqual(await readdir(dirs.downloads), ["filler"], "nothing of the stopped file");
    await rm(filler);
    const { bfree, blocks } = await statfs(dirs.downloads);
    assert.equal(bfree, blocks, "the space is free again");

    phone.run(`share-file ${path.join(dir, "small.bin")} name=small.bin`);
    const delivered = await transferOf("small.bin");
    assert.equal(delivered.status, "delivered", JSON.stringify(delivered));
    assert.deepEqual(await readdir(dirs.downloads), ["small.bin"]);
    assert.ok(
      (await readFile(path.join(dirs.downloads, "small.bin"))).equals(
        await readFile(path.join(dir, "small.bin")),
      ),
    );
  } catch (error) {
    console.error(`--- backend output ---\n${backend.output()}\n--- phone ---\n${phone.output()}`);
    throw error;
  }
});
