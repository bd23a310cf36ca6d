// Reads a QR code from a PNG the way a phone camera would: from pixels, not from the page's DOM.

import { execFile } from "node:child_process";
import { promisify } from "node:util";

import { uiRequire } from "../harness/util.mjs";

const run = promisify(execFile);
const jsQR = uiRequire("jsqr");

async function pngSize(file) {
  const { stdout } = await run("identify", ["-format", "%w %h", file]);
  const [width, height] = stdout.trim().split(" ").map(Number);
  return { width, height };
}

// Decodes the QR symbol in `file` (optionally cropped to `crop` = {x, y, width, height}).
export async function decodeQrPng(file, crop) {
  const args = [file];
  if (crop) {
    args.push(
      "-crop",
      `${Math.round(crop.width)}x${Math.round(crop.height)}+${Math.round(crop.x)}+${Math.round(crop.y)}`,
      "+repage",
    );
  }
  // A white margin like paper around a printed code, then raw 8-bit RGBA.
  args.push("-bordercolor", "white", "-border", "24", "-depth", "8", "rgba:-");
  const { stdout } = await run("convert", args, { encoding: "buffer", maxBuffer: 64 << 20 });
  const size = crop
    ? { width: Math.round(crop.width) + 48, height: Math.round(crop.height) + 48 }
    : await pngSize(file).then(({ width, height }) => ({ width: width + 48, height: height + 48 }));
  const pixels = new Uint8ClampedArray(stdout.buffer, stdout.byteOffset, stdout.byteLength);
  if (pixels.length !== size.width * size.height * 4) {
    throw new Error(`unexpected pixel count ${pixels.length} for ${size.width}x${size.height}`);
  }
  return jsQR(pixels, size.width, size.height)?.data ?? null;
}
