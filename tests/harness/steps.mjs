// Checks that build on each other (one browser session, one phone) as tests run in order:
// after the first failure the rest are skipped, and `report` tells what the programs said.

import { test } from "vitest";

export function steps(checks, { report, timeout } = {}) {
  let failed = false;
  for (const [label, check] of checks) {
    test(label, { timeout }, async (context) => {
      if (failed) context.skip("an earlier step failed");
      try {
        await check();
      } catch (error) {
        failed = true;
        await report?.();
        throw error;
      }
    });
  }
}
