// Mirroring a phone's screen: its state over HTTP. The viewer's two sockets
// are owned by ScreenControlSocket and ScreenStreamReceiver. Failures are
// ScreenApiError.
import { expect_list, expect_record } from "./answers";
import { backend_post, backend_request } from "./backend";
import { ScreenApiError } from "./errors";
import { api_path } from "./paths";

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

// One entry of GET /screen/devices: a phone whose screen can be mirrored, through
// the Halcyra app on it ("extension") or through adb's USB or wireless debugging
// ("adb", ids "adb:SERIAL"). `state` is adb's word for the phone ("device" when
// usable, "unauthorized", "offline", ...), "device" or "offline" for app phones.
export interface ScreenSource {
  id: string;
  device_name: string;
  source: "extension" | "adb";
  connected: boolean;
  state: string;
}

export async function list_screen_sources(): Promise<ScreenSource[]> {
  const path = "/screen/devices";
  return expect_list<ScreenSource>(path, await backend_request(ScreenApiError, path));
}

// Starts mirroring a listed source; answers the screen state, which turns
// streaming only once pictures arrive.
export async function start_screen(id: string): Promise<ScreenState> {
  const path = api_path`/screen/devices/${id}/start`;
  return expect_record<ScreenState>(path, await backend_post(ScreenApiError, path));
}
