// The messages card end to end: the phone simulator's texts and address book over the TLS
// link, listed and read in chromium, and a reply from the card reaching the phone.

import assert from "node:assert/strict";

import { steps } from "../harness/steps.mjs";
import { waitFor } from "../harness/util.mjs";
import { usePairedStack } from "./paired_stack.mjs";

const PHONE_NAME = "Pixel Messages";
const ANN = "+49 151 12345678";

// A text in the phone's store, as the phone's SMS packets carry it.
const RECEIVED = 1;
const SENT = 2;
function sms(id, thread, address, body, date, type, more = {}) {
  const packet = { _id: id, thread_id: thread, addresses: [{ address }], body, date, type };
  return `sms-message ${JSON.stringify({ ...packet, ...more })}`;
}

// The phone's store: one thread with a contact in the address book (on SIM 2), one from a
// stranger.
const PHONE_STORE = [
  "contact 7 +4915112345678 Ann Lee",
  sms(1, 1, ANN, "Are you coming?", 1797334800000, RECEIVED, { read: 1, sub_id: 2 }),
  sms(2, 1, ANN, "Yes, at 8", 1797334864492, SENT, { read: 1, sub_id: 2 }),
  sms(3, 2, "+15550100", "Code 1234", 1797334000000, RECEIVED, { read: 0 }),
];

// Each conversation's row: name (the contact's, else the address) and last message, marked
// when the user sent it.
const LISTED = [
  { name: "Ann Lee", preview: "You: Yes, at 8" },
  { name: "+15550100", preview: "Code 1234" },
];

const session = usePairedStack({ name: PHONE_NAME });

const card = () => session.page.locator(".messages-card");
const bubbles = () => card().locator(".messages-bubble-text");

async function listed() {
  const rows = card().locator(".messages-convo");
  const out = [];
  for (let i = 0; i < (await rows.count()); ++i) {
    out.push({
      name: await rows.nth(i).locator(".messages-convo-name").textContent(),
      preview: (await rows.nth(i).locator(".messages-convo-preview").textContent()).trim(),
    });
  }
  return out;
}

steps(
  [
    [
      "the phone's conversations are listed under their contact names",
      async () => {
        for (const command of PHONE_STORE) session.phone.run(command);
        // The user's refresh asks the phone for its conversations again.
        await card().getByRole("button", { name: "Refresh conversations" }).click();
        await session.phone.expect(/^event packet kdeconnect\.sms\.request_conversations /);
        await waitFor(
          "both conversations with names",
          async () => JSON.stringify(await listed()) === JSON.stringify(LISTED),
          20000,
        ).catch(async (error) => {
          throw new Error(`${error.message}; listed ${JSON.stringify(await listed())}`);
        });
      },
    ],
    [
      "opening a conversation shows its thread, oldest first",
      async () => {
        await card().locator(".messages-convo", { hasText: "Ann Lee" }).click();
        await waitFor("the thread", async () => (await bubbles().count()) === 2, 15000);
        assert.deepEqual(await bubbles().allTextContents(), ["Are you coming?", "Yes, at 8"]);
        assert.equal(await card().locator(".messages-chat-name").textContent(), "Ann Lee");
        assert.equal(await card().locator(".messages-chat-number").textContent(), ANN);
        assert.equal(await card().locator(".messages-bubble-row-out").count(), 1);
      },
    ],
    [
      "a reply sent from the card reaches the phone with its address and text",
      async () => {
        const input = card().getByRole("textbox", { name: "Text message" });
        await input.fill("See you there");
        await input.press("Enter");
        const line = await session.phone.expect(/^event sms-send /);
        const request = JSON.parse(line.slice("event sms-send ".length));
        // Through the SIM the conversation came in on.
        assert.deepEqual(request, {
          version: 2,
          addresses: [{ address: ANN }],
          messageBody: "See you there",
          subID: 2,
        });
        assert.equal(await input.inputValue(), "");
        // The phone reports the sent message; it stays in the thread over the next polls.
        await waitFor(
          "the sent message in the thread",
          async () => (await bubbles().allTextContents()).at(-1) === "See you there",
          15000,
        );
        await session.page.waitForTimeout(4500);
        assert.deepEqual(await bubbles().allTextContents(), [
          "Are you coming?",
          "Yes, at 8",
          "See you there",
        ]);
        assert.equal(await card().getByRole("alert").count(), 0);
      },
    ],
    [
      "a text arriving on the phone shows in the open thread and the list",
      async () => {
        session.phone.run(sms(9, 1, ANN, "Running late", Date.now(), RECEIVED, { read: 0 }));
        await waitFor(
          "the new text in the thread",
          async () => (await bubbles().allTextContents()).at(-1) === "Running late",
          15000,
        );
        await waitFor(
          "the conversation's new last message",
          async () => (await listed())[0]?.preview === "Running late",
          15000,
        );
        assert.equal(await bubbles().count(), 4);
        assert.deepEqual(session.problems, []);
      },
    ],
    [
      "a contact the phone sends as the stock app does (vCard 2.1, quoted-printable) is named",
      async () => {
        session.phone.run("contact 31 +34612345678 Zoë Ñúñez");
        session.phone.run(sms(20, 3, "+34 612 34 56 78", "¿Vienes?", Date.now(), RECEIVED));
        // The user's refresh asks the phone for its contacts again.
        await card().getByRole("button", { name: "Refresh conversations" }).click();
        await waitFor(
          "the conversation under the contact's name",
          async () => (await listed())[0]?.name === "Zoë Ñúñez",
          20000,
        ).catch(async (error) => {
          throw new Error(`${error.message}; listed ${JSON.stringify(await listed())}`);
        });
        assert.equal((await listed())[0].preview, "¿Vienes?");
        assert.deepEqual(session.problems, []);
      },
    ],
  ],
  { report: () => session.report?.() },
);
