import { useCallback, useRef, useState } from "react";
import { usePoll } from "../../views/usePoll";
import { get_find_my_pc, stop_find_my_pc, type FindMyPcState } from "./api";
import "./find-my-pc.css";

// Often enough that the dialog shows while the PC is still ringing for the phone's user.
export const FIND_MY_PC_POLL_MS = 2000;

// The backend names the phone; this keeps the dialog readable if it does not.
const UNNAMED_DEVICE = "A phone";

function messageOf(failure: unknown): string {
  return failure instanceof Error && failure.message !== "" ? failure.message : "";
}

// Shown while a phone's user rings this PC ("find my device" on the phone), with the one
// thing to do about it: stop the ringing.
export function FindMyPcDialog() {
  const [state, setState] = useState<FindMyPcState | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // A second click can land before the disabled button is drawn.
  const stopping = useRef(false);

  usePoll<FindMyPcState>({
    request: get_find_my_pc,
    everyMs: FIND_MY_PC_POLL_MS,
    onAnswer: (answer) => {
      setState(answer);
      if (!answer.ringing) setError(null);
    },
  });

  const stop = useCallback(async () => {
    if (stopping.current) return;
    stopping.current = true;
    setBusy(true);
    setError(null);
    try {
      setState(await stop_find_my_pc());
    } catch (failure) {
      setError(messageOf(failure) || "Failed to stop the ringing.");
    } finally {
      stopping.current = false;
      setBusy(false);
    }
  }, []);

  if (state === null || !state.ringing) return null;
  const name = state.device_name ?? UNNAMED_DEVICE;

  return (
    <div className="modal-backdrop">
      <div
        className="modal-panel find-my-pc"
        role="alertdialog"
        aria-modal="true"
        aria-label="Find my PC"
      >
        <div className="modal-header">
          <h2 className="card-title">Find my PC</h2>
        </div>
        <div className="find-my-pc-who">
          <div className="find-my-pc-bell" aria-hidden="true">
            <svg viewBox="0 0 24 24" width="22" height="22" fill="none" stroke="currentColor">
              <path strokeWidth="2" d="M6 8a6 6 0 0 1 12 0c0 7 3 9 3 9H3s3-2 3-9" />
              <path strokeWidth="2" d="M10.3 21a1.94 1.94 0 0 0 3.4 0" />
            </svg>
          </div>
          <p className="find-my-pc-text">
            <strong>{name}</strong> is looking for this PC.
          </p>
        </div>
        <p className="muted-text find-my-pc-note">
          {state.sound
            ? "This PC rings until you stop it, for up to a minute."
            : `No ring tone plays${state.sound_problem ? `: ${state.sound_problem}` : "."}`}
        </p>
        {error !== null && (
          <p role="alert" className="error-text find-my-pc-error">
            {error}
          </p>
        )}
        <button
          type="button"
          className="btn-danger find-my-pc-stop"
          disabled={busy}
          onClick={() => void stop()}
        >
          {busy ? "…" : "Stop"}
        </button>
      </div>
    </div>
  );
}
