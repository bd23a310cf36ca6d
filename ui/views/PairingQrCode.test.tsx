import QRCode from "qrcode";
import { describe, expect, it } from "vitest";
import { encodeQrSymbol, qrModulePath } from "./PairingQrCode";

const LEVELS = ["L", "M", "Q", "H"] as const;

function versionAt(text: string, level: (typeof LEVELS)[number]): number {
  return QRCode.create(text, { errorCorrectionLevel: level }).version;
}

describe("encodeQrSymbol", () => {
  it.each([
    ["short text", "abc"],
    [
      "typical pairing payload",
      JSON.stringify({ host: "192.168.1.20", port: 1716, pairing_token: "f".repeat(43) }),
    ],
    ["long text", "x".repeat(900)],
  ])(
    "%s: smallest version at level L, level raised only while the version stays",
    (_case, text) => {
      const symbol = encodeQrSymbol(text);
      const smallest = versionAt(text, "L");
      expect(symbol.version).toBe(smallest);
      expect(symbol.size).toBe(17 + 4 * smallest);
      const chosen = LEVELS.indexOf(symbol.errorCorrectionLevel);
      for (const stronger of LEVELS.slice(chosen + 1)) {
        expect(versionAt(text, stronger)).toBeGreaterThan(smallest);
      }
      expect(versionAt(text, symbol.errorCorrectionLevel)).toBe(smallest);
    },
  );

  it("draws exactly the dark modules as runs", () => {
    const symbol = encodeQrSymbol("halcyra");
    const drawn = new Uint8Array(symbol.size * symbol.size);
    for (const run of qrModulePath(symbol).matchAll(/M(\d+) (\d+)h(\d+)v1h-\d+z/g)) {
      for (let i = 0; i < Number(run[3]); i++)
        drawn[Number(run[2]) * symbol.size + Number(run[1]) + i] = 1;
    }
    expect(drawn).toEqual(symbol.modules);
  });
});
