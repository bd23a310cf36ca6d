// The messages card end to end: the phone simulator's texts and address book over the TLS
// link, listed and read in chromium, and a reply from the card reaching the phone; a group
// conversation answered to all its members, a picture message's thumbnail and full picture, and
// a text the phone failed to send.

import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";

import { steps } from "../harness/steps.mjs";
import { waitFor } from "../harness/util.mjs";
import { usePairedStack } from "./paired_stack.mjs";

const PHONE_NAME = "Pixel Messages";
const ANN = "+49 151 12345678";
// Ann's thread on the phone, as in the real-shaped packets of tests/fixtures/phone_packets.
const ANN_THREAD = 7;
const BOB = "+1 555 0102";
const CLEO = "+44 7700 900123";
const PICTURE_ID = "PART_1797334900000_IMG_0042.jpg";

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
  sms(1, ANN_THREAD, ANN, "Are you coming?", 1797334800000, RECEIVED, { read: 1, sub_id: 2 }),
  sms(2, ANN_THREAD, ANN, "Yes, at 8", 1797334864492, SENT, { read: 1, sub_id: 2 }),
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
        session.phone.run(
          sms(9, ANN_THREAD, ANN, "Running late", Date.now(), RECEIVED, { read: 0 }),
        );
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
      "a group conversation is one conversation with all its members, and a reply reaches all",
      async () => {
        session.phone.run("sms-fixture sms_group_thread");
        const group = card().locator(".messages-convo", { hasText: `Ann Lee, ${BOB}, ${CLEO}` });
        await group.waitFor({ timeout: 15000 });
        // Each member's message stays in the group; Ann's own conversation keeps its texts.
        assert.equal(await card().locator(".messages-convo").count(), 3);
        await group.click();
        await waitFor(
          "the group's thread",
          async () =>
            JSON.stringify(await bubbles().allTextContents()) ===
            JSON.stringify(["Dinner at 8?", "Works for me", "Count me in"]),
          15000,
        );
        assert.deepEqual(await card().locator(".messages-bubble-sender").allTextContents(), [
          "Ann Lee",
          BOB,
          CLEO,
        ]);
        assert.equal(
          await card().locator(".messages-chat-number").textContent(),
          `${ANN}, ${BOB}, ${CLEO}`,
        );
        const input = card().getByRole("textbox", { name: "Text message" });
        await input.fill("See you all at 8");
        await input.press("Enter");
        const line = await session.phone.expect(/^event sms-send /);
        const request = JSON.parse(line.slice("event sms-send ".length));
        assert.deepEqual(request.addresses, [
          { address: ANN },
          { address: BOB },
          { address: CLEO },
        ]);
        assert.equal(request.messageBody, "See you all at 8");
        await waitFor(
          "the reply in the group",
          async () => (await bubbles().allTextContents()).at(-1) === "See you all at 8",
          15000,
        );
        assert.equal(await card().locator(".messages-convo").count(), 3);
      },
    ],
    [
      "a picture message shows its thumbnail, and its full picture is saved on request",
      async () => {
        const full = randomBytes(200 * 1024);
        const file = path.join(session.phone.stateDir, "IMG_0042.jpg");
        await writeFile(file, full);
        session.phone.run(`sms-attachment ${PICTURE_ID} ${file}`);
        session.phone.run("sms-fixture sms_mms_thumbnail");
        // Ann's own conversation, not the group she is in.
        await card().locator(".messages-list").getByText("Ann Lee", { exact: true }).click();
        const thumb = card().locator("img.messages-picture-thumb");
        await thumb.waitFor({ timeout: 15000 });
        // Decoded and drawn under the page's content security policy.
        assert.equal(await thumb.evaluate((img) => img.complete && img.naturalWidth), 96);
        assert.match(await thumb.getAttribute("src"), /^data:image\/jpeg;base64,\/9j\//);
        await card().getByRole("button", { name: "Save full picture" }).click();
        await session.phone.expect(/^event packet kdeconnect\.sms\.request_attachment /);
        await session.phone.expect(new RegExp(`^event payload-sent ${PICTURE_ID} ${full.length}$`));
        await card().getByText(`Saved as ${PICTURE_ID}`).waitFor({ timeout: 15000 });
        const saved = await readFile(path.join(session.stack.backend.dirs.downloads, PICTURE_ID));
        assert.ok(saved.equals(full), "the saved picture differs from the phone's");
      },
    ],
    [
      "a text the phone failed to send shows as not sent",
      async () => {
        session.phone.run("sms-fixture sms_failed_message");
        const failed = card().locator(".messages-bubble", { hasText: "Call me back" });
        await failed.waitFor({ timeout: 15000 });
        assert.match(await failed.getAttribute("class"), /\bmessages-bubble-failed\b/);
        assert.match(await failed.locator(".messages-bubble-status").textContent(), /Not sent/);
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
