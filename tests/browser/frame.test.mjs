// The built page in chromium against the real backend: the dashboard frame
// renders in its theme, the device list is polled with the bearer header on
// the 3 s interval, and the event stream connects with the token as its
// subprotocol.

import assert from "node:assert/strict";
import { afterAll, beforeAll } from "vitest";

import { startStack } from "../harness/browser.mjs";
import { steps } from "../harness/steps.mjs";
import { waitFor } from "../harness/util.mjs";

let stack;
let page;
const devicePolls = [];
const sockets = new Map();

beforeAll(async () => {
  stack = await startStack();
  page = await stack.newPage();

  page.on("request", async (request) => {
    if (new URL(request.url()).pathname === "/pairing/devices") {
      devicePolls.push({
        at: Date.now(),
        method: request.method(),
        url: request.url(),
        headers: await request.allHeaders(),
      });
    }
  });
  page.on("response", (response) => {
    if (new URL(response.url()).pathname === "/pairing/devices") {
      const poll = devicePolls.find((p) => p.url === response.url() && p.status === undefined);
      if (poll) {
        poll.status = response.status();
      }
    }
  });

  // The WebSocket handshake headers are only visible through the protocol.
  const cdp = await stack.context.newCDPSession(page);
  await cdp.send("Network.enable");
  cdp.on("Network.webSocketCreated", ({ requestId, url }) => sockets.set(requestId, { url }));
  cdp.on("Network.webSocketWillSendHandshakeRequest", ({ requestId, request }) => {
    Object.assign(sockets.get(requestId) ?? {}, { requestHeaders: request.headers });
  });
  cdp.on("Network.webSocketHandshakeResponseReceived", ({ requestId, response }) => {
    Object.assign(sockets.get(requestId) ?? {}, {
      status: response.status,
      responseHeaders: response.headers,
    });
  });

  await page.goto(stack.pageUrl);
});

afterAll(async () => {
  await stack?.close();
});

function header(headers, name) {
  const key = Object.keys(headers ?? {}).find((k) => k.toLowerCase() === name.toLowerCase());
  return key === undefined ? undefined : headers[key];
}

steps(
  [
    [
      "the dashboard frame renders in its theme",
      async () => {
        await page.getByText("0 / 0 DEVICE ONLINE").waitFor({ timeout: 10000 });
        assert.match(await page.locator("h1").innerText(), /^Welcome back, .+/);
        assert.deepEqual(
          await page.locator(".sidebar-nav .nav-item").allInnerTexts(),
          [
            "Dashboard",
            "Devices",
            "Clipboard",
            "File Transfer",
            "Media",
            "Messages",
            "Screen Mirror",
            "Webcam",
            "Notifications",
            "Settings",
          ],
          { report: () => console.error(`--- backend output ---\n${stack?.backend.output()}`) },
        );
        assert.equal(await page.locator(".stats-row .stat-card").count(), 4);
        assert.equal(await page.locator(".dashboard-grid > .grid-column").count(), 3);
        const look = await page.evaluate(() => {
          const style = (selector) => getComputedStyle(document.querySelector(selector));
          return {
            body: style("body").backgroundColor,
            sidebarWidth: document.querySelector(".app-sidebar").getBoundingClientRect().width,
            pill: style(".device-pill").color,
            columns: style(".dashboard-grid").gridTemplateColumns.split(" ").length,
            navIcons: document.querySelectorAll(".nav-item svg.lucide").length,
          };
        });
        assert.deepEqual(look, {
          body: "rgb(6, 11, 20)",
          sidebarWidth: 260,
          pill: "rgb(0, 229, 125)",
          columns: 3,
          navIcons: 10,
        });
      },
    ],
    [
      "the device list is polled every 3 s with the bearer token and admitted",
      async () => {
        await waitFor("three device polls", () => devicePolls.length >= 3, 12000);
        for (const poll of devicePolls) {
          assert.equal(poll.method, "GET");
          assert.equal(poll.url, "http://127.0.0.1:8765/pairing/devices");
          assert.equal(header(poll.headers, "authorization"), `Bearer ${stack.token}`);
        }
        await waitFor(
          "poll answers",
          () => devicePolls.slice(0, 3).every((p) => p.status !== undefined),
          5000,
        );
        assert.deepEqual(
          devicePolls.slice(0, 3).map((p) => p.status),
          [200, 200, 200],
        );
        const gap = devicePolls[2].at - devicePolls[1].at;
        assert.ok(gap > 2500 && gap < 3500, `polls ${gap} ms apart`);
        const asks = stack.hostCalls.filter((call) => call.cmd === "get_ui_token");
        assert.ok(asks.length >= 1, "the page asked the host for the token");
        assert.deepEqual(asks[0], { cmd: "get_ui_token", args: {} });
      },
    ],
    [
      "the event stream connects with the token as its only subprotocol",
      async () => {
        const stream = await waitFor(
          "the /ui/events handshake",
          () =>
            [...sockets.values()].find(
              (s) => s.url === "ws://127.0.0.1:8765/ui/events" && s.status !== undefined,
            ),
          10000,
        );
        assert.equal(header(stream.requestHeaders, "sec-websocket-protocol"), stack.token);
        assert.equal(stream.status, 101);
        assert.equal(header(stream.responseHeaders, "sec-websocket-protocol"), stack.token);
      },
    ],
  ],
  { report: () => console.error(`--- backend output ---\n${stack?.backend.output()}`) },
);
