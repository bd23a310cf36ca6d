import { useEffect, useId, useState } from "react";
import { Camera, RotateCw, Video } from "lucide-react";
import {
  WebcamApiError,
  flip_webcam,
  get_webcam_state,
  start_webcam,
  stop_webcam,
  type PairedDevice,
  type WebcamResolution,
  type WebcamState,
} from "../api";
import { usePoll } from "./usePoll";
import "../styles/webcam-card.css";

export const WEBCAM_POLL_MS = 3000;

export const WEBCAM_RESOLUTIONS: readonly { value: WebcamResolution; label: string }[] = [
  { value: "720p", label: "720p (1280×720)" },
  { value: "1080p", label: "1080p (1920×1080)" },
];

export interface WebcamCardProps {
  devices: PairedDevice[];
}

// The state's own name, else the connected device's, else "phone".
export function webcam_phone_name(state: WebcamState, connected: PairedDevice[]): string {
  if (state.device_name) return state.device_name;
  const listed = connected.find((device) => device.id === state.device_id);
  return listed?.device_name || "phone";
}

// A selection that is still connected stays; otherwise the first connected
// device, or none when no device is connected.
function chosen_source(selected: string, connected: PairedDevice[]): string {
  if (connected.some((device) => device.id === selected)) return selected;
  return connected[0]?.id ?? "";
}

// A connected phone's camera as the PC's webcam: pick the phone and the
// resolution, start, and while it streams flip between the phone's cameras or
// stop. The card holds no state of its own between the backend's answers
// beyond the busy flag.
export function WebcamCard({ devices }: WebcamCardProps) {
  const [state, setState] = useState<WebcamState | null>(null);
  const [selectedId, setSelectedId] = useState("");
  const [resolution, setResolution] = useState<WebcamResolution>("720p");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const sourceId = useId();
  const resolutionId = useId();

  const connected = devices.filter((device) => device.connected === true);
  const source = chosen_source(selectedId, connected);
  useEffect(() => {
    if (source !== selectedId) setSelectedId(source);
  }, [source, selectedId]);

  usePoll({
    request: get_webcam_state,
    everyMs: WEBCAM_POLL_MS,
    onAnswer: (answer) => setState(answer),
  });

  const run = async (command: () => Promise<WebcamState>, fallback: string) => {
    setError(null);
    setBusy(true);
    try {
      setState(await command());
    } catch (failure) {
      setError(failure instanceof WebcamApiError ? failure.message : fallback);
    } finally {
      setBusy(false);
    }
  };

  const start = () => {
    if (source === "") return;
    // The resolution chosen at the moment of the click.
    const chosen = resolution;
    void run(() => start_webcam(source, chosen), "Failed to start webcam.");
  };

  const streaming = state?.streaming === true;
  const paused = state?.paused === true;
  const backendError = state?.error;

  return (
    <div className="card webcam-card">
      <div className="webcam-header">
        <h2 className="card-title">Phone as Webcam</h2>
        {streaming &&
          (paused ? (
            <span className="pill pill-offline">Paused</span>
          ) : (
            <span className="pill pill-online">Live</span>
          ))}
      </div>
      {streaming && state !== null ? (
        <>
          <div className="webcam-live">
            <span className="webcam-glyph" aria-hidden="true">
              <Camera size={24} />
            </span>
            <div className="webcam-text">
              <p className="webcam-phone">Streaming from {webcam_phone_name(state, connected)}</p>
              <p className="muted-text">
                Select &quot;Halcyra Webcam&quot; (OBS Virtual Camera) in Zoom or Meet.
              </p>
            </div>
          </div>
          <div className="webcam-actions">
            <button
              type="button"
              className="btn-outline"
              disabled={busy || paused}
              onClick={() => void run(flip_webcam, "Failed to flip camera.")}
            >
              <RotateCw size={16} aria-hidden="true" />
              Flip
            </button>
            <button
              type="button"
              className="btn-outline btn-danger"
              disabled={busy}
              onClick={() => void run(stop_webcam, "Failed to stop webcam.")}
            >
              Stop
            </button>
          </div>
        </>
      ) : connected.length === 0 ? (
        <p className="muted-text">No connected phone to stream from.</p>
      ) : (
        <div className="webcam-setup">
          <label className="webcam-label" htmlFor={sourceId}>
            Camera source
          </label>
          <select
            id={sourceId}
            value={source}
            disabled={busy}
            onChange={(event) => setSelectedId(event.target.value)}
          >
            {connected.map((device) => (
              <option key={device.id} value={device.id}>
                {device.device_name}
              </option>
            ))}
          </select>
          <label className="webcam-label" htmlFor={resolutionId}>
            Resolution
          </label>
          <select
            id={resolutionId}
            value={resolution}
            disabled={busy}
            onChange={(event) => setResolution(event.target.value as WebcamResolution)}
          >
            {WEBCAM_RESOLUTIONS.map(({ value, label }) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
          <button
            type="button"
            className="btn-primary webcam-start"
            disabled={busy || source === ""}
            onClick={start}
          >
            <Video size={16} aria-hidden="true" />
            {busy ? "Starting..." : "Start Webcam"}
          </button>
        </div>
      )}
      {backendError && (
        <p role="alert" className="error-text">
          {backendError}
        </p>
      )}
      {error !== null && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
    </div>
  );
}
