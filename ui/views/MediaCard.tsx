import { useState } from "react";
import {
  PC_MEDIA,
  device_media,
  get_media_state,
  media_next,
  media_pause,
  media_play,
  media_previous,
  media_set_muted,
  media_set_volume,
  type MediaSnapshot,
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
            <MediaPanel
              key={device.id}
              label={device.device_name}
              state={snapshot?.remote?.[device.id]}
              actions={actionsFor(device_media(device.id))}
            />
          ))}
      </div>
    </div>
  );
}
