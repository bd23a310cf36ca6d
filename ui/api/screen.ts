// Mirroring a phone's screen: its state over HTTP, and the paths and messages
// of its two sockets. Failures are ScreenApiError.
import { expect_record } from "./answers";
import { backend_post, backend_request } from "./backend";
import { ScreenApiError } from "./errors";

// GET /screen/state and the answer of POST /screen/stop.
export interface ScreenState {
  streaming?: boolean; // missing counts as false
  device_id: string | null;
  device_name: string | null;
  error: string | null;
}

// The H.264 stream: binary frames of video, text frames with the picture size.
export const SCREEN_STREAM_PATH = "/screen/ws-stream";
// Touches and keys for the phone, as JSON envelopes; nothing comes back.
export const SCREEN_CONTROL_PATH = "/screen/control";

// x and y are fractions of the picture from its top-left corner, 0 to 1.
export interface RemoteTouchPayload {
  x: number;
  y: number;
  action: "down" | "move" | "up";
}

// "Space", "Backspace", "Enter", "Tab", or a single character.
export interface RemoteKeyPayload {
  key: string;
}

export interface ScreenControlMessages {
  remote_touch: RemoteTouchPayload;
  remote_key: RemoteKeyPayload;
}

export async function get_screen_state(): Promise<ScreenState> {
  const path = "/screen/state";
  return expect_record<ScreenState>(path, await backend_request(ScreenApiError, path));
}

export async function stop_screen(): Promise<ScreenState> {
  const path = "/screen/stop";
  return expect_record<ScreenState>(path, await backend_post(ScreenApiError, path));
}
