// Vitest for the cross-program tests (tests/<area>/<name>.test.mjs): real processes in node.
// CTest runs each file on its own with ui/'s vitest:
//   ui/node_modules/.bin/vitest run --config tests/vitest.config.mjs <file>

import { tmpdir, userInfo } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));

export default {
  root: path.resolve(here, ".."),
  // Nothing is written into the source tree.
  cacheDir: path.join(tmpdir(), `halcyra-vitest-${userInfo().uid}`),
  test: {
    environment: "node",
    include: ["tests/**/*.test.mjs"],
    setupFiles: [path.join(here, "harness/vitest.setup.mjs")],
    cache: false,
    // Programs under ASan on a loaded machine start slowly; CTest bounds each file.
    testTimeout: 120000,
    hookTimeout: 120000,
    teardownTimeout: 30000,
    reporters: ["verbose"],
    // One file per run: its tests share processes and run in order.
    fileParallelism: false,
  },
};
