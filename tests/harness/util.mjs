// Small pieces every test group uses: waiting, temp dirs, the programs under test.

import { mkdtemp } from "node:fs/promises";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// npm packages (playwright-core, jsqr) come from the page's own dependencies.
export const uiRequire = createRequire(path.join(REPO_ROOT, "ui", "package.json"));

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `probe` until it returns a truthy value or the deadline passes.
export async function waitFor(what, probe, timeoutMs = 10000, intervalMs = 50) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline)
      throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(intervalMs);
  }
}

export function makeTempDir(prefix) {
  return mkdtemp(path.join(tmpdir(), prefix));
}

// The programs under test come from the environment CTest gives each test.
const PROGRAMS = {
  backend: "HALCYRA_BACKEND_BIN",
  loopback: "HALCYRA_BACKEND_LOOPBACK_BIN",
  phone: "HALCYRA_PHONE_BIN",
  host: "HALCYRA_HOST_BIN",
  dist: "HALCYRA_UI_DIST",
};

export function program(name) {
  const variable = PROGRAMS[name];
  const value = process.env[variable];
  if (!value) throw new Error(`${variable} is not set; run this test through ctest`);
  return path.resolve(value);
}

// Where a test leaves files worth keeping (screenshots); the build tree under CTest.
export function outputDir() {
  return process.env.HALCYRA_TEST_OUTPUT_DIR ?? tmpdir();
}
