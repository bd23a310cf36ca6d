// File transfer throughput over the TLS payload link on loopback, both ways, beside what one
// core does with AES-256-GCM on 16 KB blocks (openssl speed) in the same run. The real backend
// and a paired halcyra-phone: PC -> phone through POST /files/send until the transfer is
// delivered, then phone -> PC through the phone's share until the received transfer is
// delivered. The backend's resident memory is sampled during both, to show that a file is
// streamed and never held whole.
//
//   node bench/backend/transfer_bench.mjs --backend <halcyra-backend> --phone <halcyra-phone>
//        [--openssl openssl] [--mib 1024] [--sample-ms 100] [--source sparse|filled]
//        [--phone-receive discard|file] [--memory-dir DIR|none] [--json FILE]
//
// The file sent is sparse by default: made at once. Both senders fill a file's holes with zeros
// themselves instead of reading them (reading a hole has the kernel allocate and zero a
// page-cache page for every 4 KiB), so a sparse file leaves reading out of the figures.
// `--source filled` writes real data first (outside the timing), so that reading a real file's
// pages from the page cache is part of them.
//
// What the phone does with a file it receives (PC -> phone): by default the simulator receives
// and decrypts every byte but writes none of them to its disk (`receive discard`), since a real
// phone's storage is not ours to measure; `--phone-receive file` has it write them as usual. In
// phone -> PC the backend always writes and syncs the file it receives, as it does for users;
// it is measured twice: into a download folder on the disk, and into one on a memory file
// system (--memory-dir, /dev/shm by default; "none" skips it), which leaves the disk out and
// shows what the link itself carries. The backend's download folder is a symbolic link that is
// pointed at the other folder between the two, so both go through the same backend and pairing.
//
// openssl's one-core rate moves by a third within minutes on a shared virtual machine, so it is
// measured three times (before, between and after the transfers) and the median is the
// reference for every ratio; all three are printed.
//
// Each end's CPU time (user + system) is reported per GiB, with its file read()/write() calls and
// context switches per MiB: figures that depend less on what else the machine runs than the
// throughput does (though on a busy virtual machine CPU time per GiB still rises with the load).
//
// MB here is 10^6 bytes, as openssl counts. Use an optimised build; a sanitizer build's
// figures mean little.

import { execFile } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtemp, mkdir, open, readFile, rename, rm, symlink, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";

const options = {
  openssl: "openssl",
  mib: 1024,
  sampleMs: 100,
  source: "sparse",
  phoneReceive: "discard",
  memoryDir: "/dev/shm",
};
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
  const [key, value] = [argv[i], argv[i + 1]];
  if (value === undefined) throw new Error(`missing value for ${key}`);
  if (key === "--backend") process.env.HALCYRA_BACKEND_BIN = path.resolve(value);
  else if (key === "--phone") process.env.HALCYRA_PHONE_BIN = path.resolve(value);
  else if (key === "--openssl") options.openssl = value;
  else if (key === "--json") options.json = path.resolve(value);
  else if (key === "--mib") options.mib = Number(value);
  else if (key === "--sample-ms") options.sampleMs = Number(value);
  else if (key === "--source") options.source = value;
  else if (key === "--phone-receive") options.phoneReceive = value;
  else if (key === "--memory-dir")
    options.memoryDir = value === "none" ? null : path.resolve(value);
  else throw new Error(`unknown option ${key}`);
}
if (!(options.mib > 0)) throw new Error("--mib must be a positive number");
if (!["sparse", "filled"].includes(options.source)) {
  throw new Error("--source must be sparse or filled");
}
if (!["discard", "file"].includes(options.phoneReceive)) {
  throw new Error("--phone-receive must be discard or file");
}

const { Backend } = await import("../../tests/harness/backend.mjs");
const { Phone, pairPhone } = await import("../../tests/harness/phone.mjs");
const { sleep } = await import("../../tests/harness/util.mjs");

const MB = 1e6;

// One core's AES-256-GCM rate on 16 KB blocks, in bytes per second.
async function opensslRate() {
  const args = ["speed", "-mr", "-evp", "aes-256-gcm", "-bytes", "16384", "-seconds", "3"];
  const { stdout } = await promisify(execFile)(options.openssl, args);
  // Machine-readable result: +F:<n>:<cipher>:<bytes per second>
  const line = stdout.split("\n").find((l) => l.startsWith("+F:"));
  const rate = line ? Number(line.split(":").at(-1)) : NaN;
  if (!(rate > 0)) throw new Error(`no rate in the output of openssl speed:\n${stdout}`);
  return rate;
}

// CPU seconds (user + system) `pid` has used so far.
async function cpuSeconds(pid) {
  const stat = await readFile(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime, stime in clock ticks
}

// File read()/write()-family system calls (the kernel does not count send and receive here) and
// context switches `pid` has made so far.
async function syscalls(pid) {
  const io = await readFile(`/proc/${pid}/io`, "utf8");
  const status = await readFile(`/proc/${pid}/status`, "utf8");
  const field = (text, name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(text)[1]);
  return {
    reads: field(io, "syscr"),
    writes: field(io, "syscw"),
    switches:
      field(status, "voluntary_ctxt_switches") + field(status, "nonvoluntary_ctxt_switches"),
  };
}

async function rssKiB(pid) {
  const status = await readFile(`/proc/${pid}/status`, "utf8");
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

// Samples `pid`'s resident memory until stop() is called; keeps the first and the largest.
function sampleRss(pid, everyMs) {
  const s = { first: null, peak: 0, count: 0, running: true };
  const loop = (async () => {
    while (s.running) {
      const kib = await rssKiB(pid);
      s.first ??= kib;
      s.peak = Math.max(s.peak, kib);
      ++s.count;
      await sleep(everyMs);
    }
  })();
  return {
    async stop() {
      s.running = false;
      await loop;
      const last = await rssKiB(pid);
      s.peak = Math.max(s.peak, last);
      return { startKiB: s.first, peakKiB: s.peak, endKiB: last, samples: s.count + 1 };
    },
  };
}

// A sparse file of `bytes`: made at once, read back as zeros from no disk.
async function makeSparse(file, bytes) {
  const handle = await open(file, "w");
  await handle.truncate(bytes);
  await handle.close();
}

// A file of `bytes` of real (pseudo-random) data, written and synced before the timing.
async function makeFilled(file, bytes) {
  const block = randomBytes(1024 * 1024);
  const handle = await open(file, "w");
  for (let at = 0; at < bytes; at += block.length) {
    await handle.write(block, 0, Math.min(block.length, bytes - at));
  }
  await handle.sync();
  await handle.close();
}

// Polls the newest transfer until one going `direction`, other than `earlier` (an id), is no
// longer pending.
async function transferDone(backend, direction, timeoutMs, earlier = null) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const t = await backend.json("GET", "/files/last-transfer");
    if (t?.direction === direction && t.transfer_id !== earlier && t.status !== "pending") return t;
    if (Date.now() > deadline) {
      throw new Error(
        `no finished ${direction} transfer within ${timeoutMs} ms: ${JSON.stringify(t)}`,
      );
    }
    await sleep(20);
  }
}

const bytes = Math.round(options.mib * 1024 * 1024);
// Slower than 5 MB/s is a failure worth reporting rather than waiting on.
const timeoutMs = 60000 + (bytes / (5 * MB)) * 1000;

const opensslSamples = [];
async function sampleOpenssl(when) {
  console.log(`openssl speed -evp aes-256-gcm -bytes 16384 -seconds 3 (one core, ${when}) ...`);
  const rate = await opensslRate();
  opensslSamples.push(rate / MB);
  console.log(`  ${(rate / MB).toFixed(1)} MB/s`);
}

// The backend's download folder: a symbolic link, pointed at the disk or the memory folder.
const work = await mkdtemp(path.join(os.tmpdir(), "halcyra-transfer-bench-"));
const downloads = path.join(work, "downloads");
const folders = { disk: path.join(work, "on-disk") };
await mkdir(folders.disk);
if (options.memoryDir) {
  folders.memory = await mkdtemp(path.join(options.memoryDir, "halcyra-transfer-bench-"));
}
async function pointDownloadsAt(folder) {
  await symlink(folder, `${downloads}.new`);
  await rename(`${downloads}.new`, downloads);
}
await pointDownloadsAt(folders.disk);

await sampleOpenssl("before");
const backend = await Backend.start({
  env: { HALCYRA_PAYLOAD_PORT: "0", XDG_DOWNLOAD_DIR: downloads },
});
let phone = null;
let events = null;
const result = { fileBytes: bytes, phoneReceive: options.phoneReceive, fromPhone: {} };
try {
  events = await backend.events();
  phone = await Phone.start(["--name", "Bench Phone"]);
  await pairPhone(backend, events, phone);
  phone.run(options.phoneReceive === "discard" ? "receive auto discard" : "receive auto");
  const pid = backend.child.proc.pid;
  const source = path.join(backend.dirs.root, "bench.bin");
  await (options.source === "filled" ? makeFilled : makeSparse)(source, bytes);
  await sleep(1000); // let the first sync after pairing settle

  const phonePid = phone.child.proc.pid;
  const usageOf = async (p) => ({ cpu: await cpuSeconds(p), ...(await syscalls(p)) });
  const cpuNow = async () => [await usageOf(pid), await usageOf(phonePid)];
  // What each end spent on the transfer: CPU seconds, system calls and context switches.
  const spent = (end, begin) =>
    Object.fromEntries(Object.keys(end).map((k) => [k, end[k] - begin[k]]));
  // Runs one transfer (`start` begins it, `finished` waits for its end) and measures it.
  async function measure(start, finished) {
    const cpu = await cpuNow();
    const rss = sampleRss(pid, options.sampleMs);
    const started = Date.now();
    await start();
    const t = await finished();
    const seconds = (Date.now() - started) / 1000;
    const memory = await rss.stop();
    if (t.status !== "delivered" || t.bytes_transferred !== bytes) {
      throw new Error(`${t.direction} transfer ended ${JSON.stringify(t)}`);
    }
    const cpuEnd = await cpuNow();
    console.log(`  ${seconds.toFixed(2)} s, ${(bytes / MB / seconds).toFixed(1)} MB/s`);
    return {
      transferId: t.transfer_id,
      seconds,
      MBps: bytes / MB / seconds,
      rss: memory,
      cpu: { backend: spent(cpuEnd[0], cpu[0]), phone: spent(cpuEnd[1], cpu[1]) },
    };
  }

  console.log(`PC -> phone: ${options.mib} MiB through /files/send ...`);
  result.toPhone = await measure(
    async () => {
      const offer = await backend.json("POST", "/files/send", {
        device_id: phone.id,
        file_path: source,
      });
      if (offer.total_bytes !== bytes) throw new Error(`unexpected offer ${JSON.stringify(offer)}`);
    },
    async () => {
      const t = await transferDone(backend, "sent", timeoutMs);
      await phone.expect(new RegExp(`^event received-file bench\\.bin ${bytes}$`), 30000);
      return t;
    },
  );
  await rm(path.join(phone.stateDir, "received"), { recursive: true, force: true });
  await sampleOpenssl("between");

  let earlier = null;
  for (const [where, folder] of Object.entries(folders)) {
    await pointDownloadsAt(folder);
    console.log(`phone -> PC: ${options.mib} MiB through the phone's share, into ${folder} ...`);
    const r = await measure(
      async () => phone.run(`share-file ${source} name=shared.bin`),
      async () => {
        const t = await transferDone(backend, "received", timeoutMs, earlier);
        await phone.expect(/^event share-sent shared\.bin /, 30000);
        return t;
      },
    );
    result.fromPhone[where] = { folder, ...r };
    earlier = r.transferId;
    await rm(path.join(folder, "shared.bin"), { force: true });
  }
  result.backendPeakEverKiB = Number(
    /VmHWM:\s+(\d+)/.exec(await readFile(`/proc/${pid}/status`, "utf8"))[1],
  );
} finally {
  events?.close();
  if (phone) await phone.remove().catch(() => {});
  await backend.close();
  if (folders.memory) await rm(folders.memory, { recursive: true, force: true });
  await rm(work, { recursive: true, force: true });
}
await sampleOpenssl("after");
const sorted = [...opensslSamples].sort((a, b) => a - b);
result.opensslSamplesMBps = opensslSamples;
result.opensslMBps = sorted[Math.floor(sorted.length / 2)];

const row = (label, value, extra = "") =>
  console.log(`${label.padEnd(38)}${String(value).padStart(12)}  ${extra}`);
const mbps = (v) => v.toFixed(1);
console.log("");
console.log(
  `File transfer on loopback, ${options.mib} MiB each way, ${options.source} file (MB = 10^6 bytes)`,
);
console.log(
  options.phoneReceive === "discard"
    ? "PC -> phone: the simulated phone decrypts what it receives and discards it (no disk write)"
    : "PC -> phone: the simulated phone writes what it receives to its disk",
);
console.log(
  "phone -> PC: the backend writes the file and syncs it before it is delivered; into a folder\n" +
    `  on the disk (${folders.disk})` +
    (folders.memory ? ` and into one in memory (${folders.memory})` : ""),
);
row(
  "openssl aes-256-gcm, 16 KB, 1 core",
  `${mbps(result.opensslMBps)} MB/s`,
  `median of ${opensslSamples.map(mbps).join(", ")} (before, between, after)`,
);
const legs = [
  ["PC -> phone (/files/send)", result.toPhone],
  ["phone -> PC, to disk", result.fromPhone.disk],
];
if (result.fromPhone.memory) legs.push(["phone -> PC, to memory", result.fromPhone.memory]);
for (const [label, r] of legs) {
  r.ratio = r.MBps / result.opensslMBps;
  row(label, `${mbps(r.MBps)} MB/s`, `ratio ${r.ratio.toFixed(2)} (goal >= 0.30)`);
}
const gib = bytes / (1024 * 1024 * 1024);
const mib = bytes / (1024 * 1024);
for (const [label, r] of legs) {
  const { backend: b, phone: p } = r.cpu;
  row(
    `CPU, ${label}`,
    `${b.cpu.toFixed(2)} s`,
    `backend; phone ${p.cpu.toFixed(2)} s ` +
      `(per GiB: backend ${(b.cpu / gib).toFixed(2)} s, phone ${(p.cpu / gib).toFixed(2)} s)`,
  );
  const calls = (u) =>
    `${((u.reads + u.writes) / mib).toFixed(1)} file read/write calls, ` +
    `${(u.switches / mib).toFixed(1)} context switches per MiB`;
  row("  backend", "", calls(b));
  row("  phone", "", calls(p));
}
for (const [label, r] of legs) {
  const m = r.rss;
  row(
    `backend RSS, ${label}`,
    `${(m.startKiB / 1024).toFixed(1)} MiB`,
    `start; peak ${(m.peakKiB / 1024).toFixed(1)} MiB (+${((m.peakKiB - m.startKiB) / 1024).toFixed(1)}), ` +
      `${m.samples} samples`,
  );
}
row("backend RSS high-water mark", `${(result.backendPeakEverKiB / 1024).toFixed(1)} MiB`);
if (options.json) await writeFile(options.json, JSON.stringify(result, null, 2));
