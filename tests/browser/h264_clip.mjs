// A short H.264 clip made at test time with Debian's ffmpeg (libx264): the top
// half red, the bottom half blue, in Annex B form, cut into the messages the
// backend sends a viewer: the parameter sets alone, then one access unit each.

import { execFile } from "node:child_process";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";

const FFMPEG = "ffmpeg";

export const CLIP_TOP = [200, 30, 40];
export const CLIP_BOTTOM = [20, 40, 220];

const hex = ([r, g, b]) => `0x${[r, g, b].map((v) => v.toString(16).padStart(2, "0")).join("")}`;

export async function makeClip({ width, height, frames = 60, fps = 30, keyInterval = 30 }) {
  const dir = await mkdtemp(path.join(tmpdir(), "halcyra-clip-"));
  const out = path.join(dir, "clip.h264");
  try {
    const picture =
      `color=c=${hex(CLIP_TOP)}:s=${width}x${height}:r=${fps},` +
      `drawbox=x=0:y=${height / 2}:w=${width}:h=${height / 2}:color=${hex(CLIP_BOTTOM)}:t=fill`;
    await promisify(execFile)(FFMPEG, [
      ...["-hide_banner", "-loglevel", "error", "-nostdin"],
      ...["-f", "lavfi", "-i", picture, "-frames:v", String(frames)],
      // Like a phone's screen encoder: no B-frames, one slice per picture.
      ...["-c:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v", "high"],
      ...["-bf", "0", "-g", String(keyInterval), "-threads", "1"],
      ...["-f", "h264", out],
    ]).catch((error) => {
      if (error.code === "ENOENT") throw new Error(`${FFMPEG} not found: run tools/install-deps`);
      throw error;
    });
    return await readFile(out);
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

// NAL units of an Annex B stream, each with its start code.
export function nalUnits(stream) {
  const starts = [];
  for (let p = 0; p + 2 < stream.length; p += 1) {
    if (stream[p] === 0 && stream[p + 1] === 0 && stream[p + 2] === 1) {
      starts.push(p > 0 && stream[p - 1] === 0 ? p - 1 : p);
      p += 2;
    }
  }
  return starts.map((start, i) => {
    const unit = stream.subarray(start, starts[i + 1] ?? stream.length);
    const header = unit[unit[2] === 1 ? 3 : 4];
    return {
      unit,
      type: header & 0x1f,
      firstSliceOfPicture: (unit[unit[2] === 1 ? 4 : 5] & 0x80) !== 0,
    };
  });
}

// Parameter sets go out as a group of their own; SEI and delimiters ride in
// front of the picture that follows them.
export function splitMessages(stream) {
  const messages = [];
  let paramSets = [];
  let prefix = [];
  let picture = null;
  const flushPicture = () => {
    if (picture !== null) messages.push(Buffer.concat(picture));
    picture = null;
  };
  for (const { unit, type, firstSliceOfPicture } of nalUnits(stream)) {
    if (type === 7 || type === 8) {
      flushPicture();
      paramSets.push(unit);
    } else if (type === 1 || type === 5) {
      if (picture === null || firstSliceOfPicture) {
        flushPicture();
        if (paramSets.length > 0) messages.push(Buffer.concat(paramSets));
        paramSets = [];
        picture = [...prefix];
        prefix = [];
      }
      picture.push(unit);
    } else {
      flushPicture();
      prefix.push(unit);
    }
  }
  flushPicture();
  return messages;
}
