// The cards follow the backend's events, not only their polls: in a page whose clock stands
// still no poll ever comes round again after the first request, so whatever the cards show
// after that they asked for because an event came (the real backend, the phone simulator over
// TLS, chromium).

import assert from "node:assert/strict";

import { steps } from "../harness/steps.mjs";
import { waitFor } from "../harness/util.mjs";
import { usePairedStack } from "./paired_stack.mjs";

const session = usePairedStack({ name: "Pixel Events" });

// The page under test, and the GET requests it made by path.
let page = null;
const asked = new Map();
const askedFor = (path) => asked.get(path) ?? 0;
const answered = new Map();
let eventSockets = 0;

async function openStillPage() {
  page = await session.stack.newPage();
  page.on("request", (request) => {
    if (request.method() !== "GET") return;
    const path = new URL(request.url()).pathname;
    asked.set(path, askedFor(path) + 1);
  });
  page.on("requestfinished", (request) => {
    const path = new URL(request.url()).pathname;
    answered.set(path, (answered.get(path) ?? 0) + 1);
  });
  page.on("websocket", (socket) => {
    if (new URL(socket.url()).pathname === "/ui/events") eventSockets += 1;
  });
  // No timer fires from here on: the cards' polls ask once, when they start, and never again.
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1000);
  await page.goto(session.stack.pageUrl);
  // The first answers are in before the phone changes anything, so a change the cards show
  // came with a later request.
  for (const path of ["/notifications", "/clipboard/last-sync", "/call/state"]) {
    await waitFor(`the first ${path} answered`, async () => answered.get(path) === 1, 20000);
  }
  await waitFor("the event socket", async () => eventSockets === 1, 20000);
}

// The phone's change shows in the card; the card asked again, which only an event can make it.
async function followsEvent(path, shown, what) {
  await waitFor(what, shown, 20000);
  assert.ok(askedFor(path) >= 2, `${path} asked ${askedFor(path)} time(s)`);
}

steps(
  [
    [
      "a notification the phone posts is listed at once",
      async () => {
        await openStillPage();
        // Posted again under new ids until one shows: the socket may still be opening when the
        // first goes out, and an event nobody hears is not resent.
        const titles = () => page.locator(".notifications-card .notification-title");
        let posted = 0;
        await followsEvent(
          "/notifications",
          async () => {
            if ((await titles().count()) > 0) return true;
            posted += 1;
            const packet = { id: `n-ev-${posted}`, appName: "Chat", title: "Eve", text: "now" };
            session.phone.run(`notify ${JSON.stringify(packet)}`);
            await new Promise((resolve) => setTimeout(resolve, 1000));
            return false;
          },
          "the notification in the card",
        );
        assert.equal(await titles().first().textContent(), "Eve");
      },
    ],
    [
      "a clip the phone sends shows at once",
      async () => {
        session.phone.run(`send kdeconnect.clipboard ${JSON.stringify({ content: "from eve" })}`);
        await followsEvent(
          "/clipboard/last-sync",
          async () =>
            (await page.locator(".clipboard-card .clipboard-preview").count()) === 1 &&
            (await page.locator(".clipboard-card .clipboard-preview").textContent()) === "from eve",
          "the clip in the card",
        );
      },
    ],
    [
      "a call ringing on the phone shows at once",
      async () => {
        session.phone.run("call ringing +15550100 Eve Moss");
        const overlay = page.getByRole("region", { name: "Call" });
        await followsEvent(
          "/call/state",
          async () =>
            (await overlay.count()) === 1 &&
            (await overlay.locator(".call-overlay-name").textContent()) === "Eve Moss",
          "the call overlay",
        );
        session.phone.run("call idle");
        await waitFor("the overlay gone", async () => (await overlay.count()) === 0, 20000);
        assert.deepEqual(session.problems, []);
      },
    ],
  ],
  { report: () => session.report?.() },
);
