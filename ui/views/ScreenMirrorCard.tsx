import { useCallback, useState } from "react";
import { ExternalLink, Monitor } from "lucide-react";
import {
  ScreenApiError,
  get_screen_state,
  list_screen_sources,
  start_screen,
  stop_screen,
  type PairedDevice,
  type ScreenSource,
  type ScreenState,
} from "../api";
import { ScreenMirrorViewer } from "./ScreenMirrorViewer";
import type { ScreenStreamPlatform } from "./ScreenStreamReceiver";
import { usePoll } from "./usePoll";
import "../styles/screen-mirror-card.css";

export const SCREEN_POLL_MS = 3000;
// Until the stream says otherwise, a phone held upright.
export const DEFAULT_ASPECT_RATIO = 9 / 16;

export interface ScreenMirrorCardProps {
  devices: PairedDevice[];
  // The viewer's sockets and decoder; the browser's own when absent.
  platform?: ScreenStreamPlatform;
}

// The state's own name, else the listed device's (connected or not), else "phone".
export function screen_phone_name(state: ScreenState | null, devices: PairedDevice[]): string {
  if (state === null) return "phone";
  if (state.device_name) return state.device_name;
  const listed = devices.find((device) => device.id === state.device_id);
  return listed?.device_name || "phone";
}

// How a listed source reaches its screen, and why it cannot be started when it cannot.
export function screen_source_note(source: ScreenSource): string {
  if (source.source === "adb") {
    if (source.connected) return "USB debugging (adb)";
    if (source.state === "unauthorized")
      return "adb: allow USB debugging from this PC on the phone";
    return `adb: ${source.state || "not ready"}`;
  }
  return source.connected ? "Halcyra app" : "Halcyra app, offline";
}

// Mirroring of a phone's screen, started on the phone (or here, for a phone
// that the backend lists as a source): while it is live the card offers the
// viewer and a stop. The viewer exists only while the backend
// reports the share as live, and closes by itself when it no longer is.
export function ScreenMirrorCard({ devices, platform }: ScreenMirrorCardProps) {
  const [screenState, setScreenState] = useState<ScreenState | null>(null);
  const [viewerOpen, setViewerOpen] = useState(false);
  const [stopping, setStopping] = useState(false);
  const [stopError, setStopError] = useState<string | null>(null);
  const [aspectRatio, setAspectRatio] = useState(DEFAULT_ASPECT_RATIO);
  const [sources, setSources] = useState<ScreenSource[]>([]);
  const [starting, setStarting] = useState(false);
  const [startError, setStartError] = useState<string | null>(null);
  // The source started here whose first picture has not arrived yet.
  const [waitingFor, setWaitingFor] = useState<string | null>(null);

  const streaming = screenState?.streaming === true;
  const phoneName = screen_phone_name(screenState, devices);

  const takeState = useCallback((state: ScreenState) => {
    setScreenState(state);
    // Closed for good: a share that comes back does not reopen the viewer.
    if (state.streaming !== true) setViewerOpen(false);
    setWaitingFor((id) =>
      id !== null && state.streaming !== true && !state.error && state.device_id === id ? id : null,
    );
  }, []);

  usePoll({ request: get_screen_state, everyMs: SCREEN_POLL_MS, onAnswer: takeState });
  // The sources are of use only while nothing is mirrored.
  usePoll(
    { request: list_screen_sources, everyMs: SCREEN_POLL_MS, onAnswer: setSources },
    !streaming,
  );

  const closeViewer = useCallback(() => setViewerOpen(false), []);

  const stop = async () => {
    setStopError(null);
    setStopping(true);
    try {
      takeState(await stop_screen());
      setViewerOpen(false);
    } catch (failure) {
      setStopError(
        failure instanceof ScreenApiError ? failure.message : "Failed to stop screen share.",
      );
    } finally {
      setStopping(false);
    }
  };

  const start = async (source: ScreenSource) => {
    setStartError(null);
    setStarting(true);
    try {
      const state = await start_screen(source.id);
      setWaitingFor(source.id);
      takeState(state);
    } catch (failure) {
      setStartError(
        failure instanceof ScreenApiError ? failure.message : "Failed to start screen share.",
      );
    } finally {
      setStarting(false);
    }
  };

  const backendError = screenState?.error;
  const waitingName = sources.find((source) => source.id === waitingFor)?.device_name ?? phoneName;

  return (
    <div className="card screen-mirror-card">
      <div className="screen-mirror-header">
        <h2 className="card-title">Screen Mirror</h2>
        {streaming ? (
          <span className="pill pill-online">Live</span>
        ) : (
          <span className="pill pill-offline">Idle</span>
        )}
      </div>
      {streaming ? (
        <>
          <div className="screen-mirror-live">
            <span className="screen-mirror-glyph" aria-hidden="true">
              <Monitor size={24} />
            </span>
            <div className="screen-mirror-text">
              <p className="screen-mirror-phone">Mirroring {phoneName}</p>
              <p className="muted-text">Click Open Viewer to see and control the screen.</p>
            </div>
          </div>
          <div className="screen-mirror-actions">
            <button type="button" className="btn-primary" onClick={() => setViewerOpen(true)}>
              <ExternalLink size={16} aria-hidden="true" />
              Open Viewer
            </button>
            <button
              type="button"
              className="btn-outline btn-danger"
              disabled={stopping}
              onClick={() => void stop()}
            >
              Stop
            </button>
          </div>
        </>
      ) : (
        <>
          <p className="muted-text">
            Start &quot;Screen Share&quot; from the phone app to mirror and remotely control it
            here.
          </p>
          {sources.length > 0 && (
            <ul className="screen-source-list" aria-label="Screen sources">
              {sources.map((source) => (
                <li key={source.id} className="screen-source-row">
                  <div className="screen-mirror-text">
                    <span className="screen-mirror-phone">{source.device_name}</span>
                    <span className="muted-text">{screen_source_note(source)}</span>
                  </div>
                  <button
                    type="button"
                    className="btn-outline"
                    aria-label={`Mirror ${source.device_name}`}
                    disabled={starting || !source.connected}
                    onClick={() => void start(source)}
                  >
                    <Monitor size={16} aria-hidden="true" />
                    Mirror
                  </button>
                </li>
              ))}
            </ul>
          )}
          {waitingFor !== null && (
            <p className="muted-text" role="status">
              Waiting for the first picture from {waitingName}…
            </p>
          )}
        </>
      )}
      {backendError && (
        <p role="alert" className="error-text">
          {backendError}
        </p>
      )}
      {startError !== null && (
        <p role="alert" className="error-text">
          {startError}
        </p>
      )}
      {stopError !== null && (
        <p role="alert" className="error-text">
          {stopError}
        </p>
      )}
      {viewerOpen && streaming && (
        <ScreenMirrorViewer
          phoneName={phoneName}
          aspectRatio={aspectRatio}
          onAspectRatio={setAspectRatio}
          onClose={closeViewer}
          platform={platform}
        />
      )}
    </div>
  );
}
