import { describe, expect, it } from "vitest";
import { avc_codec_string, scan_h264_units, type H264UnitScan } from "./h264Units";

const SC4 = [0, 0, 0, 1];
const SC3 = [0, 0, 1];
// Baseline 3.1 and High 4.0 sequence parameter sets (header, profile, constraints, level, rest).
const SPS_BASE = [0x67, 0x42, 0xe0, 0x1f, 0xda, 0x02];
const SPS_HIGH = [0x67, 0x64, 0x00, 0x28, 0xac, 0xd9];
const PPS = [0x68, 0xce, 0x3c, 0x80];
const IDR = [0x65, 0x88, 0x84, 0x00];
const NON_IDR = [0x41, 0x9a, 0x02];
const SEI = [0x06, 0x05, 0x10];

const NONE: H264UnitScan = {
  hasKeyFrame: false,
  hasDeltaFrame: false,
  hasParamSets: false,
  sps: null,
};
const baseline = { profile: 0x42, constraints: 0xe0, level: 0x1f };

describe("scan_h264_units", () => {
  it.each<[string, number[], Partial<H264UnitScan>]>([
    ["an empty message", [], {}],
    ["bytes without a start code", [1, 2, 3, 4, 5, 6], {}],
    ["a key frame after a 4-byte start code", [...SC4, ...IDR], { hasKeyFrame: true }],
    ["a key frame after a 3-byte start code", [...SC3, ...IDR], { hasKeyFrame: true }],
    ["a delta frame after a 3-byte start code", [...SC3, ...NON_IDR], { hasDeltaFrame: true }],
    ["a header byte that ends the message", [...SC3, 0x65], { hasKeyFrame: true }],
    ["a start code with no header byte after it", [9, ...SC4], {}],
    ["a 3-byte start code that ends the message", [9, ...SC3], {}],
    ["the nal_ref_idc bits of the header ignored", [...SC4, 0x25, 0x00], { hasKeyFrame: true }],
    ["a picture parameter set alone", [...SC4, ...PPS], { hasParamSets: true }],
    ["an SEI unit only", [...SC4, ...SEI], {}],
    [
      "a sequence parameter set with its three bytes",
      [...SC4, ...SPS_BASE],
      { hasParamSets: true, sps: baseline },
    ],
    [
      "a sequence parameter set with exactly three bytes after the header",
      [...SC3, 0x67, 0x42, 0xe0, 0x1f],
      { hasParamSets: true, sps: baseline },
    ],
    [
      "a sequence parameter set with two bytes after the header",
      [...SC4, 0x67, 0x42, 0xe0],
      { hasParamSets: true },
    ],
    [
      "a sequence parameter set with no byte after the header",
      [...SC4, 0x67],
      { hasParamSets: true },
    ],
    [
      "parameter sets and a key frame in one message",
      [...SC4, ...SPS_BASE, ...SC4, ...PPS, ...SC4, ...IDR],
      { hasKeyFrame: true, hasParamSets: true, sps: baseline },
    ],
    [
      "mixed 3- and 4-byte start codes with SEI, key and delta slices",
      [...SC4, ...SEI, ...SC3, ...IDR, ...SC3, ...NON_IDR],
      { hasKeyFrame: true, hasDeltaFrame: true },
    ],
    [
      "two sequence parameter sets: the last one counts",
      [...SC4, ...SPS_BASE, ...SC4, ...SPS_HIGH, ...SC4, ...PPS],
      { hasParamSets: true, sps: { profile: 0x64, constraints: 0x00, level: 0x28 } },
    ],
    [
      "a complete sequence parameter set, then a cut-off one",
      [...SC4, ...SPS_BASE, ...SC4, 0x67, 0x64],
      { hasParamSets: true, sps: baseline },
    ],
    [
      "leading zero bytes before a 4-byte start code",
      [0, 0, 0, 0, 0, 1, ...NON_IDR],
      { hasDeltaFrame: true },
    ],
  ])("%s", (_case, bytes, expected) => {
    expect(scan_h264_units(Uint8Array.from(bytes))).toEqual({ ...NONE, ...expected });
  });

  it("reads a unit that begins at an offset inside a larger buffer", () => {
    const buffer = Uint8Array.from([0xff, 0xff, ...SC4, ...SPS_BASE, ...SC3, ...IDR]);
    expect(scan_h264_units(buffer.subarray(2))).toEqual({
      ...NONE,
      hasKeyFrame: true,
      hasParamSets: true,
      sps: baseline,
    });
  });
});

describe("avc_codec_string", () => {
  it.each([
    [{ profile: 66, constraints: 224, level: 31 }, "avc1.42E01F"],
    [{ profile: 0x64, constraints: 0x00, level: 0x28 }, "avc1.640028"],
    [{ profile: 0x4d, constraints: 0x40, level: 0x0a }, "avc1.4D400A"],
    [{ profile: 0, constraints: 0, level: 0 }, "avc1.000000"],
    [{ profile: 255, constraints: 255, level: 255 }, "avc1.FFFFFF"],
  ])("%o gives %s", (sps, text) => {
    expect(avc_codec_string(sps)).toBe(text);
  });

  it("takes the bytes the scan found", () => {
    const scan = scan_h264_units(Uint8Array.from([...SC4, ...SPS_HIGH]));
    expect(scan.sps && avc_codec_string(scan.sps)).toBe("avc1.640028");
  });
});
