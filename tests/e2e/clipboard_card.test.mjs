// The clipboard card end to end: text copied on the phone simulator reaches the backend over
// the TLS link and shows in the card in chromium; "Clear All" empties the card.

import assert from "node:assert/strict";

import { steps } from "../harness/steps.mjs";
import { waitFor } from "../harness/util.mjs";
import { usePairedStack } from "./paired_stack.mjs";

const PHONE_NAME = "Pixel Clipboard";

const session = usePairedStack({ name: PHONE_NAME });

const card = () => session.page.locator(".clipboard-card");
const item = () => card().locator(".clipboard-item");
const copyOnPhone = (text) =>
  session.phone.run(`send kdeconnect.clipboard ${JSON.stringify({ content: text })}`);

// What the card shows once the phone's copy has arrived: direction and preview.
async function shownCopy(text) {
  await waitFor(
    `"${text}" in the card`,
    async () =>
      (await item().count()) === 1 &&
      (await item().locator(".clipboard-preview").textContent()) === text,
    15000,
  );
  return {
    direction: await item().locator(".clipboard-direction").textContent(),
    preview: await item().locator(".clipboard-preview").textContent(),
  };
}

steps(
  [
    [
      "the card starts empty",
      async () => {
        await card().getByText("No clipboard activity yet.").waitFor({ timeout: 10000 });
        assert.equal(await item().count(), 0);
      },
    ],
    [
      "a copy on the phone shows in the card",
      async () => {
        copyOnPhone("Table for four at 8, Rue Cler");
        assert.deepEqual(await shownCopy("Table for four at 8, Rue Cler"), {
          direction: "Received from device",
          preview: "Table for four at 8, Rue Cler",
        });
        // The preview stays on one line however long the row is.
        assert.equal(
          await item()
            .locator(".clipboard-preview")
            .evaluate((e) => getComputedStyle(e).whiteSpace),
          "nowrap",
        );
      },
    ],
    [
      "the next copy on the phone replaces it",
      async () => {
        copyOnPhone("second copy");
        assert.deepEqual(await shownCopy("second copy"), {
          direction: "Received from device",
          preview: "second copy",
        });
        assert.equal(await item().count(), 1);
      },
    ],
    [
      "Clear All empties the card and the backend's record",
      async () => {
        await card().getByRole("button", { name: "Clear All" }).click();
        await card().getByText("No clipboard activity yet.").waitFor({ timeout: 10000 });
        assert.equal(await session.stack.backend.json("GET", "/clipboard/last-sync"), null);
        // Stays empty over the next poll.
        await session.page.waitForTimeout(3500);
        assert.equal(await item().count(), 0);
        assert.deepEqual(session.problems, []);
      },
    ],
  ],
  { report: () => session.report?.() },
);
