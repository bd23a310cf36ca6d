// The call overlay end to end: the phone simulator reports a call over the TLS link, the
// overlay in chromium shows the caller, and its buttons reach the phone. A stock KDE Connect
// phone can only mute its ringer; one that lists our call-control extension answers and
// ends calls. One suite per phone; CTest runs each on its own (-t "(stock)" / -t "(extension)").

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe } from "vitest";

import { steps } from "../harness/steps.mjs";
import { waitFor } from "../harness/util.mjs";
import { usePairedStack } from "./paired_stack.mjs";

const RING = "call ringing +15550100 Ann Lee";

// The stock app's ringing packet with the contact's photo (base64 in wrapped lines).
const PHOTO_FIXTURE = "telephony_ringing_thumbnail";
const photoBase64 = () =>
  JSON.parse(
    readFileSync(
      new URL(`../fixtures/phone_packets/${PHOTO_FIXTURE}.json`, import.meta.url),
      "utf8",
    ),
  ).body.phoneThumbnail.replace(/\n/g, "");

// What the user does on the overlay (after the phone's own step, when there is one) → what
// the phone prints, and what the overlay shows afterwards: its status line (null: hidden),
// the alert text when the backend refused, and the notice when it did something else.
const PHONES = {
  stock: {
    name: "Pixel Stock Calls",
    args: [],
    actions: [
      // The ringer goes quiet; the call still rings on the phone, and the overlay says so.
      {
        button: "Decline",
        phoneEvent: /^event ringer-muted$/,
        status: "Incoming call",
        notice: (name) =>
          `The ringer on ${name} is muted. Its KDE Connect app cannot decline calls from the ` +
          "PC, so the call keeps ringing silently on the phone.",
      },
      {
        button: "Answer",
        status: "Incoming call",
        alert: (name) =>
          `The KDE Connect app on ${name} cannot answer calls from the PC; use the phone.`,
      },
      {
        phoneFirst: ["call talking +15550100 Ann Lee", "On call"],
        button: "End",
        status: "On call",
        alert: (name) =>
          `The KDE Connect app on ${name} cannot end calls from the PC; use the phone.`,
      },
    ],
  },
  extension: {
    name: "Pixel Call Control",
    args: ["--call-control"],
    actions: [
      { button: "Answer", phoneEvent: /^event call-control answer$/, status: "On call" },
      { button: "End", phoneEvent: /^event call-control end$/, status: null },
      {
        phoneFirst: [RING, "Incoming call"],
        button: "Decline",
        phoneEvent: /^event call-control decline$/,
        status: null,
      },
    ],
  },
};

function callOverlayEndToEnd(kind) {
  const phoneCase = PHONES[kind];
  const session = usePairedStack({ name: phoneCase.name, phoneArgs: phoneCase.args });

  const overlay = () => session.page.getByRole("region", { name: "Call" });
  const shown = async () => (await overlay().count()) === 1;
  const status = () => overlay().locator(".call-overlay-status").textContent();

  const checks = [
    [
      "a ringing phone shows the overlay with the caller",
      async () => {
        assert.equal(await shown(), false);
        session.phone.run(RING);
        await overlay().waitFor({ timeout: 15000 });
        assert.deepEqual(
          {
            status: await status(),
            name: await overlay().locator(".call-overlay-name").textContent(),
            number: await overlay().locator(".call-overlay-number").textContent(),
            initials: await overlay().locator(".call-overlay-avatar").textContent(),
          },
          { status: "Incoming call", name: "Ann Lee", number: "+15550100", initials: "AL" },
        );
      },
    ],
  ];

  for (const action of phoneCase.actions) {
    const first = action.phoneFirst ? `${action.phoneFirst[0]}, then ` : "";
    checks.push([
      `${first}${action.button} on the overlay`,
      async () => {
        if (action.phoneFirst) {
          const [command, shows] = action.phoneFirst;
          session.phone.run(command);
          await waitFor(
            `"${shows}"`,
            async () => (await shown()) && (await status()) === shows,
            15000,
          );
        }
        await overlay().getByRole("button", { name: action.button, exact: true }).click();
        if (action.phoneEvent) await session.phone.expect(action.phoneEvent);
        if (action.alert) {
          await overlay().getByRole("alert").waitFor({ timeout: 10000 });
          assert.equal(
            await overlay().getByRole("alert").textContent(),
            action.alert(phoneCase.name),
          );
        }
        if (action.status === null) {
          await waitFor("the overlay gone", async () => !(await shown()), 15000);
          return;
        }
        if (action.notice) {
          await overlay().getByRole("status").waitFor({ timeout: 10000 });
        }
        await waitFor(`"${action.status}"`, async () => (await status()) === action.status, 15000);
        // Still so after the next polls: the overlay follows what the phone reports.
        await session.page.waitForTimeout(2000);
        assert.equal(await status(), action.status);
        if (!action.alert) assert.equal(await overlay().getByRole("alert").count(), 0);
        const notices = await overlay().getByRole("status").allTextContents();
        assert.deepEqual(notices, action.notice ? [action.notice(phoneCase.name)] : []);
      },
    ]);
  }

  checks.push([
    "a call with the caller's photo shows the photo in place of the initials",
    async () => {
      if (await shown()) {
        session.phone.run("call idle");
        await waitFor("the overlay gone", async () => !(await shown()), 15000);
      }
      session.phone.run(`call-fixture ${PHOTO_FIXTURE}`);
      await overlay().waitFor({ timeout: 15000 });
      const photo = overlay().locator(".call-overlay-avatar img");
      await photo.waitFor({ timeout: 10000 });
      assert.equal(await photo.getAttribute("src"), `data:image/jpeg;base64,${photoBase64()}`);
      // Chromium decoded it: a real picture, not a broken image.
      await waitFor("the photo decoded", async () =>
        photo.evaluate((img) => img.complete && img.naturalWidth === 96),
      );
      assert.equal(await overlay().locator(".call-overlay-name").textContent(), "Ann Lee");
      assert.equal(await overlay().locator(".call-overlay-avatar").textContent(), "");
      session.phone.run("call idle");
      await waitFor("the overlay gone", async () => !(await shown()), 15000);
    },
  ]);

  checks.push([
    "the phone going idle takes the overlay away",
    async () => {
      // A fresh call when the last action already ended it.
      if (!(await shown())) {
        session.phone.run(RING);
        await overlay().waitFor({ timeout: 15000 });
      }
      session.phone.run("call idle");
      await waitFor("the overlay gone", async () => !(await shown()), 15000);
      // Stays gone over the next polls.
      await session.page.waitForTimeout(3500);
      assert.equal(await shown(), false);
      // The refused answer is the one failed request chromium may log.
      const refused = /status of 409/;
      assert.deepEqual(
        session.problems.filter((problem) => !refused.test(problem)),
        [],
      );
    },
  ]);

  steps(checks, { report: () => session.report?.() });
}

for (const kind of Object.keys(PHONES)) {
  describe(`call overlay end to end (${kind})`, () => callOverlayEndToEnd(kind));
}
