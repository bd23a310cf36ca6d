// Pairing a phone through the real host window on a private X display: the simulator reads
// the QR code off the screen, the page's own script presses "Allow" (the host's probe hook),
// and the paired state is captured as a screenshot (host-paired.png in the test's output dir).

import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import path from "node:path";
import { afterAll, beforeAll } from "vitest";

import { Display, Host } from "../harness/host.mjs";
import { Phone } from "../harness/phone.mjs";
import { steps } from "../harness/steps.mjs";
import { makeTempDir, outputDir, sleep, waitFor } from "../harness/util.mjs";
import { decodeQrPng } from "./qr.mjs";

const PHONE_NAME = "Pixel Host E2E";
const SCREENSHOT = path.join(outputDir(), "host-paired.png");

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

let display;
let host;
let phone;
let scratch;
let payload;

beforeAll(async () => {
  scratch = await makeTempDir("halcyra-host-e2e-");
  display = await Display.start({ screen: "1600x1000x24" });
  host = await Host.start(display, {
    env: {
      HALCYRA_TEST_PROBE_JS: PROBE,
      // Safety net only: the test closes the window itself.
      HALCYRA_TEST_CLOSE_AFTER_MS: "100000",
    },
  });
});

afterAll(async () => {
  try {
    await phone?.remove();
    await host?.close();
  } finally {
    await display?.close();
    if (scratch) await rm(scratch, { recursive: true, force: true });
  }
});

async function reportFailure() {
  const evidence = SCREENSHOT.replace(/\.png$/, "") + "-failure.png";
  if (
    await display?.screenshot(evidence).then(
      () => true,
      () => false,
    )
  )
    console.error(`screen at failure: ${evidence}`);
  console.error(`--- host output ---\n${host?.output()}`);
  if (phone) console.error(`--- phone output ---\n${phone.output()}`);
}

steps(
  [
    [
      "the QR code is read off the screen",
      async () => {
        // Room for the three-column dashboard, so both cards show side by side.
        const windowId = await host.waitForWindow("Halcyra", 30000);
        await display.x11("xdotool", ["windowsize", windowId, "1500", "950"]);
        await display.x11("xdotool", ["windowmove", windowId, "0", "0"]);

        const shot = path.join(scratch, "screen.png");
        const text = await waitFor(
          "a readable QR code on the screen",
          async () => {
            host.checkAlive();
            await display.screenshot(shot);
            return decodeQrPng(shot);
          },
          90000,
          500,
        );
        payload = JSON.parse(text);
      },
    ],
    [
      "the phone is allowed from the dialog",
      async () => {
        phone = await Phone.start(["--name", PHONE_NAME]);
        phone.run(`connect 127.0.0.1 ${payload.tcp_port}`);
        await phone.expect(/^event connected /);
        phone.run(`pair token=${payload.pairing_token}`);
        await phone.expect(/^event paired /, 60000);
        phone.run("battery 64");
      },
    ],
    [
      "the card reports the pairing and the devices card lists the phone",
      async () => {
        const probeLine = await waitFor(
          "the probe's report",
          () => {
            host.checkAlive();
            return host.lines().find((line) => line.startsWith("[test] probe: "));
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
      },
    ],
    [
      "the paired state is captured",
      async () => {
        // A loaded machine paints the window well after the page changed: wait until the
        // QR code has given way to the paired card on the screen too.
        await waitFor(
          "the paired card on the screen",
          async () => {
            await display.screenshot(SCREENSHOT);
            return (await decodeQrPng(SCREENSHOT)) === null;
          },
          30000,
          500,
        );
        await sleep(1000);
        await display.screenshot(SCREENSHOT);
        console.log(`paired state captured in ${SCREENSHOT}`);
      },
    ],
    [
      "closing the window stops host and backend",
      async () => {
        const exit = await host.stop();
        assert.equal(exit.code, 0);
      },
    ],
  ],
  { report: reportFailure },
);
