// The page in chromium, the real backend and one phone simulator paired over the TLS link:
// what the card tests start from. The phone is paired before the page loads, so the page
// comes up with the phone online in the devices card.
//
//   const session = await startPairedStack({ name: "Pixel Cards" });
//   try { ... session.page, session.phone ... } finally { await session.close(); }
//
// `commands` stands in for host commands the page asks for (as in startStack), such as the
// file dialog; what the page asked is in session.stack.hostCalls.
//
// Card tests whose steps share one stack call usePairedStack in the file or describe block.

import { afterAll, beforeAll } from "vitest";

import { openEvents } from "../harness/events.mjs";
import { startStack } from "../harness/browser.mjs";
import { Phone, pairPhone } from "../harness/phone.mjs";

export async function startPairedStack({ name, phoneArgs = [], commands = {} }) {
  const stack = await startStack({ commands });
  let phone = null;
  const close = async () => {
    try {
      await phone?.remove();
    } finally {
      await stack.close();
    }
  };
  try {
    const events = await openEvents({ port: stack.backend.port, token: stack.token });
    try {
      phone = await Phone.start(["--name", name, ...phoneArgs]);
      await pairPhone(stack.backend, events, phone);
    } finally {
      events.close();
    }
    const page = await stack.newPage();
    // What the page reports as failing, for the test to check and for failure reports.
    const problems = [];
    page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
    page.on("console", (message) => {
      if (message.type() === "error") problems.push(`console error: ${message.text()}`);
    });
    page.on("requestfailed", (request) =>
      problems.push(`request failed: ${request.url()} ${request.failure()?.errorText}`),
    );
    await page.goto(stack.pageUrl);
    await page
      .locator(".device-row", { hasText: name })
      .getByText("Online")
      .waitFor({ timeout: 20000 });
    return {
      stack,
      page,
      phone,
      problems,
      // Backend and phone output for a failure report.
      report() {
        console.error(`--- backend output ---\n${stack.backend.output()}`);
        console.error(`--- phone output ---\n${phone?.output() ?? "(not started)"}`);
        if (problems.length) console.error(`--- page ---\n${problems.join("\n")}`);
      },
      close,
    };
  } catch (error) {
    console.error(`--- backend output ---\n${stack.backend.output()}`);
    console.error(`--- phone output ---\n${phone?.output() ?? "(not started)"}`);
    await close().catch(() => {});
    throw error;
  }
}

// Starts the stack before the tests of the file or describe block it is called in and closes
// it after them. The returned session is filled in once the stack is up (session.page,
// session.phone, ...), so the tests read it only while they run.
//
//   const session = usePairedStack({ name: "Pixel Cards" });
export function usePairedStack(options) {
  const session = {};
  beforeAll(async () => {
    Object.assign(session, await startPairedStack(options));
  });
  afterAll(async () => {
    await session.close?.();
  });
  return session;
}
