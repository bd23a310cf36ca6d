// Attaches a phone to the adb stand-in (tests/harness/adb_stand_in.mjs, which every backend a
// test starts finds as `adb`): a clip for it to play and a log of what it was asked.

import { readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";

import { makeTempDir } from "../harness/util.mjs";

export async function adbStandIn({ clip, width, height, fps = 30 }) {
  const dir = await makeTempDir("halcyra-adb-");
  const clipPath = path.join(dir, "clip.h264");
  const logPath = path.join(dir, "adb.log");
  await writeFile(clipPath, clip);
  await writeFile(logPath, "");
  return {
    dir,
    env: {
      HALCYRA_TEST_ADB_CLIP: clipPath,
      HALCYRA_TEST_ADB_LOG: logPath,
      HALCYRA_TEST_ADB_SIZE: `${width}x${height}`,
      HALCYRA_TEST_ADB_FPS: String(fps),
    },
    async lines() {
      return (await readFile(logPath, "utf8")).split("\n").filter((l) => l !== "");
    },
    async remove() {
      await rm(dir, { recursive: true, force: true });
    },
  };
}
