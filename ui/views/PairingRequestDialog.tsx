import { useCallback, useEffect, useRef, useState } from "react";
import {
  approve_pairing,
  deny_pairing,
  subscribe_ui_event,
  type PairingRequestPayload,
} from "../api";
import "../styles/pairing-request-dialog.css";

interface PairingRequest {
  confirmation_id: string;
  device_name: string;
}

type Decision = "approve" | "deny";

const SEND: Record<Decision, (confirmationId: string) => Promise<void>> = {
  approve: approve_pairing,
  deny: deny_pairing,
};

const FALLBACK: Record<Decision, string> = {
  approve: "Failed to approve pairing.",
  deny: "Failed to deny pairing.",
};

// The backend always names the phone; this only keeps the dialog readable if it does not.
const UNNAMED_DEVICE = "Unknown device";

function avatarText(name: string): string {
  return Array.from(name).slice(0, 2).join("").toUpperCase();
}

function statusOf(failure: unknown): number | undefined {
  if (failure !== null && typeof failure === "object") {
    const status = (failure as { status?: unknown }).status;
    if (typeof status === "number") return status;
  }
  return undefined;
}

function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (failure !== null && typeof failure === "object") {
    const message = (failure as { message?: unknown }).message;
    if (typeof message === "string") return message;
  }
  return "";
}

export function PairingRequestDialog() {
  const [queue, setQueue] = useState<PairingRequest[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A second click can land before the disabled buttons are drawn.
  const deciding = useRef(false);

  useEffect(() => {
    const intake = (payload: PairingRequestPayload) => {
      const request: PairingRequest = {
        confirmation_id: payload.confirmation_id,
        device_name: typeof payload.device_name === "string" ? payload.device_name : UNNAMED_DEVICE,
      };
      setQueue((current) =>
        current.some((entry) => entry.confirmation_id === request.confirmation_id)
          ? current
          : [...current, request],
      );
    };
    return subscribe_ui_event("pairing_request", intake);
  }, []);

  const decide = useCallback(
    async (decision: Decision) => {
      const entry = queue[0];
      if (entry === undefined || deciding.current) return;
      deciding.current = true;
      setBusy(true);
      setError(null);
      const id = entry.confirmation_id;
      const drop = () =>
        setQueue((current) => current.filter((item) => item.confirmation_id !== id));
      try {
        await SEND[decision](id);
        drop();
      } catch (failure) {
        // 404: the backend no longer knows this request, so there is nothing left to decide.
        if (statusOf(failure) === 404) {
          drop();
        } else {
          setError(messageOf(failure) || FALLBACK[decision]);
        }
      } finally {
        deciding.current = false;
        setBusy(false);
      }
    },
    [queue],
  );

  const current = queue[0];
  if (current === undefined) return null;
  const waiting = queue.length - 1;

  return (
    <div className="modal-backdrop">
      <div
        className="modal-panel pairing-request"
        role="dialog"
        aria-modal="true"
        aria-label="Pairing request"
      >
        <div className="modal-header">
          <h2 className="card-title">Pairing Request</h2>
        </div>
        <div className="pairing-request-who">
          <div className="messages-avatar" aria-hidden="true">
            {avatarText(current.device_name)}
          </div>
          <p className="pairing-request-text">
            <strong>{current.device_name}</strong> wants to pair with this PC.
          </p>
        </div>
        <p className="muted-text pairing-request-note">
          Allow only if you just scanned the QR code with this device. Denying blocks it and
          invalidates the pairing code.
        </p>
        {error !== null && (
          <p role="alert" className="error-text pairing-request-error">
            {error}
          </p>
        )}
        <div className="pairing-request-actions">
          <button
            type="button"
            className="btn-primary"
            disabled={busy}
            onClick={() => void decide("approve")}
          >
            {busy ? "…" : "Allow"}
          </button>
          <button
            type="button"
            className="btn-danger"
            disabled={busy}
            onClick={() => void decide("deny")}
          >
            Deny
          </button>
        </div>
        {waiting > 0 && (
          <p className="muted-text pairing-request-more">
            +{waiting} more {waiting === 1 ? "request" : "requests"} waiting
          </p>
        )}
      </div>
    </div>
  );
}
