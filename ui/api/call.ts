// Calls on a paired phone. Failures are CallApiError.
import { expect_record } from "./answers";
import { backend_post, backend_request } from "./backend";
import { CallApiError } from "./errors";

// "idle": no call; "ringing": an incoming call; anything else: a call in progress.
export type CallPhase = "idle" | "ringing" | (string & {});

// GET /call/state
export interface CallState {
  state: CallPhase;
  device_id: string | null;
  contact_name: string | null;
  number: string | null;
}

export type CallAction = "answer" | "decline" | "end";

export async function get_call_state(): Promise<CallState> {
  const path = "/call/state";
  return expect_record<CallState>(path, await backend_request(CallApiError, path));
}

// device_id null: the backend picks the phone.
export async function control_call(action: CallAction, device_id: string | null): Promise<void> {
  await backend_post(CallApiError, "/call/control", { action, device_id });
}
