// The dashboard's steady state: the built page in Debian's chromium against the
// real backend, every card mounted and polling, optionally with a paired phone
// simulator feeding every card. Reports the JS heap over time (after a forced
// collection, so the series shows what stays), the most requests in flight at
// once per poll path, and every long task (over 50 ms) the page had.
//
//   node bench/page/page_bench.mjs --backend <halcyra-backend> --dist <page build>
//        [--phone <halcyra-phone>] [--minutes 10] [--sample-seconds 30] [--json FILE]
//        [--console-objects keep|text] [--heap-diff yes|no]
//
// --heap-diff yes also takes a heap snapshot after the first minute and one at
// the end, and lists what grew between them, by constructor. A snapshot pauses
// the page, so take the long-task figures from a run without it.

import { writeFile } from "node:fs/promises";
import path from "node:path";
import { startStack } from "../../tests/harness/browser.mjs";
import { Phone } from "../../tests/harness/phone.mjs";
import { sleep, waitFor } from "../../tests/harness/util.mjs";

const SETTLE_MS = 5000;

function parseArgs(argv) {
  const options = { minutes: 10, sampleSeconds: 30, consoleObjects: false };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`missing value for ${key}`);
    if (key === "--backend" || key === "--dist" || key === "--phone" || key === "--json") {
      options[key.slice(2)] = path.resolve(value);
    } else if (key === "--minutes") {
      options.minutes = Number(value);
    } else if (key === "--sample-seconds") {
      options.sampleSeconds = Number(value);
    } else if (key === "--heap-diff") {
      options.heapDiff = value === "yes";
    } else if (key === "--console-objects") {
      options.consoleObjects = value === "keep";
    } else {
      throw new Error(`unknown option ${key}`);
    }
  }
  if (!options.backend || !options.dist) {
    throw new Error(
      "usage: --backend B --dist D [--phone P] [--minutes M] [--sample-seconds S] [--json F]" +
        " [--console-objects keep|text] [--heap-diff yes|no]",
    );
  }
  if (!(options.minutes > 0) || !(options.sampleSeconds > 0)) {
    throw new Error("--minutes and --sample-seconds must be positive numbers");
  }
  return options;
}

// Runs in the page before its own script: counts requests in flight per
// method and path from the page's side, and keeps every long task.
function instrumentPage() {
  const stats = {
    inFlight: {},
    maxInFlight: {},
    count: {},
    slowestMs: {},
    longTasks: [],
    longFrames: [],
  };
  window.__benchStats = stats;
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const url = new URL(typeof input === "string" ? input : input.url, location.href);
    const key = `${init?.method ?? "GET"} ${url.pathname}`;
    stats.inFlight[key] = (stats.inFlight[key] ?? 0) + 1;
    stats.maxInFlight[key] = Math.max(stats.maxInFlight[key] ?? 0, stats.inFlight[key]);
    stats.count[key] = (stats.count[key] ?? 0) + 1;
    const started = performance.now();
    const settle = () => {
      stats.inFlight[key] -= 1;
      stats.slowestMs[key] = Math.max(stats.slowestMs[key] ?? 0, performance.now() - started);
    };
    // Settled when the body has been read, as the request layer always reads it.
    return realFetch(input, init).then(
      (response) => {
        const clone = response.clone();
        clone.arrayBuffer().then(settle, settle);
        return response;
      },
      (error) => {
        settle();
        throw error;
      },
    );
  };
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      stats.longTasks.push({ start: Math.round(entry.startTime), ms: Math.round(entry.duration) });
    }
  }).observe({ type: "longtask", buffered: true });
  // Long animation frames name the scripts that ran in them, which a long
  // task does not: the page's own work, or time the machine gave elsewhere.
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      const scripts = entry.scripts.map((script) => ({
        invoker: script.invoker,
        ms: Math.round(script.duration),
      }));
      stats.longFrames.push({
        start: Math.round(entry.startTime),
        ms: Math.round(entry.duration),
        scriptMs: scripts.reduce((sum, script) => sum + script.ms, 0),
        scripts: scripts.sort((a, b) => b.ms - a.ms).slice(0, 3),
      });
    }
  }).observe({ type: "long-animation-frame", buffered: true });
}

// A driven browser keeps every object passed to the console alive for its
// inspector (the driver's handles are never released), which a page running in
// the host does not. The page's console lines are therefore handed on as text:
// the same formatting work, none of the driver's retention.
function consoleAsText() {
  const text = (value) => {
    if (typeof value === "string") return value;
    try {
      return JSON.stringify(value) ?? String(value);
    } catch {
      return String(value);
    }
  };
  for (const level of ["log", "info", "warn", "error", "debug"]) {
    const real = console[level].bind(console);
    console[level] = (...args) => real(args.map(text).join(" "));
  }
}

// Pairs the simulator through the page's own dialog and lets it feed every card.
async function feedPhone(page, payload) {
  const phone = await Phone.start(["--name", "Bench Phone"]);
  phone.run(`connect 127.0.0.1 ${payload.tcp_port}`);
  await phone.expect(/^event connected /);
  phone.run(`pair token=${payload.pairing_token}`);
  await page.getByRole("button", { name: "Allow" }).click({ timeout: 15000 });
  await phone.expect(/^event paired /);
  const now = Date.now();
  const packets = [
    ["kdeconnect.clipboard", { content: "Bench clipboard text" }],
    [
      "kdeconnect.sms.messages",
      {
        messages: [
          {
            _id: 1,
            thread_id: 1,
            addresses: [{ address: "+1 555 0100" }],
            body: "Hi",
            date: now - 60000,
            type: 1,
            read: 0,
          },
          {
            _id: 2,
            thread_id: 1,
            addresses: [{ address: "+1 555 0100" }],
            body: "Hello!",
            date: now - 30000,
            type: 2,
            read: 1,
          },
          {
            _id: 3,
            thread_id: 2,
            addresses: [{ address: "5550199" }],
            body: "Lunch?",
            date: now - 90000,
            type: 1,
            read: 1,
          },
        ],
      },
    ],
    [
      "kdeconnect.notification",
      {
        id: "n1",
        appName: "Chat",
        title: "Alex",
        text: "Are you there?",
        time: String(now),
        requestReplyId: "r1",
        isClearable: true,
      },
    ],
    ["kdeconnect.mpris", { playerList: ["Music"], supportAlbumArtPayload: false }],
    [
      "kdeconnect.mpris",
      { player: "Music", isPlaying: true, title: "Song", artist: "Band", volume: 40 },
    ],
  ];
  for (const [type, body] of packets) phone.run(`send ${type} ${JSON.stringify(body)}`);
  // A selected conversation adds the thread poll.
  const convo = page.locator(".messages-convo").first();
  await convo.waitFor({ timeout: 15000 });
  await convo.click();
  await page.locator(".media-panel").nth(1).waitFor({ timeout: 15000 });
  return phone;
}

// Self size and count per node type and name, from a heap snapshot's JSON.
async function heapSummary(cdp) {
  const chunks = [];
  const onChunk = ({ chunk }) => chunks.push(chunk);
  cdp.on("HeapProfiler.addHeapSnapshotChunk", onChunk);
  await cdp.send("HeapProfiler.takeHeapSnapshot", { reportProgress: false });
  cdp.off("HeapProfiler.addHeapSnapshotChunk", onChunk);
  const snapshot = JSON.parse(chunks.join(""));
  const fields = snapshot.snapshot.meta.node_fields;
  const types = snapshot.snapshot.meta.node_types[0];
  const [typeAt, nameAt, sizeAt] = ["type", "name", "self_size"].map((f) => fields.indexOf(f));
  const summary = new Map();
  for (let i = 0; i < snapshot.nodes.length; i += fields.length) {
    const key =
      `${types[snapshot.nodes[i + typeAt]]} ${snapshot.strings[snapshot.nodes[i + nameAt]]}`.slice(
        0,
        80,
      );
    const entry = summary.get(key) ?? { count: 0, size: 0 };
    entry.count += 1;
    entry.size += snapshot.nodes[i + sizeAt];
    summary.set(key, entry);
  }
  return summary;
}

function heapGrowth(before, after) {
  const rows = [];
  for (const [key, now] of after) {
    const then = before.get(key) ?? { count: 0, size: 0 };
    if (now.size !== then.size)
      rows.push({ key, count: now.count - then.count, size: now.size - then.size });
  }
  for (const [key, then] of before) {
    if (!after.has(key)) rows.push({ key, count: -then.count, size: -then.size });
  }
  return rows.sort((a, b) => b.size - a.size);
}

function slopePerMinute(points) {
  const n = points.length;
  if (n < 2) return 0;
  const mx = points.reduce((s, p) => s + p.x, 0) / n;
  const my = points.reduce((s, p) => s + p.y, 0) / n;
  const num = points.reduce((s, p) => s + (p.x - mx) * (p.y - my), 0);
  const den = points.reduce((s, p) => s + (p.x - mx) ** 2, 0);
  return den === 0 ? 0 : (num / den) * 60;
}

const kb = (bytes) => (bytes / 1024).toFixed(0);

async function main() {
  const options = parseArgs(process.argv.slice(2));
  // The shared test harness finds the programs in the environment, as under CTest.
  process.env.HALCYRA_BACKEND_BIN = options.backend;
  process.env.HALCYRA_UI_DIST = options.dist;
  if (options.phone) process.env.HALCYRA_PHONE_BIN = options.phone;
  const stack = await startStack();
  let phone;
  const consoleProblems = [];
  try {
    await stack.context.addInitScript(instrumentPage);
    if (!options.consoleObjects) await stack.context.addInitScript(consoleAsText);
    const page = await stack.newPage();
    // The phone pairs with the code the page shows; asking for another would void it.
    const shownPayload = page.waitForResponse(
      (response) => new URL(response.url()).pathname === "/pairing/qr-payload",
    );
    page.on("console", (m) => {
      if (m.type() === "error") consoleProblems.push(m.text());
    });
    page.on("pageerror", (e) => consoleProblems.push(String(e)));
    const cdp = await stack.context.newCDPSession(page);
    await cdp.send("Performance.enable");
    await page.goto(stack.pageUrl);
    await page.locator(".media-card").waitFor({ timeout: 15000 });
    if (options.phone) {
      phone = await feedPhone(page, await (await shownPayload).json());
    }
    await waitFor(
      "every card to show",
      async () => (await page.locator(".dashboard-grid .card").count()) >= 7,
    );

    const sample = async (t) => {
      // What survives a full collection is what the page holds on to; the
      // inspector's own store of console lines is not the page's.
      await cdp.send("Runtime.discardConsoleEntries");
      await cdp.send("HeapProfiler.collectGarbage");
      const heap = await cdp.send("Runtime.getHeapUsage");
      const { metrics } = await cdp.send("Performance.getMetrics");
      const metric = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
      return {
        t,
        heapUsed: heap.usedSize,
        heapTotal: heap.totalSize,
        nodes: metric("Nodes"),
        listeners: metric("JSEventListeners"),
        scriptSeconds: metric("ScriptDuration"),
        taskSeconds: metric("TaskDuration"),
      };
    };

    // Start-up (parsing, the first render and answers, the QR code, pairing) is
    // not steady state; neither are the seconds right after it.
    await sleep(SETTLE_MS);
    const measureFrom = await page.evaluate(() => performance.now());
    const started = Date.now();
    const endAt = started + options.minutes * 60000;
    const samples = [await sample(0)];
    console.log(
      `page bench: ${options.minutes} min, a sample every ${options.sampleSeconds} s` +
        (options.phone ? ", with a paired phone simulator" : ", no phone") +
        (options.consoleObjects ? ", console objects kept" : ", console lines as text"),
    );
    console.log("   t(s)  heap used KB  heap total KB  DOM nodes  listeners");
    const print = (s) =>
      console.log(
        `${String(s.t).padStart(7)}  ${kb(s.heapUsed).padStart(12)}  ${kb(s.heapTotal).padStart(13)}` +
          `  ${String(s.nodes).padStart(9)}  ${String(s.listeners).padStart(9)}`,
      );
    print(samples[0]);
    let firstHeap = null;
    while (Date.now() < endAt) {
      await sleep(Math.min(options.sampleSeconds * 1000, endAt - Date.now()));
      const s = await sample(Math.round((Date.now() - started) / 1000));
      samples.push(s);
      print(s);
      if (options.heapDiff && firstHeap === null && s.t >= 60) firstHeap = await heapSummary(cdp);
    }
    let growth = [];
    if (options.heapDiff && firstHeap !== null) {
      await cdp.send("Runtime.discardConsoleEntries");
      await cdp.send("HeapProfiler.collectGarbage");
      growth = heapGrowth(firstHeap, await heapSummary(cdp));
    }
    const stats = await page.evaluate(() => window.__benchStats);
    const startupTasks = stats.longTasks.filter((task) => task.start < measureFrom);
    const steadyTasks = stats.longTasks.filter((task) => task.start >= measureFrom);
    // The frame that held each long task, with the scripts that ran in it.
    const frameOf = (task) =>
      stats.longFrames.find(
        (frame) => frame.start <= task.start + 1 && task.start < frame.start + frame.ms,
      );
    const measuredMinutes = (samples.at(-1).t - samples[0].t) / 60;
    const perMinute = (field) =>
      measuredMinutes > 0
        ? Math.round(((samples.at(-1)[field] - samples[0][field]) * 1000) / measuredMinutes)
        : 0;

    // The first minute warms up (code, caches); the trend is taken after it.
    const steady = samples.filter((s) => s.t >= 60);
    const trend = steady.length >= 2 ? steady : samples;
    const used = trend.map((s) => s.heapUsed);
    const report = {
      minutes: options.minutes,
      phone: Boolean(options.phone),
      consoleObjects: options.consoleObjects,
      heap: {
        firstKB: Math.round(trend[0].heapUsed / 1024),
        lastKB: Math.round(trend.at(-1).heapUsed / 1024),
        minKB: Math.round(Math.min(...used) / 1024),
        maxKB: Math.round(Math.max(...used) / 1024),
        slopeKBPerMinute: Number(
          slopePerMinute(trend.map((s) => ({ x: s.t, y: s.heapUsed / 1024 }))).toFixed(2),
        ),
      },
      domNodes: { first: trend[0].nodes, last: trend.at(-1).nodes },
      requests: Object.keys(stats.count)
        .sort()
        .map((key) => ({
          request: key,
          count: stats.count[key],
          maxInFlight: stats.maxInFlight[key],
          slowestMs: Math.round(stats.slowestMs[key] ?? 0),
        })),
      mainThreadMsPerMinute: {
        script: perMinute("scriptSeconds"),
        tasks: perMinute("taskSeconds"),
      },
      longTasks: {
        over50ms: steadyTasks.length,
        longestMs: Math.max(0, ...steadyTasks.map((task) => task.ms)),
        list: steadyTasks.map((task) => ({ ...task, frame: frameOf(task) ?? null })),
        duringStartup: startupTasks,
      },
      consoleErrors: consoleProblems,
      heapGrowth: growth.slice(0, 40),
      samples,
    };

    console.log("\nrequests (from the page's side):");
    console.log("  count  max in flight  slowest ms  request");
    for (const r of report.requests) {
      console.log(
        `${String(r.count).padStart(7)}  ${String(r.maxInFlight).padStart(13)}  ${String(r.slowestMs).padStart(10)}  ${r.request}`,
      );
    }
    console.log(
      `\nheap after GC, from minute 1 on: ${report.heap.firstKB} KB -> ${report.heap.lastKB} KB ` +
        `(min ${report.heap.minKB}, max ${report.heap.maxKB}; trend ${report.heap.slopeKBPerMinute} KB/min)`,
    );
    console.log(`DOM nodes: ${report.domNodes.first} -> ${report.domNodes.last}`);
    console.log(
      `long tasks over 50 ms while measuring: ${report.longTasks.over50ms}` +
        (report.longTasks.over50ms ? ` (longest ${report.longTasks.longestMs} ms)` : ""),
    );
    for (const task of report.longTasks.list) {
      const scripts = task.frame
        ? `; scripts in its frame ${task.frame.scriptMs} ms` +
          task.frame.scripts.map((script) => `, ${script.invoker} ${script.ms} ms`).join("")
        : "";
      console.log(`  at ${task.start} ms: ${task.ms} ms${scripts}`);
    }
    console.log(
      `main thread per minute of steady state: script ${report.mainThreadMsPerMinute.script} ms,` +
        ` all tasks ${report.mainThreadMsPerMinute.tasks} ms`,
    );
    console.log(
      `long tasks during start-up (before ${Math.round(measureFrom)} ms): ` +
        (startupTasks.map((task) => `${task.ms} ms`).join(", ") || "none"),
    );
    if (options.heapDiff) {
      const total = growth.reduce((sum, row) => sum + row.size, 0);
      console.log(`\nheap snapshot, end minus first minute: ${(total / 1024).toFixed(1)} KB`);
      console.log("  size B  count  node");
      for (const row of growth.slice(0, 15)) {
        console.log(
          `${String(row.size).padStart(8)}  ${String(row.count).padStart(5)}  ${row.key}`,
        );
      }
    }
    console.log(`console errors: ${consoleProblems.length}`);
    for (const text of consoleProblems.slice(0, 10)) console.log(`  ${text}`);
    if (options.json) await writeFile(options.json, JSON.stringify(report, null, 2));
  } finally {
    await phone?.remove();
    await stack.close();
  }
}

await main();
