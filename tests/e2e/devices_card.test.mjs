// The paired devices card end to end: the phone simulator's battery reports over the TLS link
// shown with their charging and low-battery marks in chromium, and the card's Ping reaching
// the phone.

import assert from "node:assert/strict";

import { steps } from "../harness/steps.mjs";
import { waitFor } from "../harness/util.mjs";
import { usePairedStack } from "./paired_stack.mjs";

const PHONE_NAME = "Pixel Devices";

const session = usePairedStack({ name: PHONE_NAME });

const row = () => session.page.locator(".device-row", { hasText: PHONE_NAME });

// The battery figure and the names of its marks, as the row shows them; null without one.
// Read in one go: the figure may go between two separate looks.
async function battery() {
  const shown = await row()
    .locator(".device-battery")
    .evaluateAll((all) =>
      all.map((e) => ({
        figure: e.textContent.trim(),
        marks: Array.from(e.querySelectorAll('[role="img"]')).map((m) =>
          m.getAttribute("aria-label"),
        ),
      })),
    );
  return shown[0] ?? null;
}

async function showsBattery(expected) {
  await waitFor(
    `the battery ${JSON.stringify(expected)}`,
    async () => JSON.stringify(await battery()) === JSON.stringify(expected),
    15000,
  ).catch(async (error) => {
    throw new Error(`${error.message}; shown ${JSON.stringify(await battery())}`);
  });
}

steps(
  [
    [
      "a charging phone's battery shows the charging mark",
      async () => {
        session.phone.run("battery 80 charging");
        await showsBattery({ figure: "80%", marks: ["Charging"] });
      },
    ],
    [
      "the phone's low-battery warning shows the low mark until the phone charges",
      async () => {
        // The simulator, like the stock app, fires its low-battery event once, at 15%.
        session.phone.run("battery 15");
        await showsBattery({ figure: "15%", marks: ["Battery low"] });
        session.phone.run("battery 14");
        await showsBattery({ figure: "14%", marks: ["Battery low"] });
        session.phone.run("battery 14 charging");
        await showsBattery({ figure: "14%", marks: ["Charging"] });
      },
    ],
    [
      "a phone without a battery figure shows none, and one that leaves the state out no mark",
      async () => {
        session.phone.run('send kdeconnect.battery {"currentCharge":-1}');
        await showsBattery(null);
        session.phone.run('send kdeconnect.battery {"currentCharge":50}');
        await showsBattery({ figure: "50%", marks: [] });
      },
    ],
    [
      "Ping reaches the phone and the card says so",
      async () => {
        await row().getByRole("button", { name: "Ping" }).click();
        await session.phone.expect(/^event ping$/);
        const status = session.page.locator(".paired-devices-card").getByRole("status");
        await status.waitFor({ timeout: 5000 });
        assert.equal(await status.textContent(), `Pinged ${PHONE_NAME}.`);
        assert.equal(await session.page.locator(".paired-devices-card .error-text").count(), 0);
        assert.deepEqual(session.problems, []);
      },
    ],
  ],
  { report: () => session.report?.() },
);
