// Ringing a paired phone. Failures are DevicesApiError.
import { backend_post } from "./backend";
import { DevicesApiError } from "./errors";
import { api_path } from "./paths";

export async function ring_device(id: string): Promise<void> {
  await backend_post(DevicesApiError, api_path`/devices/${id}/ring`);
}

export async function stop_ringing_device(id: string): Promise<void> {
  await backend_post(DevicesApiError, api_path`/devices/${id}/stop-ring`);
}
