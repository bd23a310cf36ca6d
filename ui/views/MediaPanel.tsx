import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { Music, Pause, Play, SkipBack, SkipForward, Volume2, VolumeX } from "lucide-react";
import { MediaApiError, type MediaState } from "../api";
import { MediaPosition } from "./MediaPosition";

// How long the user's last change is shown without the backend agreeing.
export const OVERRIDE_MS = 5000;
// The slider must rest this long before its value is sent.
export const VOLUME_REST_MS = 250;
// Volumes closer than this count as the same.
export const VOLUME_TOLERANCE = 0.02;

export interface MediaActions {
  onPlay: () => Promise<void>;
  onPause: () => Promise<void>;
  onNext: () => Promise<void>;
  onPrevious: () => Promise<void>;
  onSetVolume: (volume: number) => Promise<void>;
  onSetMuted: (muted: boolean) => Promise<void>;
  // Only where the target can be sought from here (a phone's player).
  onSeek?: (position_ms: number) => Promise<void>;
}

export interface MediaPanelProps {
  label: string;
  state: MediaState | undefined;
  actions: MediaActions;
  // The current track's picture (a data: URL), shown in the tile in place of the note.
  artUrl?: string | null;
}

export interface MediaOverride {
  isPlaying?: boolean;
  volume?: number;
  muted?: boolean;
  expiresAt: number;
}

export function effectiveState(
  state: MediaState | undefined,
  override: MediaOverride | null,
): MediaState | undefined {
  if (state === undefined || override === null) return state;
  return {
    ...state,
    is_playing: override.isPlaying ?? state.is_playing,
    volume: override.volume ?? state.volume,
    muted: override.muted ?? state.muted,
  };
}

// True when the backend reports every field the override sets.
export function overrideConfirmed(override: MediaOverride, state: MediaState): boolean {
  if (override.isPlaying !== undefined && override.isPlaying !== state.is_playing) return false;
  if (override.muted !== undefined && override.muted !== state.muted) return false;
  if (override.volume !== undefined) {
    const reported = typeof state.volume === "number" ? state.volume : 0;
    if (!(Math.abs(reported - override.volume) < VOLUME_TOLERANCE)) return false;
  }
  return true;
}

function nonEmpty(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

export function titleLine(state: MediaState | undefined): string {
  const title = nonEmpty(state?.title);
  if (title !== null) {
    const artist = nonEmpty(state?.artist);
    return artist === null ? title : `${title} — ${artist}`;
  }
  return state?.is_playing === true ? "Playing" : "Nothing playing";
}

export function subLine(label: string, state: MediaState | undefined): string {
  const app = nonEmpty(state?.app_name);
  return `${label} ${app === null ? "" : `• ${app}`}`;
}

export function MediaPanel({ label, state, actions, artUrl = null }: MediaPanelProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [override, setOverride] = useState<MediaOverride | null>(null);
  const volumeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lastVolume = useRef(0);
  // The timer sends through the actions of the render it fires after.
  const latestActions = useRef(actions);
  useLayoutEffect(() => {
    latestActions.current = actions;
  });

  // A volume not yet sent when the panel goes away is not sent at all.
  useEffect(
    () => () => {
      if (volumeTimer.current !== null) clearTimeout(volumeTimer.current);
    },
    [],
  );

  // Checked whenever a poll brings a state and whenever the override changes.
  useEffect(() => {
    if (override === null) return;
    if (
      Date.now() > override.expiresAt ||
      (state !== undefined && overrideConfirmed(override, state))
    ) {
      setOverride(null);
    }
  }, [state, override]);

  const shown = effectiveState(state, override);

  // Resolves whether the command went through.
  const run = async (command: () => Promise<void>): Promise<boolean> => {
    setError(null);
    setBusy(true);
    try {
      await command();
      return true;
    } catch (failure) {
      setError(failure instanceof MediaApiError ? failure.message : "Media command failed.");
      setOverride(null);
      return false;
    } finally {
      setBusy(false);
    }
  };
  const seek = actions.onSeek;

  const change = (fields: Omit<MediaOverride, "expiresAt">) => {
    setOverride((current) => ({ ...current, ...fields, expiresAt: Date.now() + OVERRIDE_MS }));
  };

  const playPause = () => {
    const playing = !(shown?.is_playing ?? false);
    change({ isPlaying: playing });
    void run(playing ? actions.onPlay : actions.onPause);
  };

  const toggleMute = () => {
    const muted = !(shown?.muted ?? false);
    change({ muted });
    void run(() => actions.onSetMuted(muted));
  };

  const moveVolume = (volume: number) => {
    change({ volume });
    lastVolume.current = volume;
    if (volumeTimer.current !== null) clearTimeout(volumeTimer.current);
    volumeTimer.current = setTimeout(() => {
      volumeTimer.current = null;
      void run(() => latestActions.current.onSetVolume(lastVolume.current));
    }, VOLUME_REST_MS);
  };

  const playing = shown?.is_playing === true;
  const muted = shown?.muted === true;

  return (
    <div className="media-panel" role="group" aria-label={label}>
      <div className="media-top">
        <span className="media-tile" aria-hidden="true">
          {artUrl === null ? (
            <Music size={22} />
          ) : (
            <img className="media-art" src={artUrl} alt="" />
          )}
        </span>
        <div className="media-text">
          <span className="media-title">{titleLine(shown)}</span>
          <span className="media-sub">{subLine(label, shown)}</span>
        </div>
      </div>
      <MediaPosition
        state={state}
        playing={shown?.is_playing === true}
        onSeek={seek === undefined ? undefined : (position) => run(() => seek(position))}
      />
      <div className="media-transport">
        <button
          type="button"
          className="media-skip"
          aria-label="Previous track"
          disabled={busy}
          onClick={() => void run(actions.onPrevious)}
        >
          <SkipBack size={18} aria-hidden="true" />
        </button>
        <button
          type="button"
          className="media-play"
          aria-label={playing ? "Pause" : "Play"}
          disabled={busy}
          onClick={playPause}
        >
          {playing ? <Pause size={20} aria-hidden="true" /> : <Play size={20} aria-hidden="true" />}
        </button>
        <button
          type="button"
          className="media-skip"
          aria-label="Next track"
          disabled={busy}
          onClick={() => void run(actions.onNext)}
        >
          <SkipForward size={18} aria-hidden="true" />
        </button>
      </div>
      <div className="media-volume">
        <button
          type="button"
          className="media-mute"
          aria-label={muted ? "Unmute" : "Mute"}
          disabled={busy}
          onClick={toggleMute}
        >
          {muted ? (
            <VolumeX size={18} aria-hidden="true" />
          ) : (
            <Volume2 size={18} aria-hidden="true" />
          )}
        </button>
        <input
          type="range"
          className="media-slider"
          aria-label="Volume"
          min={0}
          max={1}
          step={0.01}
          value={shown?.volume ?? 0}
          onChange={(event) => moveVolume(Number(event.target.value))}
        />
      </div>
      {error !== null && (
        <p role="alert" className="error-text media-error">
          {error}
        </p>
      )}
    </div>
  );
}
