// Screen mirroring as the user sees it: the phone simulator shares a 1080p clip over the real
// TLS link, the backend relays it, and the built page in Debian's chromium decodes and draws it
// (WebCodecs, software decoding in headless chromium). Measures, at 1080p30 and 1080p60 with 1
// and 4 viewers:
//   - latency: from the simulator handing a picture to its connection to the page drawing that
//     picture on the viewer's canvas, and to the next animation frame after the draw (when the
//     picture can first be on screen). Both ends read the same machine clock: the simulator
//     notes each picture's send time (screen-share ... stamps=FILE), the page notes its draws
//     (performance.timeOrigin + performance.now()). The picture is known by its number, which
//     the clip carries as 16 black/white blocks along its top edge;
//     The page also notes the wall clock at each draw, and the bench reports how far it is from
//     the page's stamp (it stays within the millisecond Date.now() rounds to);
//   - first picture: from the click on "Open Viewer", as the page's own click handler sees it
//     (the automation's click arrives 100–300 ms after the bench asks for it on a loaded
//     machine, which is not the viewer's time), to the first picture drawn;
//   - dropped pictures: pictures sent while the viewer was showing the stream that it never drew;
//   - the backend's share of the latency: from the send to the picture's arrival at a plain
//     WebSocket client of /screen/ws-stream in this process (no decoding), the picture known by
//     its last bytes;
//   - where the page's time goes: chunks handed to the decoder and frames out of it per second,
//     the decoder's queue (decodeQueueSize at each decode()), the time from a chunk's decode()
//     to its frame, what drawImage of a frame costs, and the CPU of each of the browser's
//     processes, the backend and the simulator while the viewers are open.
// The clips are made at bench time with Debian's ffmpeg and libx264 (testsrc2, 8 Mbit/s, no
// B-frames, a key frame every 2 s). The machine's load average is reported with the numbers.
//
//   node bench/page/screen_latency_bench.mjs --backend <halcyra-backend> --dist <page build>
//        --phone <halcyra-phone> [--seconds 10] [--fps 30,60] [--viewers 1,4]
//        [--read-numbers yes|no] [--engine software|auto|swiftshader-gpu] [--json FILE]
//        [--clips DIR] [--canvas-options '{"alpha":false}']
//
// --read-numbers no leaves the canvas unread (no latency then, only how fast pictures are
// drawn), to see what reading the number back costs the page. --engine chooses how chromium
// draws (see ENGINES; the default is the test suite's software drawing), --canvas-options gives
// the viewer's canvas other 2D context options, to compare them. --clips DIR keeps the clips
// there between runs (delete them afterwards: about 10 MiB each).
//
// Use an optimised build: a sanitizer build's backend costs far more per picture.

import { execFile } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { readFile, rm, writeFile } from "node:fs/promises";
import { cpus, loadavg } from "node:os";
import path from "node:path";
import { promisify } from "node:util";

import { CHROMIUM_FLAGS, backendFetch, startStack } from "../../tests/harness/browser.mjs";
import { descendants } from "../../tests/harness/child.mjs";
import { openEvents } from "../../tests/harness/events.mjs";
import { splitMessages } from "../../tests/browser/h264_clip.mjs";
import { Phone, pairPhone } from "../../tests/harness/phone.mjs";
import { makeTempDir, sleep, waitFor } from "../../tests/harness/util.mjs";
import { streamSocket } from "../../tests/screen/viewer_checks.mjs";

const WIDTH = 1920;
const HEIGHT = 1080;
// The picture number: 16 blocks of 96×64 pixels along the top edge, bit 0 leftmost.
const BITS = 16;
const BLOCK_W = 96;
const BLOCK_H = 64;

// How chromium draws. "software" (the default) is the test suite's command line: no GPU
// process, so canvas, compositing and video decoding are all done on the CPU, which is what
// chromium itself chooses on a machine without a usable GPU ("auto" lets it choose: on this
// machine it ends up the same, with a GPU process serving WebGL only). "swiftshader-gpu" makes
// it treat the SwiftShader software GPU as a real one (accelerated canvas and compositing, all
// emulated on the CPU): chromium's own blocklist refuses that, and it is here only to show why.
const ENGINES = {
  software: CHROMIUM_FLAGS,
  auto: CHROMIUM_FLAGS.filter((flag) => flag !== "--disable-gpu"),
  "swiftshader-gpu": [
    ...CHROMIUM_FLAGS.filter((flag) => flag !== "--disable-gpu"),
    "--ignore-gpu-blocklist",
    "--use-gl=angle",
    "--use-angle=swiftshader",
  ],
};

function parseArgs(argv) {
  const options = {
    seconds: 10,
    fps: [30, 60],
    viewers: [1, 4],
    readNumbers: true,
    engine: "software",
    canvasOptions: null,
  };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`missing value for ${key}`);
    if (["--backend", "--dist", "--phone", "--json", "--clips"].includes(key)) {
      options[key.slice(2)] = path.resolve(value);
    } else if (key === "--seconds") {
      options.seconds = Number(value);
    } else if (key === "--fps" || key === "--viewers") {
      options[key.slice(2)] = value.split(",").map(Number);
    } else if (key === "--canvas-options") {
      options.canvasOptions = JSON.parse(value);
    } else if (key === "--engine" && value in ENGINES) {
      options.engine = value;
    } else if (key === "--read-numbers") {
      options.readNumbers = value !== "no";
    } else {
      throw new Error(`unknown option ${key}`);
    }
  }
  if (!options.backend || !options.dist || !options.phone || !(options.seconds > 0)) {
    throw new Error("usage: --backend B --dist D --phone P [--seconds S] [--json F]");
  }
  return options;
}

async function makeNumberedClip(file, fps, seconds) {
  const number =
    `color=c=black:s=${BITS * BLOCK_W}x${BLOCK_H}:r=${fps},format=gray,` +
    `geq=lum='if(bitand(floor(N/pow(2,floor(X/${BLOCK_W}))),1),235,16)',format=yuv420p[bits];`;
  const graph =
    `testsrc2=s=${WIDTH}x${HEIGHT}:r=${fps},format=yuv420p[bg];` +
    number +
    `[bg][bits]overlay=0:0:shortest=1[out0]`;
  const started = Date.now();
  await promisify(execFile)(
    "ffmpeg",
    [
      ...["-hide_banner", "-loglevel", "error", "-nostdin", "-y"],
      ...["-f", "lavfi", "-i", graph, "-frames:v", String(fps * seconds)],
      // Like a phone's screen encoder: no B-frames, one slice per picture, a steady rate.
      ...["-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "high"],
      ...["-pix_fmt", "yuv420p", "-bf", "0", "-g", String(fps * 2), "-b:v", "8M"],
      ...["-maxrate", "8M", "-bufsize", "4M", "-threads", "2", "-f", "h264", file],
    ],
    { maxBuffer: 1 << 20 },
  ).catch((error) => {
    if (error.code === "ENOENT") throw new Error("ffmpeg not found: run tools/install-deps");
    throw error;
  });
  const size = (await readFile(file)).length;
  console.log(
    `clip ${WIDTH}x${HEIGHT}@${fps}: ${fps * seconds} pictures, ${(size / 2 ** 20).toFixed(1)} MiB,` +
      ` made in ${((Date.now() - started) / 1000).toFixed(1)} s`,
  );
}

// Runs in every page before its own script: notes each picture drawn on the viewer's canvas
// with its number, the time of the draw and the time of the next animation frame.
function instrumentPage({ bits, blockW, blockH, readNumbers, canvasOptions }) {
  const draws = [];
  window.__screenDraws = draws;
  // Where the page's time goes: chunks handed to the decoder, the decoder's queue, the time
  // from a chunk's decode() to its frame coming out, and what the draw itself costs.
  // clockOffsets: the wall clock (the simulator's clock) minus the page's stamps, at each draw;
  // it must stay within a millisecond or so for the latencies to mean anything.
  const profile = {
    decodes: [],
    outputs: [],
    drawMs: [],
    readMs: [],
    configs: [],
    clockOffsets: [],
    openedAt: null,
  };
  window.__screenProfile = profile;
  const now = () => performance.timeOrigin + performance.now();
  // The user's click on "Open Viewer", on the page's own clock.
  document.addEventListener(
    "click",
    (event) => {
      const button = event.target instanceof Element ? event.target.closest("button") : null;
      if (button?.textContent?.trim() === "Open Viewer" && profile.openedAt === null) {
        profile.openedAt = now();
      }
    },
    true,
  );
  const Native = window.VideoDecoder;
  if (typeof Native === "function") {
    const decodedAt = new Map();
    window.VideoDecoder = class extends Native {
      constructor(init) {
        super({
          ...init,
          output: (frame) => {
            const at = now();
            const from = decodedAt.get(frame.timestamp);
            decodedAt.delete(frame.timestamp);
            profile.outputs.push({ at, decodeToOutput: from === undefined ? null : at - from });
            init.output(frame);
          },
        });
      }
      configure(config) {
        profile.configs.push(config);
        return super.configure(config);
      }
      decode(chunk) {
        decodedAt.set(chunk.timestamp, now());
        profile.decodes.push({ at: now(), queue: this.decodeQueueSize, bytes: chunk.byteLength });
        return super.decode(chunk);
      }
    };
  }
  // --canvas-options: the viewer's canvas gets its 2D context with these options instead.
  if (canvasOptions !== null) {
    const getContext = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (id, options) {
      const viewer = id === "2d" && this.classList.contains("screen-canvas");
      return getContext.call(this, id, viewer ? canvasOptions : options);
    };
  }
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (...args) {
    const before = performance.now();
    const result = draw.apply(this, args);
    if (this.canvas.classList.contains("screen-canvas")) {
      const drawn = performance.timeOrigin + performance.now();
      profile.drawMs.push(drawn - performance.timeOrigin - before);
      profile.clockOffsets.push(Date.now() - drawn);
      const row = readNumbers ? this.getImageData(0, blockH / 2, bits * blockW, 1).data : [];
      let n = readNumbers ? 0 : -1;
      for (let b = 0; readNumbers && b < bits; b += 1) {
        const x = b * blockW + blockW / 2;
        const luma = (row[x * 4] + row[x * 4 + 1] + row[x * 4 + 2]) / 3;
        if (luma > 128) n |= 1 << b;
      }
      if (readNumbers) profile.readMs.push(performance.now() + performance.timeOrigin - drawn);
      const entry = { n, drawn, frame: null };
      draws.push(entry);
      requestAnimationFrame(() => {
        entry.frame = performance.timeOrigin + performance.now();
      });
    }
    return result;
  };
}

const tail = (bytes) => Buffer.from(bytes.subarray(Math.max(0, bytes.length - 32))).toString("hex");

// Picture number in the clip by the last bytes of the picture (the end of its last slice).
async function pictureIndex(clip) {
  const index = new Map();
  let n = 0;
  for (const message of splitMessages(await readFile(clip))) {
    const type = message[message[2] === 1 ? 3 : 4] & 0x1f;
    if (type === 7 || type === 8) continue;
    index.set(tail(message), n);
    n += 1;
  }
  return index;
}

// A viewer without a page: notes when each picture arrives from the backend.
function relayProbe(token, index) {
  const arrivals = [];
  const socket = streamSocket(token);
  socket.on("message", (data, binary) => {
    const at = performance.timeOrigin + performance.now();
    if (!binary) return;
    const n = index.get(tail(data));
    if (n !== undefined) arrivals.push({ n, at });
  });
  return { arrivals, close: () => socket.close() };
}

function relayLatency(stamps, arrivals) {
  const latencies = [];
  for (const a of arrivals) {
    const send = stamps.filter((s) => s.n === a.n && s.at <= a.at).at(-1);
    if (send) latencies.push(a.at - send.at);
  }
  latencies.sort((x, y) => x - y);
  return {
    pictures: latencies.length,
    median: percentile(latencies, 50),
    p95: percentile(latencies, 95),
    max: latencies.at(-1),
  };
}

function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(") ") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100; // utime + stime, in clock ticks
}

// CPU seconds so far of every process this bench started (the browser's processes by their
// --type, the backend, the simulator).
function cpuByProgram() {
  const totals = {};
  for (const pid of descendants(process.pid)) {
    let cpu;
    let program;
    try {
      cpu = cpuSeconds(pid);
      // Chromium's child processes rewrite their command line as one string with spaces.
      const args = readFileSync(`/proc/${pid}/cmdline`, "utf8").split(/[\0 ]/);
      const base = path.basename(args[0]);
      const type = args.find((a) => a.startsWith("--type="))?.slice(7);
      const sub = args.find((a) => a.startsWith("--utility-sub-type="))?.slice(19);
      program = /chrom/.test(base)
        ? `chromium ${type === undefined ? "browser" : (sub ?? type)}`
        : base;
    } catch {
      continue; // gone meanwhile
    }
    totals[program] = (totals[program] ?? 0) + cpu;
  }
  return totals;
}

function cpuShares(before, after, seconds) {
  const shares = {};
  for (const [program, cpu] of Object.entries(after)) {
    const used = cpu - (before[program] ?? 0);
    if (used > 0.005) shares[program] = (used / seconds) * 100;
  }
  return shares;
}

function percentile(sorted, p) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

const ms = (value) => (Number.isFinite(value) ? value.toFixed(1) : "–");

// Pairs each draw with a send of the same picture number. The clip loops every 10 s, so a
// number recurs: a viewer draws pictures in the order they were sent, and its first picture was
// sent after its "Open Viewer" (it waits for a key frame after joining), so each draw takes the
// earliest send of its number after the send of the picture drawn before it. Taking the latest
// send before the draw instead would pair a picture that waited longer than one loop with the
// next loop's send, and report its latency 10 s short.
function analyse(stamps, viewer, seconds) {
  const sends = new Map();
  for (const s of stamps) {
    if (!sends.has(s.n)) sends.set(s.n, []);
    sends.get(s.n).push(s);
  }
  const latencies = [];
  const toFrame = [];
  const drawnSends = new Set();
  let unmatched = 0;
  let after = viewer.openedAt;
  for (const d of viewer.draws) {
    const send = (sends.get(d.n) ?? []).find((s) => s.at >= after && s.at <= d.drawn);
    if (!send) {
      unmatched += 1;
      continue;
    }
    after = send.at + 0.001;
    drawnSends.add(send);
    latencies.push(d.drawn - send.at);
    if (d.frame !== null) toFrame.push(d.frame - send.at);
  }
  // Dropped: pictures sent between the first and the last picture this viewer drew, not drawn.
  const drawnTimes = [...drawnSends].map((s) => s.at);
  const from = Math.min(...drawnTimes);
  const to = Math.max(...drawnTimes);
  const window = stamps.filter((s) => s.at >= from && s.at <= to);
  const dropped = window.filter((s) => !drawnSends.has(s)).length;
  // Sent while the viewer was open, and of those the ones sent after the last one it drew (still
  // on their way, or in the decoder's queue, when the run ended).
  const end = viewer.openedAt + seconds * 1000;
  const sentDuring = stamps.filter((s) => s.at >= viewer.openedAt && s.at <= end);
  const behind = sentDuring.filter((s) => s.at > to).length;
  const lastLatency = latencies.at(-1);
  const sorted = (values) => values.filter((v) => v !== null).sort((a, b) => a - b);
  const p = viewer.profile;
  const queue = sorted(p.decodes.map((d) => d.queue));
  const decodeToOutput = sorted(p.outputs.map((o) => o.decodeToOutput));
  const drawMs = sorted(p.drawMs);
  const readMs = sorted(p.readMs);
  const offsets = sorted(p.clockOffsets);
  const pageProfile = {
    decodedPerSecond: p.decodes.length / seconds,
    outputPerSecond: p.outputs.length / seconds,
    decodeQueue: { median: percentile(queue, 50), max: queue.at(-1) },
    decodeToOutput: { median: percentile(decodeToOutput, 50), p95: percentile(decodeToOutput, 95) },
    drawImage: { median: percentile(drawMs, 50), p95: percentile(drawMs, 95) },
    readNumber: { median: percentile(readMs, 50), p95: percentile(readMs, 95) },
    decoderConfig: p.configs.at(-1) ?? null,
    clockOffset: { min: offsets[0], median: percentile(offsets, 50) },
  };
  latencies.sort((a, b) => a - b);
  toFrame.sort((a, b) => a - b);
  return {
    sentDuring: sentDuring.length,
    drawnPerSecond: viewer.draws.length / seconds,
    notYetDrawnAtEnd: behind,
    lastLatency,
    drawn: viewer.draws.length,
    unmatched,
    sentWhileShown: window.length,
    dropped,
    // From the click as the page saw it; the bench's own stamp before the click as a fallback.
    firstPictureMs: viewer.draws.length
      ? viewer.draws[0].drawn - (viewer.profile.openedAt ?? viewer.openedAt)
      : NaN,
    clickSeenAfterMs:
      viewer.profile.openedAt === null ? NaN : viewer.profile.openedAt - viewer.openedAt,
    latency: {
      median: percentile(latencies, 50),
      p95: percentile(latencies, 95),
      max: latencies.at(-1),
    },
    toAnimationFrame: { median: percentile(toFrame, 50), p95: percentile(toFrame, 95) },
    page: pageProfile,
  };
}

async function runCase({ stack, phone, dir, clipDir, fps, viewers, seconds }) {
  const stampsFile = path.join(dir, `stamps-${fps}-${viewers}.txt`);
  const clip = path.join(clipDir, `clip${fps}.h264`);
  const api = async (route) => (await backendFetch(stack.token, route)).json();
  // Only a share the user asked for is taken: ask, as the screen card does.
  await backendFetch(stack.token, `/screen/devices/${phone.id}/start`, { method: "POST" });
  await phone.expect(/^event packet kdeconnect\.halcyra\.screen\.request /);
  phone.run(`screen-share ${clip} fps=${fps} loop stamps=${stampsFile}`);
  await phone.expect(/^event screen-streaming/);
  await waitFor("streaming", async () => (await api("/screen/state")).streaming === true, 20000);

  const probe = relayProbe(stack.token, await pictureIndex(clip));
  const pages = [];
  for (let i = 0; i < viewers; i += 1) {
    const page = await stack.newPage();
    await page.goto(stack.pageUrl);
    await page.getByRole("button", { name: "Open Viewer" }).waitFor({ timeout: 15000 });
    pages.push(page);
  }
  const pid = stack.backend.child.proc.pid;
  const load = loadavg()[0];
  const cpuBefore = cpuSeconds(pid);
  const programsBefore = cpuByProgram();
  const opened = [];
  for (const page of pages) {
    opened.push(Date.now());
    await page.getByRole("button", { name: "Open Viewer" }).click();
  }
  await sleep(seconds * 1000);
  const cpu = cpuSeconds(pid) - cpuBefore;
  const programs = cpuShares(programsBefore, cpuByProgram(), seconds);
  const results = [];
  for (const [i, page] of pages.entries()) {
    const { draws, profile } = await page.evaluate(() => ({
      draws: window.__screenDraws.slice(),
      profile: window.__screenProfile,
    }));
    results.push({ draws, profile, openedAt: opened[i] });
  }
  const loadAfter = loadavg()[0];
  probe.close();
  for (const page of pages) await page.close();
  phone.run("screen-end");
  await phone.expect(/^event screen-(ended|failed)/);
  await waitFor("share ended", async () => (await api("/screen/state")).streaming !== true, 20000);

  const stamps = (await readFile(stampsFile, "utf8"))
    .trim()
    .split("\n")
    .map((line) => line.split(" ").map(Number))
    .map(([n, micros]) => ({ n, at: micros / 1000 }));
  const perViewer = results.map((viewer) => analyse(stamps, viewer, seconds));
  const relay = relayLatency(stamps, probe.arrivals);
  return {
    fps,
    viewers,
    load: [load, loadAfter],
    backendCpuPercent: (cpu / seconds) * 100,
    cpuPercentByProgram: programs,
    relay,
    perViewer,
  };
}

function report(result) {
  const { fps, viewers, perViewer, load, backendCpuPercent, relay, cpuPercentByProgram } = result;
  console.log(
    `\n1080p${fps}, ${viewers} viewer(s): load average ${load[0].toFixed(2)} → ` +
      `${load[1].toFixed(2)} on ${cpus().length} cores; backend CPU ${backendCpuPercent.toFixed(1)} %`,
  );
  console.log(
    `  send → arrival at a WebSocket client of the backend: ${relay.pictures} pictures, median ` +
      `${ms(relay.median)}, p95 ${ms(relay.p95)}, max ${ms(relay.max)} ms`,
  );
  console.log(
    `  CPU while open (% of one core): ${Object.entries(cpuPercentByProgram)
      .sort((a, b) => b[1] - a[1])
      .map(([program, share]) => `${program} ${share.toFixed(0)}`)
      .join(", ")}`,
  );
  perViewer.forEach((v, i) => {
    console.log(
      `  viewer ${i + 1}: first picture ${ms(v.firstPictureMs)} ms; latency to draw median ` +
        `${ms(v.latency.median)}, p95 ${ms(v.latency.p95)}, max ${ms(v.latency.max)}, last ` +
        `${ms(v.lastLatency)} ms; to the next animation frame median ` +
        `${ms(v.toAnimationFrame.median)}, p95 ${ms(v.toAnimationFrame.p95)} ms`,
    );
    console.log(
      `            sent while open ${v.sentDuring}, drawn ${v.drawn} ` +
        `(${v.drawnPerSecond.toFixed(1)}/s), skipped ${v.dropped} of the ${v.sentWhileShown} ` +
        `sent between its first and last drawn, ${v.notYetDrawnAtEnd} not yet drawn at the end` +
        `${v.unmatched ? `, ${v.unmatched} draws unmatched` : ""}`,
    );
    const g = v.page;
    console.log(
      `            page: ${g.decodedPerSecond.toFixed(1)} chunks/s to the decoder, ` +
        `${g.outputPerSecond.toFixed(1)} frames/s out; decode queue median ` +
        `${g.decodeQueue.median}, max ${g.decodeQueue.max}; decode() → frame median ` +
        `${ms(g.decodeToOutput.median)}, p95 ${ms(g.decodeToOutput.p95)} ms; drawImage median ` +
        `${ms(g.drawImage.median)}, p95 ${ms(g.drawImage.p95)} ms; reading the number median ` +
        `${ms(g.readNumber.median)} ms; decoder ` +
        `${g.decoderConfig ? `${g.decoderConfig.codec} ${g.decoderConfig.hardwareAcceleration}` : "none"}`,
    );
    console.log(
      `            clocks: wall clock − page stamp min ${ms(g.clockOffset.min)}, median ` +
        `${ms(g.clockOffset.median)} ms over the draws; the page saw the click ` +
        `${ms(v.clickSeenAfterMs)} ms after the bench stamped it`,
    );
  });
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  process.env.HALCYRA_BACKEND_BIN = options.backend;
  process.env.HALCYRA_UI_DIST = options.dist;
  process.env.HALCYRA_PHONE_BIN = options.phone;
  const dir = await makeTempDir("halcyra-screen-bench-");
  let stack;
  let phone;
  let events;
  const all = [];
  try {
    // --clips keeps the clips between runs (the caller deletes them); made once when missing.
    const clipDir = options.clips ?? dir;
    for (const fps of options.fps) {
      const clip = path.join(clipDir, `clip${fps}.h264`);
      if (!options.clips || !existsSync(clip)) await makeNumberedClip(clip, fps, 10);
    }
    // The page's backend port is one for the whole machine: wait while another run holds it.
    for (let attempt = 1; ; attempt += 1) {
      try {
        stack = await startStack({ browserFlags: ENGINES[options.engine] });
        break;
      } catch (error) {
        if (!/already taken/.test(String(error)) || attempt === 40) throw error;
        console.log("port 8765 is taken; trying again in 15 s");
        await sleep(15000);
      }
    }
    await stack.context.addInitScript(instrumentPage, {
      bits: BITS,
      blockW: BLOCK_W,
      blockH: BLOCK_H,
      readNumbers: options.readNumbers,
      canvasOptions: options.canvasOptions,
    });
    events = await openEvents({ port: stack.backend.port, token: stack.token });
    phone = await Phone.start(["--name", "Bench Phone"]);
    await pairPhone(stack.backend, events, phone);
    for (const fps of options.fps) {
      for (const viewers of options.viewers) {
        const result = await runCase({
          stack,
          phone,
          dir,
          clipDir,
          fps,
          viewers,
          seconds: options.seconds,
        });
        report(result);
        all.push(result);
      }
    }
    if (options.json) await writeFile(options.json, JSON.stringify(all, null, 2));
  } finally {
    await phone?.remove().catch(() => {});
    events?.close?.();
    await stack?.close().catch(() => {});
    await rm(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
