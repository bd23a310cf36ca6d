import { useCallback, useEffect, useRef, useState } from "react";
import { RefreshCw } from "lucide-react";
import {
  PairingApiError,
  get_pairing_payload,
  get_pairing_status,
  type PairingPayload,
  type PairingStatus,
} from "../api";
import { PairingQrCode, encodeQrSymbol, pairingQrText, type QrSymbol } from "./PairingQrCode";
import { usePoll } from "./usePoll";
import "../styles/pairing-card.css";

export const PAIRING_STATUS_POLL_MS = 2000;

const LOAD_FALLBACK = "Failed to load pairing code.";
const POLL_FALLBACK = "Lost connection to backend.";
const DESCRIPTION = "Scan the QR code with your Android device to connect.";

export type PairingCardState =
  | { kind: "loading" }
  | { kind: "waiting"; payload: PairingPayload }
  | { kind: "paired"; deviceName: string }
  | { kind: "error"; message: string };

export function PairingCard() {
  const [state, setState] = useState<PairingCardState>({ kind: "loading" });
  const [symbol, setSymbol] = useState<QrSymbol | null>(null);
  // Bumped by every start and by unmount: an answer for an older start is stale.
  const generation = useRef(0);

  // Follows the code on screen: started when a code arrives, its first tick one
  // interval later, on a fixed interval; stopped by a result or a new start.
  const token = useRef("");
  const statusPoll = usePoll<PairingStatus | null>(
    {
      request: () => get_pairing_status(token.current),
      everyMs: PAIRING_STATUS_POLL_MS,
      immediate: false,
      onAnswer: (status, poll) => {
        if (status?.paired !== true) return;
        poll.stop();
        const name = typeof status.device_name === "string" ? status.device_name : "device";
        setState({ kind: "paired", deviceName: name });
      },
      onError: (error, poll) => {
        poll.stop();
        setState({
          kind: "error",
          message: error instanceof PairingApiError ? error.message : POLL_FALLBACK,
        });
      },
    },
    false,
  );

  const start = useCallback(() => {
    statusPoll.stop();
    const mine = ++generation.current;
    setState({ kind: "loading" });
    setSymbol(null);
    get_pairing_payload().then(
      (payload) => {
        if (mine !== generation.current) return;
        let next: QrSymbol;
        try {
          next = encodeQrSymbol(pairingQrText(payload));
        } catch {
          setState({ kind: "error", message: LOAD_FALLBACK });
          return;
        }
        setSymbol(next);
        setState({ kind: "waiting", payload });
        token.current = payload.pairing_token;
        statusPoll.restart();
      },
      (error: unknown) => {
        if (mine !== generation.current) return;
        setState({
          kind: "error",
          message: error instanceof PairingApiError ? error.message : LOAD_FALLBACK,
        });
      },
    );
  }, [statusPoll]);

  useEffect(() => {
    start();
    return () => {
      generation.current++;
    };
  }, [start]);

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
