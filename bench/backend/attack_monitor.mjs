// What attacks_bench.mjs measures, from a worker thread of its own so that the attacks' work in
// the main thread does not delay it: authenticated page requests (each route polled every 50 ms,
// the time to the whole answer; more than 5 s counts as 5 s and as timed out) and the resident
// memory of the backend and of its whole process tree (every 100 ms). Each sample is tagged with
// the phase (reference, attack) it was taken in.

import { readFileSync } from "node:fs";
import path from "node:path";
import { isMainThread, parentPort, Worker, workerData } from "node:worker_threads";

import { descendants } from "../../tests/harness/child.mjs";

const POLL_MS = 50;
const SAMPLE_MS = 100;
const REQUEST_TIMEOUT_MS = 5000;
export const ROUTES = ["/pairing/devices", "/notifications"];
const DECODER = "halcyra-webcam-output";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function rssKiB(pid) {
  try {
    return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
  } catch {
    return 0; // ended meanwhile (or a zombie, which holds no memory)
  }
}

function isDecoder(pid) {
  try {
    return path.basename(readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0]) === DECODER;
  } catch {
    return false; // ended meanwhile
  }
}

// The worker's side: runs until told to stop, then posts every sample.
async function monitor({ port, token, pid }) {
  let phase = null;
  let running = true;
  const requests = [];
  const memory = [];
  parentPort.on("message", (m) => {
    if (m.phase !== undefined) phase = m.phase;
    if (m.stop) running = false;
  });
  async function poll(route) {
    while (running) {
      const started = performance.now();
      const tag = phase;
      let status;
      try {
        const response = await fetch(`http://127.0.0.1:${port}${route}`, {
          headers: { Authorization: `Bearer ${token}` },
          signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
        });
        await response.arrayBuffer();
        status = response.status;
      } catch (error) {
        status = error.name === "TimeoutError" ? "timeout" : "error";
      }
      const ms = Math.min(performance.now() - started, REQUEST_TIMEOUT_MS);
      if (tag) requests.push({ phase: tag, route, ms, status });
      await sleep(Math.max(0, started + POLL_MS - performance.now()));
    }
  }
  async function sample() {
    while (running) {
      const tag = phase;
      const tree = descendants(pid);
      const own = rssKiB(pid);
      let treeKiB = own;
      for (const child of tree) treeKiB += rssKiB(child);
      const decoders = tree.filter(isDecoder).length;
      if (tag) memory.push({ phase: tag, rssKiB: own, treeKiB, children: tree.length, decoders });
      await sleep(SAMPLE_MS);
    }
  }
  const loops = Promise.all([...ROUTES.map(poll), sample()]);
  parentPort.postMessage({ ready: true });
  await loops;
  parentPort.postMessage({ requests, memory });
}

if (!isMainThread) await monitor(workerData);

// The main thread's side: starts the worker on `backend` and resolves once it is measuring;
// phase(name) tags what follows, stop() ends it and resolves with its samples.
export async function startMonitor(backend) {
  const worker = new Worker(new URL(import.meta.url), {
    workerData: { port: backend.port, token: backend.token, pid: backend.child.pid },
  });
  let ready;
  const started = new Promise((resolve) => (ready = resolve));
  const finished = new Promise((resolve, reject) => {
    worker.on("message", (m) => (m.ready ? ready() : resolve(m)));
    worker.once("error", reject);
  });
  await Promise.race([started, finished]);
  return {
    phase: (name) => worker.postMessage({ phase: name }),
    async stop() {
      worker.postMessage({ stop: true });
      // A request under way ends within its timeout.
      const timer = setTimeout(() => worker.terminate(), REQUEST_TIMEOUT_MS + 5000);
      try {
        return await finished;
      } finally {
        clearTimeout(timer);
        await worker.terminate();
      }
    },
  };
}

// The most resident memory `pid` has had since it started.
export function highWaterMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return +(Number(/VmHWM:\s+(\d+)/.exec(status)[1]) / 1024).toFixed(1);
}

function percentile(sorted, p) {
  if (!sorted.length) return null;
  return sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];
}

function latency(requests) {
  const sorted = requests.map((r) => r.ms).sort((a, b) => a - b);
  const round = (v) => (v === null ? null : +v.toFixed(2));
  return {
    count: sorted.length,
    medianMs: round(percentile(sorted, 0.5)),
    p99Ms: round(percentile(sorted, 0.99)),
    maxMs: round(sorted.at(-1) ?? null),
    timeouts: requests.filter((r) => r.status === "timeout").length,
    failed: requests.filter((r) => typeof r.status !== "number" || r.status >= 400).length,
  };
}

// The figures of one phase: page request latency (both routes, and each), peak memory.
export function figures(samples, phase) {
  const requests = samples.requests.filter((r) => r.phase === phase);
  const memory = samples.memory.filter((m) => m.phase === phase);
  const max = (key) => Math.max(0, ...memory.map((m) => m[key]));
  const perRoute = Object.fromEntries(
    ROUTES.map((route) => [route, latency(requests.filter((r) => r.route === route))]),
  );
  return {
    requests: latency(requests),
    perRoute,
    rssPeakMiB: +(max("rssKiB") / 1024).toFixed(1),
    treeRssPeakMiB: +(max("treeKiB") / 1024).toFixed(1),
    childrenPeak: max("children"),
    decodersPeak: max("decoders"),
    memorySamples: memory.length,
  };
}
