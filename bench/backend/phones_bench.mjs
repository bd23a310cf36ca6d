// The backend with several linked phones: each phone (halcyra-phone over TLS) keeps 40 text
// conversations and pushes a new notification every second. Reports the backend's resident
// memory and CPU time over the run, then its CPU while the phones stay linked but quiet.
//
//   node bench/backend/phones_bench.mjs --backend <halcyra-backend> --phone <halcyra-phone>
//        [--phones 5] [--minutes 10] [--sample-seconds 30] [--idle-seconds 20] [--json FILE]
//
// Use an optimised build; a sanitizer build's figures mean little.

import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";

const options = { phones: 5, minutes: 10, sampleSeconds: 30, idleSeconds: 20 };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 2) {
  const [key, value] = [argv[i], argv[i + 1]];
  if (value === undefined) throw new Error(`missing value for ${key}`);
  if (key === "--backend") process.env.HALCYRA_BACKEND_BIN = path.resolve(value);
  else if (key === "--phone") process.env.HALCYRA_PHONE_BIN = path.resolve(value);
  else if (key === "--json") options.json = path.resolve(value);
  else if (key === "--phones") options.phones = Number(value);
  else if (key === "--minutes") options.minutes = Number(value);
  else if (key === "--sample-seconds") options.sampleSeconds = Number(value);
  else if (key === "--idle-seconds") options.idleSeconds = Number(value);
  else throw new Error(`unknown option ${key}`);
}

const { Backend } = await import("../../tests/harness/backend.mjs");
const { Phone, pairPhone } = await import("../../tests/harness/phone.mjs");
const { sleep } = await import("../../tests/harness/util.mjs");

const TICKS = 100; // clock ticks per second (sysconf CLK_TCK on Linux)

async function usage(pid) {
  const status = await readFile(`/proc/${pid}/status`, "utf8");
  const rssKiB = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  // utime and stime are fields 14 and 15; the name in parentheses may hold spaces.
  const stat = await readFile(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  const cpuSeconds = (Number(fields[11]) + Number(fields[12])) / TICKS;
  return { rssKiB, cpuSeconds };
}

const backend = await Backend.start();
const phones = [];
const samples = [];
try {
  const events = await backend.events();
  for (let i = 0; i < options.phones; ++i) {
    const phone = await Phone.start(["--name", `Bench Phone ${i + 1}`]);
    phones.push(phone);
    await pairPhone(backend, events, phone);
    for (let t = 1; t <= 40; ++t) {
      const message = {
        _id: t,
        thread_id: t,
        addresses: [{ address: `+1555${String(i).padStart(2, "0")}${String(t).padStart(4, "0")}` }],
        body: `Message ${t} from phone ${i + 1}`,
        date: Date.now() - t * 60000,
        type: t % 2 ? 1 : 2,
        read: 1,
      };
      phone.run(`sms-message ${JSON.stringify(message)}`);
    }
  }
  await backend.request("POST", "/sms/refresh");
  await sleep(2000);
  const conversations = await backend.json("GET", "/sms/conversations");
  console.log(`${phones.length} phones linked, ${conversations.length} conversations listed`);

  const pid = backend.child.proc.pid;
  const start = await usage(pid);
  const startedAt = Date.now();
  let sent = 0;
  let nextSample = startedAt;
  while (Date.now() - startedAt < options.minutes * 60000) {
    for (const [i, phone] of phones.entries()) {
      phone.run(
        `notify ${JSON.stringify({ id: `0|bench|${sent}`, appName: "Bench", title: `Phone ${i + 1}`, text: `Notification ${sent}`, time: String(Date.now()), isClearable: true })}`,
      );
    }
    ++sent;
    if (Date.now() >= nextSample) {
      const u = await usage(pid);
      const sample = {
        seconds: Math.round((Date.now() - startedAt) / 1000),
        rssKiB: u.rssKiB,
        cpuSeconds: +(u.cpuSeconds - start.cpuSeconds).toFixed(2),
      };
      samples.push(sample);
      console.log(`t=${sample.seconds}s rss=${sample.rssKiB} KiB cpu=${sample.cpuSeconds} s`);
      nextSample += options.sampleSeconds * 1000;
    }
    await sleep(1000);
  }
  const listed = (await backend.json("GET", "/notifications")).length;
  const end = await usage(pid);
  const busyCpu = end.cpuSeconds - start.cpuSeconds;
  // Quiet phones: nothing should run between packets.
  await sleep(2000);
  const before = await usage(pid);
  await sleep(options.idleSeconds * 1000);
  const after = await usage(pid);
  const idleCpu = after.cpuSeconds - before.cpuSeconds;
  const result = {
    phones: phones.length,
    conversations: conversations.length,
    notificationsPushed: sent * phones.length,
    notificationsListed: listed,
    minutes: options.minutes,
    rssKiBFirst: samples[0]?.rssKiB,
    rssKiBLast: end.rssKiB,
    rssKiBMax: Math.max(...samples.map((s) => s.rssKiB), end.rssKiB),
    cpuSecondsBusy: +busyCpu.toFixed(2),
    cpuPercentBusy: +((100 * busyCpu) / (options.minutes * 60)).toFixed(2),
    idleSeconds: options.idleSeconds,
    cpuSecondsIdle: +idleCpu.toFixed(2),
    samples,
  };
  console.log(JSON.stringify({ ...result, samples: undefined }, null, 2));
  if (options.json) await writeFile(options.json, JSON.stringify(result, null, 2));
} finally {
  for (const phone of phones) await phone.remove().catch(() => {});
  await backend.close();
}
