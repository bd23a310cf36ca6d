// Media playback on the PC and on each phone. Failures are MediaApiError.
import { expect_record } from "./answers";
import { backend_post, backend_request } from "./backend";
import { MediaApiError } from "./errors";
import { api_path } from "./paths";

export interface MediaState {
  is_playing: boolean;
  volume: number; // 0 to 1
  muted: boolean;
  title?: string;
  artist?: string;
  app_name?: string;
  // The track's length and the position as of this answer, in milliseconds; both missing when
  // the player gives no length.
  length_ms?: number;
  position_ms?: number;
  can_seek?: boolean;
  // Names the current track's album art (GET /media/devices/{id}/album-art); missing when
  // there is none. A new name means a new picture.
  album_art?: string;
}

// GET /media/devices/{id}/album-art
export interface AlbumArt {
  revision: string;
  url: string; // a data: URL
}

// GET /media/state: the PC's playback and each phone's, by device id. A phone
// without an entry has no state.
export interface MediaSnapshot {
  pc?: MediaState;
  remote?: Record<string, MediaState>;
}

// Whose playback a command acts on: the PC's own, or one phone's.
export type MediaTarget = { kind: "pc" } | { kind: "device"; device_id: string };

export const PC_MEDIA: MediaTarget = { kind: "pc" };

export function device_media(device_id: string): MediaTarget {
  return { kind: "device", device_id };
}

export type MediaCommand = "play" | "pause" | "next" | "previous" | "volume" | "mute" | "seek";

export function media_command_path(target: MediaTarget, command: MediaCommand): string {
  return target.kind === "pc"
    ? `/media/${command}`
    : api_path`/media/devices/${target.device_id}/${command}`;
}

export async function get_media_state(): Promise<MediaSnapshot> {
  const path = "/media/state";
  return expect_record<MediaSnapshot>(path, await backend_request(MediaApiError, path));
}

async function command(target: MediaTarget, name: MediaCommand, body?: unknown): Promise<void> {
  await backend_post(MediaApiError, media_command_path(target, name), body);
}

export const media_play = (target: MediaTarget) => command(target, "play");
export const media_pause = (target: MediaTarget) => command(target, "pause");
export const media_next = (target: MediaTarget) => command(target, "next");
export const media_previous = (target: MediaTarget) => command(target, "previous");

export const media_set_volume = (target: MediaTarget, volume: number) =>
  command(target, "volume", { volume });

export const media_set_muted = (target: MediaTarget, muted: boolean) =>
  command(target, "mute", { muted });

// Phones only: moves the current track to `position_ms`.
export const media_seek = (target: MediaTarget, position_ms: number) =>
  command(target, "seek", { position_ms });

export async function get_album_art(device_id: string): Promise<AlbumArt> {
  const path = api_path`/media/devices/${device_id}/album-art`;
  return expect_record<AlbumArt>(path, await backend_request(MediaApiError, path));
}
