import { useEffect, useState } from "react";
import {
  PC_MEDIA,
  device_media,
  get_album_art,
  get_media_state,
  media_next,
  media_pause,
  media_play,
  media_previous,
  media_seek,
  media_set_muted,
  media_set_volume,
  type AlbumArt,
  type MediaSnapshot,
  type MediaState,
  type MediaTarget,
  type PairedDevice,
} from "../api";
import { MediaPanel, type MediaActions } from "./MediaPanel";
import { usePoll } from "./usePoll";
import "../styles/media-card.css";

export const MEDIA_POLL_MS = 3000;

export interface MediaCardProps {
  devices: PairedDevice[];
}

function actionsFor(target: MediaTarget): MediaActions {
  return {
    onPlay: () => media_play(target),
    onPause: () => media_pause(target),
    onNext: () => media_next(target),
    onPrevious: () => media_previous(target),
    onSetVolume: (volume) => media_set_volume(target, volume),
    onSetMuted: (muted) => media_set_muted(target, muted),
  };
}

const PC_ACTIONS = actionsFor(PC_MEDIA);

function phoneActions(device_id: string): MediaActions {
  const target = device_media(device_id);
  return { ...actionsFor(target), onSeek: (position) => media_seek(target, position) };
}

// The picture that the state's album_art names, fetched once per name; none while the one for
// a new track is on its way, and none when it cannot be had.
export function useAlbumArt(device_id: string, revision: string | undefined): string | null {
  const [art, setArt] = useState<AlbumArt | null>(null);
  const have = art?.revision;
  useEffect(() => {
    if (revision === undefined || revision === have) return;
    let current = true;
    get_album_art(device_id).then(
      (answer) => {
        if (current && answer.revision === revision && answer.url.startsWith("data:image/"))
          setArt(answer);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [device_id, revision, have]);
  return art !== null && art.revision === revision ? art.url : null;
}

function PhoneMediaPanel({ device, state }: { device: PairedDevice; state?: MediaState }) {
  const artUrl = useAlbumArt(device.id, state?.album_art);
  return (
    <MediaPanel
      label={device.device_name}
      state={state}
      actions={phoneActions(device.id)}
      artUrl={artUrl}
    />
  );
}

// "This PC" first, then one panel per connected phone, each keyed by its
// device id so its override and pending volume stay with it.
export function MediaCard({ devices }: MediaCardProps) {
  const [snapshot, setSnapshot] = useState<MediaSnapshot | null>(null);

  usePoll({
    request: get_media_state,
    everyMs: MEDIA_POLL_MS,
    onAnswer: (answer) => setSnapshot(answer),
  });

  return (
    <div className="card media-card">
      <h2 className="card-title">Media Control</h2>
      <div className="media-panels">
        <MediaPanel label="This PC" state={snapshot?.pc} actions={PC_ACTIONS} />
        {devices
          .filter((device) => device.connected === true)
          .map((device) => (
            <PhoneMediaPanel
              key={device.id}
              device={device}
              state={snapshot?.remote?.[device.id]}
            />
          ))}
      </div>
    </div>
  );
}
