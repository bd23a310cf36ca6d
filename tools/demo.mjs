// The living dashboard: the real Halcyra window with the phone simulator paired to it and
// feeding every card. Started by tools/demo, which builds the programs and names them in
// HALCYRA_HOST_BIN and HALCYRA_PHONE_BIN.
//
//   node tools/demo.mjs [--screenshots DIR]
//
// Without a display it runs the window on a virtual one (Xvfb with its own session bus),
// writes screenshots of the whole window into DIR, prints their paths and stops everything.
// With a display it leaves the window open until Ctrl-C or until the window is closed.
//
// Pairing goes the way a phone with Halcyra's extension does it: the simulator reads the QR
// code off the window's pixels, connects to the address it names and asks to pair with its
// token; the window asks "Pairing request" and Allow is clicked in it (by you with a display,
// by a synthetic click on the virtual one). Everything the cards show then comes from the
// phone over the TLS link; nothing is put into the backend behind the page's back.

import { execFile } from "node:child_process";
import { mkdir, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";

import { descendants, environOf } from "../tests/harness/child.mjs";
import { Display, Host } from "../tests/harness/host.mjs";
import { Phone } from "../tests/harness/phone.mjs";
import { PAGE_BACKEND_PORT } from "../tests/harness/ports.mjs";
import { makeTempDir, sleep, waitFor } from "../tests/harness/util.mjs";
import { decodeQrPng } from "../tests/e2e/qr.mjs";

const run = promisify(execFile);

const PHONE_NAME = "Pixel 8";
// The virtual screen, and the window filling it.
const SCREEN = { width: 1920, height: 1560 };
// The page's accent colour: on the pairing dialog, whose backdrop dims everything else, only
// the Allow button is drawn in it.
const ACCENT = [0x2d, 0x76, 0xff];

function say(line) {
  console.log(`demo: ${line}`);
}

function parseArgs(argv) {
  const options = { screenshots: path.resolve("demo-screenshots") };
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === "--screenshots" && argv[i + 1]) options.screenshots = path.resolve(argv[++i]);
    else throw new Error(`usage: node tools/demo.mjs [--screenshots DIR] (got ${argv[i]})`);
  }
  return options;
}

// The user's own display, for the interactive run: the same calls as the virtual one.
function existingDisplay() {
  const display = Object.create(Display.prototype);
  display.env = {
    DISPLAY: process.env.DISPLAY,
    DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS ?? "",
  };
  display.close = async () => {};
  return display;
}

// What the phone's screen shows: a moving test picture in portrait, 10 s looped, made with
// Debian's ffmpeg (libx264) the way the screen tests make theirs: no B-frames, one slice per
// picture, Annex B.
async function makeScreenClip(file) {
  await run("ffmpeg", [
    ...["-hide_banner", "-loglevel", "error", "-nostdin", "-y"],
    ...["-f", "lavfi", "-i", "testsrc2=s=360x720:r=30", "-frames:v", "300"],
    ...["-c:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v", "high"],
    ...["-bf", "0", "-g", "30", "-threads", "1"],
    ...["-f", "h264", file],
  ]);
}

async function windowShot(display, windowId, file) {
  await display.x11("import", ["-window", windowId, file]);
}

// A screenshot's pixels, 8-bit RGB.
async function pixels(file) {
  const { stdout: size } = await run("identify", ["-format", "%w %h", file]);
  const [width, height] = size.trim().split(" ").map(Number);
  const { stdout } = await run("convert", [file, "-depth", "8", "rgb:-"], {
    encoding: "buffer",
    maxBuffer: 64 << 20,
  });
  return { width, height, rgb: stdout };
}

// GTK's window background shows where the web view has not yet drawn at the window's size.
async function filled(file) {
  const { width, height, rgb } = await pixels(file);
  const i = ((height - 4) * width + (width - 4)) * 3;
  return !(rgb[i] === 0xf6 && rgb[i + 1] === 0xf5 && rgb[i + 2] === 0xf4);
}

// Connected areas of the accent colour in a screenshot, as boxes, biggest first.
async function accentAreas(file) {
  const { width, height, rgb } = await pixels(file);
  const near = (i) =>
    Math.abs(rgb[i] - ACCENT[0]) <= 6 &&
    Math.abs(rgb[i + 1] - ACCENT[1]) <= 6 &&
    Math.abs(rgb[i + 2] - ACCENT[2]) <= 6;
  const seen = new Uint8Array(width * height);
  const areas = [];
  for (let start = 0; start < width * height; ++start) {
    if (seen[start] || !near(start * 3)) continue;
    const box = { x0: width, y0: height, x1: 0, y1: 0, pixels: 0 };
    const stack = [start];
    seen[start] = 1;
    while (stack.length) {
      const p = stack.pop();
      const x = p % width;
      const y = (p - x) / width;
      box.x0 = Math.min(box.x0, x);
      box.x1 = Math.max(box.x1, x);
      box.y0 = Math.min(box.y0, y);
      box.y1 = Math.max(box.y1, y);
      box.pixels += 1;
      for (const q of [p - 1, p + 1, p - width, p + width]) {
        if (q < 0 || q >= width * height || seen[q]) continue;
        if (Math.abs((q % width) - x) > 1) continue;
        if (!near(q * 3)) continue;
        seen[q] = 1;
        stack.push(q);
      }
    }
    areas.push({
      x: box.x0,
      y: box.y0,
      width: box.x1 - box.x0 + 1,
      height: box.y1 - box.y0 + 1,
      pixels: box.pixels,
    });
  }
  return areas.sort((a, b) => b.pixels - a.pixels);
}

// Asks the backend, as the screen card's Mirror button does, for the phone's screen: a phone's
// share is taken only when the user asked for it. The token is the one the window gave its
// backend.
async function askForScreen(host, phone) {
  const backend = descendants(host.child.pid).find((p) =>
    environOf(p).some((e) => e.startsWith("HALCYRA_UI_TOKEN=")),
  );
  const token = environOf(backend ?? -1)
    .find((e) => e.startsWith("HALCYRA_UI_TOKEN="))
    ?.slice(17);
  if (!token) throw new Error("the window's backend is not running");
  const res = await fetch(
    `http://127.0.0.1:${PAGE_BACKEND_PORT}/screen/devices/${encodeURIComponent(phone.id)}/start`,
    { method: "POST", headers: { Authorization: `Bearer ${token}` } },
  );
  if (res.status !== 200) throw new Error(`asking for the phone's screen: ${res.status}`);
  await phone.expect(/^event packet kdeconnect\.halcyra\.screen\.request /, 30000);
}

// How many colours the middle of a screenshot has.
async function middleColours(file) {
  const { stdout } = await run("convert", [
    file,
    ...["-gravity", "center", "-crop", "200x200+0+0", "+repage"],
    ...["-format", "%k", "info:"],
  ]);
  return Number(stdout.trim());
}

// Button-sized areas only (icons and thin lines are left out).
const buttons = (areas) => areas.filter((a) => a.width >= 40 && a.height >= 24);
const sameButton = (a, b) =>
  Math.abs(a.x - b.x) <= 2 &&
  Math.abs(a.width - b.width) <= 2 &&
  Math.abs(a.height - b.height) <= 2;
// The buttons in `now` that `before` did not have (a button keeps its column and size; cards
// above it may grow and move it down).
const newButtons = (before, now) => now.filter((a) => !before.some((b) => sameButton(a, b)));

async function click(display, windowId, { x, y, width, height }) {
  const cx = String(Math.round(x + width / 2));
  const cy = String(Math.round(y + height / 2));
  await display.x11("xdotool", ["mousemove", "--window", windowId, cx, cy]);
  await display.x11("xdotool", ["click", "1"]);
  // Off the button again, so the next look sees its colour and not its hover colour.
  await display.x11("xdotool", ["mousemove", "--window", windowId, "1", "1"]);
}

// The phone's store and life: what every card shows.
const CONTACTS = [
  "contact 1 +4915112345678 Ann Lee",
  "contact 2 +4917098765432 Ben Okafor",
  "contact 3 +15550100 Mia Chen",
];

function sms(id, thread, address, body, minutesAgo, sent, read = 1) {
  const packet = {
    _id: id,
    thread_id: thread,
    addresses: [{ address }],
    body,
    date: Date.now() - minutesAgo * 60000,
    type: sent ? 2 : 1,
    read,
  };
  return `sms-message ${JSON.stringify(packet)}`;
}

const MESSAGES = [
  sms(1, 1, "+4915112345678", "Are you coming tonight?", 50, false),
  sms(2, 1, "+4915112345678", "Yes, at 8. Shall I bring anything?", 48, true),
  sms(3, 1, "+4915112345678", "Just yourself. And maybe the board game :)", 3, false, 0),
  sms(4, 2, "+4917098765432", "The slides are in the shared folder", 120, false),
  sms(5, 2, "+4917098765432", "Thanks, looking now", 118, true),
  sms(6, 3, "+15550100", "Your code is 482913", 15, false),
];

const NOTIFICATIONS = [
  {
    id: "chat-1",
    appName: "Signal",
    title: "Ann Lee",
    text: "Running 10 minutes late, sorry!",
    requestReplyId: "reply-chat-1",
    isClearable: true,
  },
  {
    id: "mail-1",
    appName: "Gmail",
    title: "Ben Okafor",
    text: "Re: quarterly review — the draft looks good, two comments inline.",
    isClearable: true,
  },
  {
    id: "cal-1",
    appName: "Calendar",
    title: "Stand-up in 15 minutes",
    text: "Room 4.12 and online",
    isClearable: true,
  },
];

const PLAYER = {
  title: "Harvest Moon",
  artist: "Neil Young",
  album: "Harvest Moon",
  isPlaying: true,
  volume: 70,
  length: 303000,
  pos: 81000,
};

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const headless = !process.env.DISPLAY;
  const scratch = await makeTempDir("halcyra-demo-");
  let display = null;
  let host = null;
  let phone = null;
  let stopping = null;

  const stop = () => {
    stopping ??= (async () => {
      for (const [what, end] of [
        ["phone", () => phone?.remove()],
        ["window", () => host?.close()],
        ["display", () => (headless ? display?.close() : undefined)],
      ]) {
        try {
          await end();
        } catch (error) {
          console.error(`demo: stopping the ${what}: ${error.message}`);
          process.exitCode = 1;
        }
      }
      await rm(scratch, { recursive: true, force: true });
    })();
    return stopping;
  };
  for (const signal of ["SIGINT", "SIGTERM"]) {
    process.on(signal, () => {
      say("stopping");
      void stop().then(() => process.exit(process.exitCode ?? 0));
    });
  }

  try {
    const clip = path.join(scratch, "screen.h264");
    const shared = path.join(scratch, "boarding-pass.pdf");
    await makeScreenClip(clip);
    await writeFile(shared, Buffer.alloc(1536 * 1024, "%PDF-1.7 boarding pass\n"));

    display = headless
      ? await Display.start({ screen: `${SCREEN.width}x${SCREEN.height}x24` })
      : existingDisplay();
    say(headless ? `virtual display ${display.env.DISPLAY}` : `display ${display.env.DISPLAY}`);
    // A desktop's X server may want its authority file; the virtual display does not. On a
    // desktop the app finds the user's own adb, as it does when started by itself; headless, it
    // gets the tests' stand-in, so no adb server is left running.
    host = await Host.start(display, {
      env: headless
        ? {}
        : {
            PATH: process.env.PATH,
            ...(process.env.XAUTHORITY ? { XAUTHORITY: process.env.XAUTHORITY } : {}),
          },
    });
    const windowId = await host.waitForWindow("Halcyra", 60000);
    // Room for the dashboard's three columns, with the QR code in view.
    const size = headless ? SCREEN : { width: 1500, height: 1000 };
    await display.x11("xdotool", ["windowsize", windowId, String(size.width), String(size.height)]);
    if (headless) await display.x11("xdotool", ["windowmove", windowId, "0", "0"]);

    // The phone reads the QR code off the window like a camera would.
    const shot = path.join(scratch, "window.png");
    const payload = JSON.parse(
      await waitFor(
        "a readable QR code in the window",
        async () => {
          host.checkAlive();
          await windowShot(display, windowId, shot);
          return (await filled(shot)) && decodeQrPng(shot);
        },
        120000,
        500,
      ),
    );
    say(`QR code read: port ${payload.tcp_port}`);
    phone = await Phone.start(["--name", PHONE_NAME, "--call-control"]);
    // A phone that has already ended (Ctrl-C reaches it too) cannot be told to quit.
    phone.child.proc.stdin.on("error", () => {});
    phone.run(`connect 127.0.0.1 ${payload.tcp_port}`);
    await phone.expect(/^event connected /, 30000);
    // The buttons before the dialog, to tell its Allow from them.
    await windowShot(display, windowId, shot);
    const beforeDialog = buttons(await accentAreas(shot));
    phone.run(`pair token=${payload.pairing_token}`);
    await phone.expect(/^event verification-key /, 30000);
    if (headless) {
      const allow = await waitFor(
        "the pairing dialog's Allow button",
        async () => {
          host.checkAlive();
          await windowShot(display, windowId, shot);
          const added = newButtons(beforeDialog, buttons(await accentAreas(shot)));
          return added.length === 1 ? added[0] : null;
        },
        25000,
        300,
      );
      await click(display, windowId, allow);
    } else {
      say(`choose Allow in Halcyra's window within 30 s to pair "${PHONE_NAME}"`);
    }
    const answer = await phone.expect(/^event (paired|pair-refused) /, 90000);
    if (answer.startsWith("event pair-refused")) {
      throw new Error("the pairing was denied or not allowed in time; run the demo again");
    }
    say(`"${PHONE_NAME}" paired`);

    // Everything a phone reports on its own.
    phone.run("battery 82 charging");
    for (const line of [...CONTACTS, ...MESSAGES]) phone.run(line);
    for (const n of NOTIFICATIONS) {
      phone.run(`notify ${JSON.stringify({ ...n, time: String(Date.now()) })}`);
    }
    phone.run(`player Spotify ${JSON.stringify(PLAYER)}`);
    phone.run(
      `send kdeconnect.clipboard ${JSON.stringify({ content: "https://maps.app/rue-cler-8" })}`,
    );
    phone.run(`share-file ${shared}`);
    await phone.expect(/^event share-sent /, 60000);
    await askForScreen(host, phone);
    phone.run(`screen-share ${clip} fps=30 loop`);
    await phone.expect(/^event screen-streaming/, 60000);
    phone.run("call ringing +15550100 Mia Chen");
    say("the phone feeds every card");

    if (!headless) {
      say("Halcyra is running with the simulated phone; Ctrl-C stops it");
      await host.child.exited;
      say("the window was closed");
      return;
    }

    // Long enough for every poll (3 s at most) and the next repaint.
    await mkdir(options.screenshots, { recursive: true });
    await sleep(8000);
    host.checkAlive();
    const dashboard = path.join(options.screenshots, "dashboard.png");
    await windowShot(display, windowId, dashboard);
    say(`screenshot: ${dashboard}`);

    // The mirrored screen: the screen card's Open Viewer is the accent button that the live
    // share added to the dashboard.
    const before = buttons(await accentAreas(dashboard));
    phone.run("screen-end");
    await phone.expect(/^event screen-ended /, 30000);
    await sleep(4000);
    await windowShot(display, windowId, shot);
    const idle = buttons(await accentAreas(shot));
    await askForScreen(host, phone);
    phone.run(`screen-share ${clip} fps=30 loop`);
    await phone.expect(/^event screen-streaming/, 60000);
    const added = newButtons(idle, before);
    const showing = async (button) => {
      await windowShot(display, windowId, shot);
      return buttons(await accentAreas(shot)).some((a) => sameButton(a, button));
    };
    if (added.length !== 1) {
      say(`could not tell the Open Viewer button (${added.length} candidates); no viewer shot`);
    } else {
      const openViewer = added[0];
      await waitFor("Open Viewer again", () => showing(openViewer), 30000, 500);
      // The viewer's backdrop dims the dashboard: none of its accent buttons is left.
      const viewerOpen = async () => {
        await windowShot(display, windowId, shot);
        const now = buttons(await accentAreas(shot));
        return !before.some((b) => now.some((a) => sameButton(a, b)));
      };
      const opened = await waitFor(
        "the viewer",
        async () => {
          host.checkAlive();
          if (await viewerOpen()) return true;
          await click(display, windowId, openViewer);
          await sleep(2000);
          return viewerOpen();
        },
        40000,
        0,
      ).catch(() => false);
      if (!opened) throw new Error("the screen viewer did not open");
      // The viewer stands in the middle of the window; it is black until the first picture.
      const viewer = path.join(options.screenshots, "screen-viewer.png");
      const pictured = await waitFor(
        "a picture in the viewer",
        async () => {
          host.checkAlive();
          await windowShot(display, windowId, viewer);
          return (await middleColours(viewer)) > 16;
        },
        60000,
        1000,
      ).catch(() => false);
      say(`screenshot: ${viewer}${pictured ? "" : " (the viewer showed no picture within 60 s)"}`);
    }
    const log = path.join(options.screenshots, "halcyra-output.txt");
    await writeFile(log, `${host.output()}\n--- phone ---\n${phone.output()}\n`);
    say(`screenshots in ${options.screenshots}; what Halcyra and the phone printed: ${log}`);
  } catch (error) {
    // Ctrl-C ends the programs under a step still waiting on them: not a failure.
    if (stopping) return;
    console.error(`demo: ${error.message}`);
    if (host) console.error(`--- Halcyra's output ---\n${host.output()}`);
    if (phone) console.error(`--- phone output ---\n${phone.output()}`);
    process.exitCode = 1;
  } finally {
    await stop();
  }
}

await main();
