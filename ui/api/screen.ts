// Mirroring a phone's screen: its state over HTTP. The viewer's two sockets
// are owned by ScreenControlSocket and ScreenStreamReceiver. Failures are
// ScreenApiError.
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

export async function get_screen_state(): Promise<ScreenState> {
  const path = "/screen/state";
  return expect_record<ScreenState>(path, await backend_request(ScreenApiError, path));
}

export async function stop_screen(): Promise<ScreenState> {
  const path = "/screen/stop";
  return expect_record<ScreenState>(path, await backend_post(ScreenApiError, path));
}
