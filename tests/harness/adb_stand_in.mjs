#!/usr/bin/env node
// A stand-in for Debian's `adb`, for tests only: no phone is attached to the test machine, and
// the real adb would start its server, which outlives the test. Every program a test starts
// finds it first on PATH (through the `adb` wrapper in adb-path/) and the backend runs it
// exactly as it runs adb.
//
// By default no phone is attached:
//
//   adb devices -l                                              an empty list
//   adb -s SERIAL ...                                           "device 'SERIAL' not found"
//
// With a clip (HALCYRA_TEST_ADB_CLIP) one phone, "standin-1", is attached:
//
//   adb devices -l                                              "standin-1"
//   adb -s SERIAL exec-out screenrecord --output-format=h264 -  plays the clip, paced like a
//                                                               phone's encoder, then exits as
//                                                               screenrecord does at its limit
//   adb -s SERIAL shell wm size                                 the clip's size
//   adb -s SERIAL shell                                         runs each line it is given in
//                                                               a POSIX shell where `input`
//                                                               only records its arguments
//
// The serial "unauthorized-1" fails the way adb does for a phone that has not allowed this PC.
// Environment: HALCYRA_TEST_ADB_CLIP (Annex B file), HALCYRA_TEST_ADB_LOG (what happened, one
// line each), HALCYRA_TEST_ADB_SIZE ("WxH"), HALCYRA_TEST_ADB_FPS (default 30).

import { spawnSync } from "node:child_process";
import { appendFileSync, readFileSync } from "node:fs";
import { createInterface } from "node:readline";

const log = (line) => {
  if (process.env.HALCYRA_TEST_ADB_LOG)
    appendFileSync(process.env.HALCYRA_TEST_ADB_LOG, `${line}\n`);
};
const args = process.argv.slice(2);
const attached = Boolean(process.env.HALCYRA_TEST_ADB_CLIP);

if (args[0] === "devices") {
  log("devices");
  process.stdout.write(
    "List of devices attached\n" +
      (attached
        ? "standin-1              device usb:1-1 product:standin model:Stand_in device:standin\n"
        : "\n"),
  );
  process.exit(0);
}
if (args[0] !== "-s" || args.length < 3) {
  process.stderr.write(`adb stand-in: unexpected arguments ${JSON.stringify(args)}\n`);
  process.exit(1);
}
const serial = args[1];
const command = args.slice(2);
if (serial === "unauthorized-1") {
  process.stderr.write(
    "error: device unauthorized.\nThis adb server's $ADB_VENDOR_KEYS is not set\n" +
      "Try 'adb kill-server' if that seems wrong.\n" +
      "Otherwise check for a confirmation dialog on your device.\n",
  );
  process.exit(1);
}
if (!attached) {
  process.stderr.write(`adb: device '${serial}' not found\n`);
  process.exit(1);
}

const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

if (same(command, ["exec-out", "screenrecord", "--output-format=h264", "-"])) {
  log(`record ${serial}`);
  const { splitMessages } = await import("../browser/h264_clip.mjs");
  const messages = splitMessages(readFileSync(process.env.HALCYRA_TEST_ADB_CLIP));
  const interval = 1000 / Number(process.env.HALCYRA_TEST_ADB_FPS ?? 30);
  // Pictures leave on a fixed schedule, as an encoder's do, whatever each write took.
  const started = performance.now();
  let pictures = 0;
  let i = 0;
  const next = () => {
    if (i >= messages.length) {
      process.exit(0); // the recorder's time limit
    }
    // Parameter sets go out with the picture that follows them, as the encoder writes them.
    let chunk = messages[i++];
    if (chunk.length > 4 && (chunk[chunk[2] === 1 ? 3 : 4] & 0x1f) === 7 && i < messages.length)
      chunk = Buffer.concat([chunk, messages[i++]]);
    const due = started + ++pictures * interval;
    process.stdout.write(chunk, () => setTimeout(next, Math.max(0, due - performance.now())));
  };
  process.stdout.on("error", () => process.exit(0));
  next();
} else if (same(command, ["shell", "wm", "size"])) {
  process.stdout.write(`Physical size: ${process.env.HALCYRA_TEST_ADB_SIZE}\n`);
} else if (same(command, ["shell"])) {
  log(`shell ${serial}`);
  const shim =
    'input() { printf "input"; for a in "$@"; do printf " [%s]" "$a"; done; printf "\\n"; }\n';
  for await (const line of createInterface({ input: process.stdin })) {
    const run = spawnSync("/bin/sh", ["-c", `${shim}${line}`], { encoding: "utf8" });
    log(run.stdout.trimEnd() || `ran nothing: ${line}`);
  }
} else {
  process.stderr.write(`adb stand-in: unexpected command ${JSON.stringify(command)}\n`);
  process.exit(1);
}
