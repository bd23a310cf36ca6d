// Pairing a phone through the real host window under Xvfb: the simulator reads the QR code off
// the X screen, the page's own script presses "Allow" (the host's probe hook), and the paired
// state is captured as a screenshot.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- \
//     node host_pairing.test.mjs --host <bin/halcyra> --phone <bin/halcyra-phone> --screenshot <png>

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { once } from "node:events";
import { chmod, mkdir, mkdtemp, rm } from "node:fs/promises";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { BACKEND_PORT, sleep, waitFor } from "../browser/harness.mjs";
import { startPhone } from "./phone.mjs";
import { decodeQrPng } from "./qr.mjs";

const run = promisify(execFile);
const PHONE_NAME = "Pixel Host E2E";

function parse(argv) {
  const options = {};
  for (let i = 0; i < argv.length; i += 2)
    options[argv[i].replace(/^--/, "")] = path.resolve(argv[i + 1]);
  if (!options.host || !options.phone || !options.screenshot) {
    throw new Error("usage: --host <halcyra> --phone <halcyra-phone> --screenshot <png>");
  }
  return options;
}

async function freePort() {
  const server = createServer().listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

function accepts(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      resolve(true);
    });
    socket.once("error", () => resolve(false));
  });
}

// Runs inside the page once it has loaded; waits for the request, allows it, and reports.
const PROBE = `
const until = async (what, find, ms) => {
  const end = Date.now() + ms;
  for (;;) {
    const found = find();
    if (found) return found;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
};
await until("the QR code", () => document.querySelector(".qr-box svg"), 30000);
const dialog = await until("the pairing request", () => document.querySelector('[role="dialog"][aria-label="Pairing request"]'), 60000);
const asked = dialog.querySelector("strong").textContent;
[...dialog.querySelectorAll("button")].find((b) => b.textContent === "Allow").click();
const card = document.querySelector(".qr-card");
await until("the paired card", () => card.querySelector("h2").textContent === "Device Paired", 15000);
const row = await until("the device row", () => {
  const r = document.querySelector(".device-row");
  return r && r.textContent.includes("%") && r.textContent.includes("Online") ? r : null;
}, 20000);
return {
  asked,
  heading: card.querySelector("h2").textContent,
  description: card.querySelector(".card-desc").textContent,
  details: [...row.querySelectorAll(".device-details > *")].map((e) => e.textContent),
  name: row.querySelector(".device-name").textContent,
};
`;

async function screenshot(file) {
  await run("import", ["-window", "root", file]);
}

async function main() {
  const options = parse(process.argv.slice(2));
  if (!process.env.DISPLAY) throw new Error("run under xvfb-run");
  if (await accepts(BACKEND_PORT)) throw new Error(`port ${BACKEND_PORT} is taken`);
  const home = await mkdtemp(path.join(tmpdir(), "halcyra-host-e2e-"));
  const runtime = path.join(home, "runtime");
  await mkdir(runtime);
  await chmod(runtime, 0o700);
  const env = {
    ...process.env,
    NO_AT_BRIDGE: "1",
    XDG_RUNTIME_DIR: runtime,
    XDG_DATA_HOME: path.join(home, "data"),
    XDG_CONFIG_HOME: path.join(home, "config"),
    XDG_DOWNLOAD_DIR: path.join(home, "downloads"),
    HALCYRA_NO_BROADCAST: "1",
    HALCYRA_LINK_PORT: String(await freePort()),
    HALCYRA_DISCOVERY_PORT: String(await freePort()),
    HALCYRA_TEST_PROBE_JS: PROBE,
    // Safety net only: the test closes the window itself.
    HALCYRA_TEST_CLOSE_AFTER_MS: "100000",
  };
  const host = spawn("setpriv", ["--pdeathsig", "KILL", "--", options.host], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const lines = [];
  let exited = null;
  for (const stream of [host.stdout, host.stderr]) {
    stream.setEncoding("utf8");
    let partial = "";
    stream.on("data", (chunk) => {
      const parts = (partial + chunk).split("\n");
      partial = parts.pop() ?? "";
      lines.push(...parts);
    });
  }
  host.on("exit", (code, signal) => {
    exited = { code, signal };
  });
  const alive = () => {
    if (exited !== null) throw new Error(`host exited early (${JSON.stringify(exited)})`);
  };

  let phone;
  let failed = false;
  try {
    // Room for the three-column dashboard, so both cards show side by side.
    const windowId = await waitFor(
      "the Halcyra window",
      async () => {
        alive();
        const found = await run("xdotool", [
          "search",
          "--onlyvisible",
          "--name",
          "^Halcyra$",
        ]).catch(() => null);
        return found?.stdout.trim().split("\n")[0] || null;
      },
      30000,
      200,
    );
    await run("xdotool", ["windowsize", windowId, "1500", "950"]);
    await run("xdotool", ["windowmove", windowId, "0", "0"]);

    const shot = path.join(home, "screen.png");
    const text = await waitFor(
      "a readable QR code on the screen",
      async () => {
        alive();
        await screenshot(shot);
        return decodeQrPng(shot);
      },
      45000,
      500,
    );
    const payload = JSON.parse(text);
    console.log(`ok - QR code read off the screen (${Object.keys(payload).length} members)`);

    phone = await startPhone(options.phone, { name: PHONE_NAME });
    phone.send(`connect 127.0.0.1 ${payload.tcp_port}`);
    await phone.waitEvent(/^connected /);
    phone.send(`pair token=${payload.pairing_token}`);
    await phone.waitEvent(/^paired /, 60000);
    phone.send("battery 64");
    console.log("ok - the phone was allowed from the dialog");

    const probeLine = await waitFor(
      "the probe's report",
      () => {
        alive();
        return lines.find((line) => line.startsWith("[test] probe: "));
      },
      60000,
      100,
    );
    const report = JSON.parse(probeLine.slice("[test] probe: ".length));
    assert.deepEqual(report, {
      asked: PHONE_NAME,
      heading: "Device Paired",
      description: `Paired with ${PHONE_NAME}`,
      details: ["64%", "Online", "LAN"],
      name: PHONE_NAME,
    });
    console.log("ok - the card reports the pairing and the devices card lists the phone");

    await sleep(500);
    await screenshot(options.screenshot);
    console.log(`ok - paired state captured in ${options.screenshot}`);

    host.kill("SIGTERM");
    await waitFor("the host to end", () => exited !== null, 20000, 100);
    await waitFor(
      "the backend to be stopped",
      async () => !(await accepts(BACKEND_PORT)),
      10000,
      100,
    );
    assert.equal(exited.code, 0);
    console.log("ok - closing the window stopped host and backend");
  } catch (error) {
    failed = true;
    console.error(`not ok - host pairing: ${error instanceof Error ? error.stack : error}`);
    const evidence = options.screenshot.replace(/\.png$/, "") + "-failure.png";
    if (
      await screenshot(evidence).then(
        () => true,
        () => false,
      )
    )
      console.error(`screen at failure: ${evidence}`);
    console.error(`--- host output ---\n${lines.join("\n")}`);
    if (phone) console.error(`--- phone output ---\n${phone.output()}`);
  } finally {
    await phone?.stop();
    if (exited === null) {
      host.kill("SIGTERM");
      await Promise.race([once(host, "exit"), sleep(10000)]);
      if (exited === null) host.kill("SIGKILL");
    }
    await rm(home, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}

await main();
