// The notifications card end to end: the phone simulator posts notifications over the TLS
// link, the card in chromium lists them, and what the user does there reaches the phone.

import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";

import { steps } from "../harness/steps.mjs";
import { waitFor } from "../harness/util.mjs";
import { usePairedStack } from "./paired_stack.mjs";

const PHONE_NAME = "Pixel Notifications";

// What the phone posts → what its row shows.
const POSTED = [
  {
    label: "a full one that takes replies",
    packet: { id: "n-chat", appName: "Chat", title: "Ann", text: "lunch?", requestReplyId: "r-1" },
    row: { app: "Chat", title: "Ann", text: "lunch?", canReply: true },
  },
  {
    label: "a ticker-only one, split into title and text",
    packet: { id: "n-mail", appName: "Mail", ticker: "Bob: the report", isClearable: true },
    row: { app: "Mail", title: "Bob", text: "the report", canReply: false },
  },
  {
    label: "one the phone will cancel",
    packet: { id: "n-news", appName: "News", title: "Headline", text: "Storm ahead" },
    row: { app: "News", title: "Headline", text: "Storm ahead", canReply: false },
  },
];

// The icon the phone attaches to a notification, named by the MD5 of its bytes.
const ICON = fileURLToPath(new URL("../fixtures/phone_packets/album_art.png", import.meta.url));

const session = usePairedStack({ name: PHONE_NAME });

const card = () => session.page.locator(".notifications-card");
const row = (title) =>
  card().locator(".notification-row", {
    has: session.page.locator(".notification-title", { hasText: new RegExp(`^${title}$`) }),
  });

async function rowView(title) {
  const r = row(title);
  return {
    app: await r.locator(".notification-app").textContent(),
    title: await r.locator(".notification-title").textContent(),
    text: await r.locator(".notification-text").textContent(),
    canReply: (await r.locator(".notification-reply-input").count()) === 1,
  };
}

steps(
  [
    [
      "what the phone posts is listed with its app, title and text",
      async () => {
        for (const { packet } of POSTED) session.phone.run(`notify ${JSON.stringify(packet)}`);
        await waitFor(
          "every notification in the card",
          async () => (await card().locator(".notification-row").count()) === POSTED.length,
          20000,
        );
        for (const { label, row: expected } of POSTED) {
          assert.deepEqual(await rowView(expected.title), expected, label);
        }
      },
    ],
    [
      "a notification the phone posts again under its id is updated in place",
      async () => {
        const update = { ...POSTED[2].packet, text: "Storm passed" };
        session.phone.run(`notify ${JSON.stringify(update)}`);
        await waitFor(
          "the new text",
          async () =>
            (await row("Headline").locator(".notification-text").textContent()) === "Storm passed",
          15000,
        );
        assert.equal(await card().locator(".notification-row").count(), POSTED.length);
      },
    ],
    [
      "a reply typed in the card reaches the phone as that notification's reply",
      async () => {
        const input = card().getByRole("textbox", { name: "Reply to Ann" });
        await input.fill("on my way");
        await input.press("Enter");
        await session.phone.expect(/^event notification-reply r-1 on my way$/);
        await waitFor(
          "the reply box emptied",
          async () => (await input.inputValue()) === "",
          15000,
        );
        assert.equal(await card().getByRole("alert").count(), 0);
      },
    ],
    [
      "dismissing in the card asks the phone to cancel it and drops the row",
      async () => {
        await row("Bob").getByRole("button", { name: "Dismiss" }).click();
        await session.phone.expect(/^event notification-dismissed n-mail$/);
        await waitFor("the row gone", async () => (await row("Bob").count()) === 0, 15000);
        // Stays gone over the next polls: the backend forgot it too.
        await session.page.waitForTimeout(3500);
        assert.equal(await row("Bob").count(), 0);
        assert.equal(await card().getByRole("alert").count(), 0);
      },
    ],
    [
      "a notification the phone cancels leaves the card",
      async () => {
        session.phone.run("cancel-notification n-news");
        await waitFor("the row gone", async () => (await row("Headline").count()) === 0, 15000);
        assert.deepEqual(
          await card().locator(".notification-title").allTextContents(),
          ["Ann"],
          "the one left",
        );
        assert.deepEqual(session.problems, []);
      },
    ],
    [
      "a notification shows its icon, and its buttons press on the phone",
      async () => {
        const packet = {
          id: "n-pic",
          appName: "Photos",
          title: "Pic",
          text: "new photo",
          actions: ["Like", "Share"],
        };
        session.phone.run(`notify-icon ${ICON} ${JSON.stringify(packet)}`);
        await session.phone.expect(/^event notification-icon n-pic fetched$/);
        const icon = row("Pic").locator("img.notification-icon");
        await waitFor("the icon drawn", async () => (await icon.count()) === 1, 15000);
        assert.match(await icon.getAttribute("src"), /^data:image\/png;base64,/);
        await waitFor(
          "the icon decoded",
          async () => (await icon.evaluate((img) => img.complete && img.naturalWidth)) > 0,
          5000,
        );
        await row("Pic").getByRole("button", { name: "Like" }).click();
        await session.phone.expect(/^event notification-action n-pic Like$/);
        assert.equal(await card().getByRole("alert").count(), 0);
        assert.deepEqual(session.problems, []);
      },
    ],
  ],
  { report: () => session.report?.() },
);
