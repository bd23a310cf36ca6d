// Pairing a phone end to end: the built page in chromium, the real backend and the phone
// simulator over the LAN protocol. The phone reads the QR code from the page's pixels.
// One suite per decision; CTest runs each on its own (-t "(allow)" / -t "(deny)").

import assert from "node:assert/strict";
import { rm } from "node:fs/promises";
import path from "node:path";
import { afterAll, beforeAll, describe } from "vitest";

import { backendFetch, startStack } from "../harness/browser.mjs";
import { Phone } from "../harness/phone.mjs";
import { steps } from "../harness/steps.mjs";
import { makeTempDir, waitFor } from "../harness/util.mjs";
import { decodeQrPng } from "./qr.mjs";

function pairingEndToEnd(decision) {
  const PHONE_NAME = decision === "allow" ? "Pixel E2E" : "Galaxy E2E";

  let stack;
  let page;
  let phone;
  let payload;
  let scratch;
  const payloadBodies = [];

  beforeAll(async () => {
    scratch = await makeTempDir("halcyra-e2e-");
    stack = await startStack();
    page = await stack.newPage();
    page.on("response", async (response) => {
      const request = response.request();
      if (
        request.method() === "GET" &&
        new URL(response.url()).pathname === "/pairing/qr-payload"
      ) {
        payloadBodies.push(await response.text());
      }
    });
    await page.goto(stack.pageUrl);
  });

  afterAll(async () => {
    try {
      await phone?.remove();
    } finally {
      await stack?.close();
      if (scratch) await rm(scratch, { recursive: true, force: true });
    }
  });

  const card = () => page.locator(".qr-card");
  const deviceRow = () => page.locator(".device-row", { hasText: PHONE_NAME });

  const checks = [
    [
      "the card shows a QR code whose decoded pixels are the backend's payload",
      async () => {
        const box = page.locator(".qr-box");
        await box.locator("svg").waitFor({ timeout: 15000 });
        await waitFor("the payload answer", () => payloadBodies.length > 0);
        const shot = path.join(scratch, "qr.png");
        await box.screenshot({ path: shot });
        const decoded = await decodeQrPng(shot);
        const body = payloadBodies.at(-1);
        payload = JSON.parse(body);
        assert.equal(
          decoded,
          JSON.stringify(payload),
          "QR text is the payload as compact JSON, members in order",
        );
        assert.equal(typeof payload.pairing_token, "string");
        assert.equal(typeof payload.tcp_port, "number");
        assert.equal(
          await card().locator(".qr-status").textContent(),
          "Waiting for device to scan...",
        );
      },
    ],
    [
      "the simulator asks to pair and the dialog shows its name",
      async () => {
        phone = await Phone.start(["--name", PHONE_NAME]);
        phone.run(`connect 127.0.0.1 ${payload.tcp_port}`);
        await phone.expect(/^event connected /);
        phone.run(`pair token=${payload.pairing_token}`);
        const dialog = page.getByRole("dialog", { name: "Pairing request" });
        await dialog.getByText(PHONE_NAME, { exact: true }).waitFor({ timeout: 15000 });
        assert.equal(
          await dialog.locator("p", { hasText: "wants to pair" }).textContent(),
          `${PHONE_NAME} wants to pair with this PC.`,
        );
      },
    ],
  ];

  if (decision === "allow") {
    checks.push(
      [
        "Allow pairs the phone and the card reports it",
        async () => {
          await page.getByRole("button", { name: "Allow" }).click();
          await phone.expect(/^event paired /);
          await card().getByRole("heading", { name: "Device Paired" }).waitFor({ timeout: 5000 });
          assert.equal(
            await card().locator(".card-desc").textContent(),
            `Paired with ${PHONE_NAME}`,
          );
          assert.equal(await page.getByRole("dialog").count(), 0);
        },
      ],
      [
        "the devices card lists the phone Online with its battery",
        async () => {
          phone.run("battery 77");
          await waitFor(
            "the device row with battery",
            async () =>
              (await deviceRow().count()) === 1 && /77%/.test(await deviceRow().textContent()),
            10000,
          );
          const details = await deviceRow().locator(".device-details > *").allTextContents();
          assert.deepEqual(details, ["77%", "Online", "LAN"]);
        },
      ],
      [
        "Ring reaches the simulator",
        async () => {
          await deviceRow().getByRole("button", { name: "Ring Device" }).click();
          await phone.expect(/^event ring$/);
          await deviceRow()
            .getByRole("button", { name: "Stop Ringing" })
            .waitFor({ timeout: 5000 });
        },
      ],
      [
        "Remove with the prompt accepted drops the phone",
        async () => {
          let prompt = null;
          page.once("dialog", (dialog) => {
            prompt = dialog.message();
            void dialog.accept();
          });
          await deviceRow().getByRole("button", { name: "Remove device" }).click();
          await page
            .getByText("No devices paired yet. Scan the QR code above from your Android phone.")
            .waitFor({ timeout: 5000 });
          assert.equal(prompt, `Remove "${PHONE_NAME}"? You'll need to re-pair it to sync again.`);
          const listed = await (await backendFetch(stack.token, "/pairing/devices")).json();
          assert.deepEqual(
            listed.filter((device) => device.device_name === PHONE_NAME),
            [],
          );
        },
      ],
    );
  } else {
    checks.push([
      "Deny refuses the simulator and the next status poll shows the code is no longer valid",
      async () => {
        await page.getByRole("button", { name: "Deny" }).click();
        await phone.expect(/^event pair-refused /);
        const alert = card().getByRole("alert");
        await alert.waitFor({ timeout: 5000 });
        const status = await backendFetch(stack.token, `/pairing/status/${payload.pairing_token}`);
        assert.equal(status.status, 404);
        assert.equal(await alert.textContent(), (await status.json()).detail);
        await card().getByRole("button", { name: "Retry" }).waitFor();
        assert.equal(await page.getByRole("dialog").count(), 0);
      },
    ]);
  }

  // A failure report carries what the backend and the phone saw.
  steps(checks, {
    report: () => {
      console.error(`--- backend output ---\n${stack?.backend.output()}`);
      console.error(`--- phone output ---\n${phone?.output() ?? "(not started)"}`);
    },
  });
}

for (const decision of ["allow", "deny"]) {
  describe(`pairing end to end (${decision})`, () => pairingEndToEnd(decision));
}
