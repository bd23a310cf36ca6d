// What the screen viewer needs to know about one message of an H.264 Annex B
// byte stream: which kinds of NAL units it carries, and the profile, constraint
// and level bytes of its sequence parameter set (the decoder's codec text).

export interface H264SpsBytes {
  profile: number;
  constraints: number;
  level: number;
}

export interface H264UnitScan {
  // A slice of an IDR picture (NAL type 5).
  hasKeyFrame: boolean;
  // A slice of a non-IDR picture (NAL type 1).
  hasDeltaFrame: boolean;
  // A sequence (7) or picture (8) parameter set.
  hasParamSets: boolean;
  // From the last sequence parameter set long enough to carry the three bytes.
  sps: H264SpsBytes | null;
}

const NAL_SLICE_NON_IDR = 1;
const NAL_SLICE_IDR = 5;
const NAL_SPS = 7;
const NAL_PPS = 8;

// Walks start codes (0 0 1 or 0 0 0 1) and reads each unit's header byte. The
// search resumes right after the header, so a unit's payload is scanned too;
// emulation prevention keeps start codes out of payloads, so that is harmless.
export function scan_h264_units(bytes: Uint8Array): H264UnitScan {
  const scan: H264UnitScan = {
    hasKeyFrame: false,
    hasDeltaFrame: false,
    hasParamSets: false,
    sps: null,
  };
  const n = bytes.length;
  let p = 0;
  while (p + 3 < n) {
    let start = -1;
    if (bytes[p] === 0 && bytes[p + 1] === 0) {
      if (bytes[p + 2] === 1) {
        start = p + 3;
      } else if (bytes[p + 2] === 0 && bytes[p + 3] === 1) {
        start = p + 4;
      }
    }
    if (start < 0 || start >= n) {
      p += 1;
      continue;
    }
    const type = (bytes[start] ?? 0) & 0x1f;
    if (type === NAL_SLICE_IDR) {
      scan.hasKeyFrame = true;
    } else if (type === NAL_SLICE_NON_IDR) {
      scan.hasDeltaFrame = true;
    } else if (type === NAL_PPS) {
      scan.hasParamSets = true;
    } else if (type === NAL_SPS) {
      scan.hasParamSets = true;
      if (start + 3 < n) {
        scan.sps = {
          profile: bytes[start + 1] ?? 0,
          constraints: bytes[start + 2] ?? 0,
          level: bytes[start + 3] ?? 0,
        };
      }
    }
    p = start + 1;
  }
  return scan;
}

function hex_byte(value: number): string {
  return value.toString(16).toUpperCase().padStart(2, "0");
}

// The AVC codecs parameter (RFC 6381): "avc1." and the three bytes in hex.
export function avc_codec_string(sps: H264SpsBytes): string {
  return `avc1.${hex_byte(sps.profile)}${hex_byte(sps.constraints)}${hex_byte(sps.level)}`;
}
