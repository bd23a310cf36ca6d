import QRCode from "qrcode";

// Edge length of the drawn symbol in CSS pixels; the white box around it gives the quiet zone.
const QR_PIXELS = 180;

// Strongest first: a level is only taken when the symbol stays as small as at level L.
const RAISED_LEVELS = ["H", "Q", "M"] as const;

export interface QrSymbol {
  size: number;
  version: number;
  errorCorrectionLevel: "L" | "M" | "Q" | "H";
  // Row-major, one byte per module, 1 for dark.
  modules: Uint8Array;
}

// The phone app reads the whole payload; member order is kept as received.
export function pairingQrText(payload: object): string {
  return JSON.stringify(payload);
}

// Smallest version that holds the text at level L, then the highest level that still fits that
// version. The encoder picks the mask.
export function encodeQrSymbol(text: string): QrSymbol {
  const base = QRCode.create(text, { errorCorrectionLevel: "L" });
  for (const level of RAISED_LEVELS) {
    try {
      const raised = QRCode.create(text, { errorCorrectionLevel: level, version: base.version });
      return toSymbol(raised, level);
    } catch {
      // Does not fit this version at that level; try a weaker one.
    }
  }
  return toSymbol(base, "L");
}

function toSymbol(code: QRCode.QRCode, level: QrSymbol["errorCorrectionLevel"]): QrSymbol {
  return {
    size: code.modules.size,
    version: code.version,
    errorCorrectionLevel: level,
    modules: Uint8Array.from(code.modules.data, (bit) => (bit ? 1 : 0)),
  };
}

// One path of horizontal runs of dark modules, in module units.
export function qrModulePath(symbol: QrSymbol): string {
  const parts: string[] = [];
  for (let row = 0; row < symbol.size; row++) {
    let col = 0;
    while (col < symbol.size) {
      if (symbol.modules[row * symbol.size + col] !== 1) {
        col++;
        continue;
      }
      const start = col;
      while (col < symbol.size && symbol.modules[row * symbol.size + col] === 1) col++;
      parts.push(`M${start} ${row}h${col - start}v1h${start - col}z`);
    }
  }
  return parts.join("");
}

export function PairingQrCode({ symbol }: { symbol: QrSymbol }) {
  return (
    <svg
      className="qr-code"
      role="img"
      aria-label="Pairing QR code"
      width={QR_PIXELS}
      height={QR_PIXELS}
      viewBox={`0 0 ${symbol.size} ${symbol.size}`}
      shapeRendering="crispEdges"
      data-qr-version={symbol.version}
      data-qr-level={symbol.errorCorrectionLevel}
    >
      <rect width={symbol.size} height={symbol.size} fill="#ffffff" />
      <path d={qrModulePath(symbol)} fill="#000000" />
    </svg>
  );
}
