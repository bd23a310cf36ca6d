// The built page in chromium against the real backend with no phone: every
// card is mounted in its column, shows its empty or idle state, polls its
// endpoint and gets a successful answer, and the page logs no error.

import assert from "node:assert/strict";
import { afterAll, beforeAll } from "vitest";

import { startStack } from "../harness/browser.mjs";
import { steps } from "../harness/steps.mjs";
import { sleep, waitFor } from "../harness/util.mjs";

// Poll path → what answered it, per response.
const POLLED = [
  "/clipboard/last-sync",
  "/files/last-transfer",
  "/sms/conversations",
  "/call/state",
  "/notifications",
  "/media/state",
  "/screen/state",
  "/webcam/state",
  "/find-my-pc",
];

let stack;
let page;
const problems = [];
const answers = new Map(POLLED.map((path) => [path, []]));

beforeAll(async () => {
  stack = await startStack();
  page = await stack.newPage();
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warning") {
      problems.push(`console ${message.type()}: ${message.text()}`);
    }
  });
  page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) =>
    problems.push(`request failed: ${request.url()} ${request.failure()?.errorText}`),
  );
  page.on("response", (response) => {
    const url = new URL(response.url());
    if (url.origin === "http://127.0.0.1:8765" && response.request().method() === "GET") {
      answers.get(url.pathname)?.push(response.status());
    }
  });
  await page.goto(stack.pageUrl);
  await page.getByText("0 / 0 DEVICE ONLINE").waitFor({ timeout: 10000 });
});

afterAll(async () => {
  await stack?.close();
});

// The text of each card title, column by column.
function titlesByColumn() {
  return page.evaluate(() =>
    Array.from(document.querySelectorAll(".dashboard-grid > .grid-column")).map((column) =>
      Array.from(column.querySelectorAll(":scope > .card .card-title")).map((t) => t.textContent),
    ),
  );
}

async function cardText(selector) {
  return (await page.locator(selector).innerText()).replace(/\s+/g, " ").trim();
}

steps(
  [
    [
      "each card stands in its column, in order",
      async () => {
        await waitFor("the cards", async () => (await titlesByColumn()).flat().length >= 9);
        assert.deepEqual(await titlesByColumn(), [
          ["Pair new device", "File Transfer", "Screen Mirror"],
          ["Paired Devices", "Media Control", "Messages"],
          ["Clipboard Sync", "Phone as Webcam", "Notifications"],
        ]);
      },
    ],
    [
      "every card shows its empty or idle state",
      async () => {
        assert.equal(
          await cardText(".clipboard-card"),
          "Clipboard Sync Clear All No clipboard activity yet. View Clipboard History",
        );
        assert.equal(
          await cardText(".file-transfer-card"),
          "File Transfer No connected devices to send files to. No file activity yet.",
        );
        assert.equal(await cardText(".notifications-card"), "Notifications No notifications.");
        assert.equal(
          await cardText(".messages-card"),
          "Messages No conversations. Text messages from your phone appear here. " +
            "Select a conversation to view and reply.",
        );
        // The PC's own player may be playing something; without a phone there is one panel.
        const panels = page.locator(".media-card .media-panel");
        assert.equal(await panels.count(), 1);
        assert.match(await panels.locator(".media-sub").innerText(), /^This PC/);
        assert.equal(await page.locator(".call-overlay").count(), 0);
        // The screen and webcam cards are idle, and no card reports a failure.
        assert.equal(await page.locator(".screen-mirror-card .pill").textContent(), "Idle");
        assert.equal(await cardText(".webcam-card .card-title"), "Phone as Webcam");
        assert.equal(await page.locator('[role="alert"]').count(), 0);
      },
    ],
    [
      "the cards are laid out as their styles say",
      async () => {
        const look = await page.evaluate(() => {
          const box = (selector) => document.querySelector(selector).getBoundingClientRect();
          const style = (selector) => getComputedStyle(document.querySelector(selector));
          return {
            paneHeight: box(".messages-pane").height,
            listWidth: box(".messages-list").width,
            splitterWidth: box(".messages-splitter").width,
            mediaTile: box(".media-tile").width,
            slider: [
              document.querySelector(".media-slider").min,
              document.querySelector(".media-slider").max,
              document.querySelector(".media-slider").step,
            ],
            clearColour: style(".clipboard-card .btn-outline").color,
            historyBorder: style(".clipboard-history").borderStyle,
          };
        });
        assert.deepEqual(look, {
          paneHeight: 420,
          listWidth: 240,
          splitterWidth: 4,
          mediaTile: 48,
          slider: ["0", "1", "0.01"],
          clearColour: "rgb(45, 118, 255)",
          historyBorder: "none",
        });
      },
    ],
    [
      "every card's poll is answered by the backend, and nothing is logged as an error",
      async () => {
        await waitFor(
          "two answers for every poll",
          () => [...answers.values()].every((statuses) => statuses.length >= 2),
          15000,
        );
        for (const [path, statuses] of answers) {
          assert.ok(
            statuses.every((status) => status === 200),
            `${path} answered ${statuses.join(", ")}`,
          );
        }
        // Let a few more rounds go by with every card mounted.
        await sleep(3500);
        assert.deepEqual(problems, []);
      },
    ],
  ],
  { report: () => console.error(`--- backend output ---\n${stack?.backend.output()}`) },
);
