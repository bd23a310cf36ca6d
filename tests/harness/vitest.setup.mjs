// Runs with every cross-program test file: whatever a test started has ended with it.

import { afterAll } from "vitest";

import { descendants, ensureGone, runningChildren } from "./child.mjs";

afterAll(async () => {
  const forgotten = runningChildren().map((c) => `${c.label} (pid ${c.pid})`);
  // Anything still below this process: a child's child, a browser, a forgotten process.
  await ensureGone("the test file", descendants(process.pid));
  if (forgotten.length) throw new Error(`the test file did not stop: ${forgotten.join(", ")}`);
});
