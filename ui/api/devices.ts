// Ringing and pinging a paired phone. Failures are DevicesApiError.
import { backend_post } from "./backend";
import { DevicesApiError } from "./errors";
import { api_path } from "./paths";

export async function ring_device(id: string): Promise<void> {
  await backend_post(DevicesApiError, api_path`/devices/${id}/ring`);
}

// The phone shows a ping as a notification: which phone is which, without a ringtone.
export async function ping_device(id: string): Promise<void> {
  await backend_post(DevicesApiError, api_path`/devices/${id}/ping`);
}

// The backend's word on a stop request. `status` is "not_ringing" (no ringing was known, so
// nothing was sent), "stop_requested" (the phone was asked; phones never confirm a stop and
// some ring on) or "ringing"; anything else comes through as it is. `message` says it for the
// user, when the backend gives one.
export interface StopRingAnswer {
  status: string;
  message: string | null;
}

export async function stop_ringing_device(id: string): Promise<StopRingAnswer> {
  const answer = await backend_post(DevicesApiError, api_path`/devices/${id}/stop-ring`);
  const fields: Record<string, unknown> =
    typeof answer === "object" && answer !== null ? (answer as Record<string, unknown>) : {};
  return {
    status: typeof fields.status === "string" ? fields.status : "",
    message: typeof fields.message === "string" ? fields.message : null,
  };
}
