// Puts the adb stand-in (adb_stand_in.mjs) first on a PATH for the backend, with a clip to
// play and a log of what it was asked.

import { chmod, readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { makeTempDir } from "../harness/util.mjs";

const STAND_IN = path.join(path.dirname(fileURLToPath(import.meta.url)), "adb_stand_in.mjs");

export async function adbStandIn({ clip, width, height, fps = 30 }) {
  const dir = await makeTempDir("halcyra-adb-");
  const clipPath = path.join(dir, "clip.h264");
  const logPath = path.join(dir, "adb.log");
  await writeFile(clipPath, clip);
  await writeFile(logPath, "");
  const wrapper = path.join(dir, "adb");
  await writeFile(wrapper, `#!/bin/sh\nexec "${process.execPath}" "${STAND_IN}" "$@"\n`);
  await chmod(wrapper, 0o755);
  return {
    dir,
    env: {
      PATH: `${dir}:${process.env.PATH}`,
      HALCYRA_TEST_ADB_CLIP: clipPath,
      HALCYRA_TEST_ADB_LOG: logPath,
      HALCYRA_TEST_ADB_SIZE: `${width}x${height}`,
      HALCYRA_TEST_ADB_FPS: String(fps),
    },
    async lines() {
      return (await readFile(logPath, "utf8")).split("\n").filter((l) => l !== "");
    },
  };
}
