import { useCallback, useEffect, useRef, useState } from "react";
import { RefreshCw } from "lucide-react";
import { PairingApiError, backend_request } from "../api";
import { PairingQrCode, encodeQrSymbol, pairingQrText, type QrSymbol } from "./PairingQrCode";
import "../styles/pairing-card.css";

export const PAIRING_STATUS_POLL_MS = 2000;

const LOAD_FALLBACK = "Failed to load pairing code.";
const POLL_FALLBACK = "Lost connection to backend.";
const DESCRIPTION = "Scan the QR code with your Android device to connect.";

export interface PairingPayload {
  pairing_token: string;
  [member: string]: unknown;
}

interface PairingStatus {
  paired?: unknown;
  device_name?: unknown;
}

export type PairingCardState =
  | { kind: "loading" }
  | { kind: "waiting"; payload: PairingPayload }
  | { kind: "paired"; deviceName: string }
  | { kind: "error"; message: string };

// One status poll; `stopped` lets answers that arrive after it ended be dropped.
interface StatusPoll {
  stopped: boolean;
  timer: ReturnType<typeof setInterval> | undefined;
}

function isPairingPayload(value: unknown): value is PairingPayload {
  return (
    value !== null &&
    typeof value === "object" &&
    !Array.isArray(value) &&
    typeof (value as { pairing_token?: unknown }).pairing_token === "string"
  );
}

export function PairingCard() {
  const [state, setState] = useState<PairingCardState>({ kind: "loading" });
  const [symbol, setSymbol] = useState<QrSymbol | null>(null);
  // Bumped by every start and by unmount: an answer for an older start is stale.
  const generation = useRef(0);
  const poll = useRef<StatusPoll | null>(null);

  const stopPoll = useCallback(() => {
    const running = poll.current;
    if (running !== null) {
      running.stopped = true;
      clearInterval(running.timer);
      poll.current = null;
    }
  }, []);

  const startPoll = useCallback(
    (token: string) => {
      const current: StatusPoll = { stopped: false, timer: undefined };
      const finish = (next: PairingCardState) => {
        if (current.stopped) return;
        stopPoll();
        setState(next);
      };
      const tick = () => {
        backend_request<PairingStatus | null>(PairingApiError, `/pairing/status/${token}`).then(
          (status) => {
            if (status?.paired !== true) return;
            const name = typeof status.device_name === "string" ? status.device_name : "device";
            finish({ kind: "paired", deviceName: name });
          },
          (error: unknown) => {
            finish({
              kind: "error",
              message: error instanceof PairingApiError ? error.message : POLL_FALLBACK,
            });
          },
        );
      };
      current.timer = setInterval(tick, PAIRING_STATUS_POLL_MS);
      poll.current = current;
    },
    [stopPoll],
  );

  const start = useCallback(() => {
    stopPoll();
    const mine = ++generation.current;
    setState({ kind: "loading" });
    setSymbol(null);
    backend_request<unknown>(PairingApiError, "/pairing/qr-payload").then(
      (payload) => {
        if (mine !== generation.current) return;
        let next: QrSymbol;
        try {
          if (!isPairingPayload(payload)) throw new Error("pairing payload without a token");
          next = encodeQrSymbol(pairingQrText(payload));
        } catch {
          setState({ kind: "error", message: LOAD_FALLBACK });
          return;
        }
        setSymbol(next);
        setState({ kind: "waiting", payload });
        startPoll(payload.pairing_token);
      },
      (error: unknown) => {
        if (mine !== generation.current) return;
        setState({
          kind: "error",
          message: error instanceof PairingApiError ? error.message : LOAD_FALLBACK,
        });
      },
    );
  }, [startPoll, stopPoll]);

  useEffect(() => {
    start();
    return () => {
      generation.current++;
      stopPoll();
    };
  }, [start, stopPoll]);

  return (
    <div className="card qr-card">
      {state.kind === "paired" ? (
        <>
          <h2 className="card-title">Device Paired</h2>
          <p className="card-desc">Paired with {state.deviceName}</p>
          <button type="button" className="btn-primary" onClick={start}>
            Pair another device
          </button>
        </>
      ) : (
        <>
          <h2 className="card-title">Pair new device</h2>
          <p className="card-desc">{DESCRIPTION}</p>
          {state.kind === "loading" && (
            <div className="qr-container loading">Generating pairing code…</div>
          )}
          {state.kind === "error" && (
            <>
              <p role="alert" className="error-text">
                {state.message}
              </p>
              <button type="button" className="btn-primary" onClick={start}>
                Retry
              </button>
            </>
          )}
          {state.kind === "waiting" && symbol !== null && (
            <>
              <div className="qr-container">
                <div className="qr-box">
                  <PairingQrCode symbol={symbol} />
                </div>
              </div>
              <p className="qr-status">Waiting for device to scan...</p>
              <div className="qr-actions">
                <button type="button" className="btn-primary" onClick={start}>
                  Generate New Code
                </button>
                <button
                  type="button"
                  className="icon-btn-solid"
                  title="Refresh"
                  aria-label="Refresh"
                  onClick={start}
                >
                  <RefreshCw size={16} aria-hidden="true" />
                </button>
              </div>
            </>
          )}
        </>
      )}
    </div>
  );
}
