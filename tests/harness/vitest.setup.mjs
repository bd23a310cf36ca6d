// Runs with every cross-program test file: whatever a test started has ended with it.

import { afterAll } from "vitest";

import { descendants, endStrayAdb, ensureGone, runningChildren } from "./child.mjs";

afterAll(async () => {
  const forgotten = runningChildren().map((c) => `${c.label} (pid ${c.pid})`);
  // Anything still below this process: a child's child, a browser, a forgotten process.
  await ensureGone("the test file", descendants(process.pid));
  if (forgotten.length) throw new Error(`the test file did not stop: ${forgotten.join(", ")}`);
  // An adb server detaches itself, so it is not below this process.
  const adb = endStrayAdb();
  if (adb.length) {
    throw new Error(
      `the test file left adb running (a program found Debian's adb, not the stand-in):\n` +
        adb.join("\n"),
    );
  }
});
