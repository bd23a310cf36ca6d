// A phone's camera as the PC's webcam. Failures are WebcamApiError.
import { expect_record } from "./answers";
import { backend_post, backend_request } from "./backend";
import { WebcamApiError } from "./errors";
import { api_path } from "./paths";

// GET /webcam/state and the answer of every webcam command.
export interface WebcamState {
  streaming?: boolean; // missing counts as false
  paused?: boolean;
  device_id: string | null;
  device_name: string | null;
  error: string | null;
  resolution?: string | null;
}

export type WebcamResolution = "720p" | "1080p";

export async function get_webcam_state(): Promise<WebcamState> {
  const path = "/webcam/state";
  return expect_record<WebcamState>(path, await backend_request(WebcamApiError, path));
}

export async function start_webcam(
  device_id: string,
  resolution: WebcamResolution,
): Promise<WebcamState> {
  const path = api_path`/webcam/devices/${device_id}/start`;
  return expect_record<WebcamState>(path, await backend_post(WebcamApiError, path, { resolution }));
}

export async function flip_webcam(): Promise<WebcamState> {
  const path = "/webcam/flip";
  return expect_record<WebcamState>(path, await backend_post(WebcamApiError, path));
}

export async function stop_webcam(): Promise<WebcamState> {
  const path = "/webcam/stop";
  return expect_record<WebcamState>(path, await backend_post(WebcamApiError, path));
}
