import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { MediaState } from "../api";

// How often the time of a playing track moves on between polls.
export const POSITION_TICK_MS = 1000;
// The position slider must rest this long before the seek is sent.
export const SEEK_REST_MS = 250;
// After a seek the sought position is shown until a poll agrees or this has passed.
export const SEEK_HOLD_MS = 5000;
// Positions closer than this count as the same (a poll is up to 3 s old when it comes).
const SEEK_TOLERANCE_MS = 3000;

export function formatTrackTime(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const seconds = String(total % 60).padStart(2, "0");
  return hours > 0
    ? `${hours}:${String(minutes).padStart(2, "0")}:${seconds}`
    : `${minutes}:${seconds}`;
}

export interface TrackTimes {
  length: number;
  position: number; // as of the answer
  canSeek: boolean;
}

// Both a length and a position, or nothing: a bar without a length would invent one.
export function trackTimes(state: MediaState | undefined): TrackTimes | null {
  const length = state?.length_ms;
  const position = state?.position_ms;
  if (typeof length !== "number" || !(length > 0) || typeof position !== "number") return null;
  return {
    length,
    position: Math.min(Math.max(position, 0), length),
    canSeek: state?.can_seek === true,
  };
}

// A position and the page's time at which it was true.
interface Anchor {
  position: number;
  at: number;
}

export interface MediaPositionProps {
  // The polled state (a new one with each answer), and whether the panel shows it playing
  // (the user's play or pause counts before the phone confirms it).
  state: MediaState | undefined;
  playing: boolean;
  // Moves the track; resolves false when that failed. Missing: this target is not sought here.
  onSeek?: (position_ms: number) => Promise<boolean>;
}

export function MediaPosition({ state, playing, onSeek }: MediaPositionProps) {
  const times = trackTimes(state);
  const [anchor, setAnchor] = useState<Anchor | null>(null);
  const [sought, setSought] = useState<(Anchor & { expiresAt: number }) | null>(null);
  const [dragged, setDragged] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const seekTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const lastDragged = useRef(0);
  const latestSeek = useRef(onSeek);
  useLayoutEffect(() => {
    latestSeek.current = onSeek;
  });

  // Each answer anchors the clock anew at the moment it came, and settles a seek it agrees with.
  useEffect(() => {
    const at = Date.now();
    const reported = trackTimes(state);
    setAnchor(reported === null ? null : { position: reported.position, at });
    setNow(at);
    setSought((current) =>
      current === null ||
      at > current.expiresAt ||
      (reported !== null && Math.abs(reported.position - current.position) < SEEK_TOLERANCE_MS)
        ? null
        : current,
    );
  }, [state]);

  // Play and pause settle the clock where the track was at that moment.
  useEffect(() => {
    const at = Date.now();
    const settle = (current: Anchor | null) =>
      current === null
        ? null
        : {
            ...current,
            position: current.position + (playing ? 0 : Math.max(0, at - current.at)),
            at,
          };
    setAnchor(settle);
    setSought((current) => (current === null ? null : { ...current, ...settle(current) }));
    setNow(at);
  }, [playing]);

  const hasTimes = times !== null;
  useEffect(() => {
    if (!playing || !hasTimes) return;
    const tick = setInterval(() => setNow(Date.now()), POSITION_TICK_MS);
    return () => clearInterval(tick);
  }, [playing, hasTimes]);

  // A seek not yet sent when the panel goes away is not sent at all.
  useEffect(
    () => () => {
      if (seekTimer.current !== null) clearTimeout(seekTimer.current);
    },
    [],
  );

  if (times === null) return null;
  const base = sought ?? anchor ?? { position: times.position, at: now };
  const running = playing ? Math.max(0, now - base.at) : 0;
  const elapsed = dragged ?? Math.min(times.length, base.position + running);

  const move = (position: number) => {
    setDragged(position);
    lastDragged.current = position;
    if (seekTimer.current !== null) clearTimeout(seekTimer.current);
    seekTimer.current = setTimeout(() => {
      seekTimer.current = null;
      const target = lastDragged.current;
      const at = Date.now();
      setSought({ position: target, at, expiresAt: at + SEEK_HOLD_MS });
      setNow(at);
      setDragged(null);
      void latestSeek.current?.(target).then((done) => {
        if (!done) setSought(null);
      });
    }, SEEK_REST_MS);
  };

  return (
    <div className="media-position">
      <span className="media-time media-elapsed">{formatTrackTime(elapsed)}</span>
      <input
        type="range"
        className="media-seek"
        aria-label="Position"
        min={0}
        max={times.length}
        step={1000}
        value={elapsed}
        disabled={!times.canSeek || onSeek === undefined}
        onChange={(event) => move(Number(event.target.value))}
      />
      <span className="media-time media-length">{formatTrackTime(times.length)}</span>
    </div>
  );
}
