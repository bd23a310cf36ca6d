// Calls on a paired phone. Failures are CallApiError.
import { expect_record, is_record } from "./answers";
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
  // The caller's photo as the phone sent it, a data: URL of a JPEG, PNG or WebP picture; null
  // (or missing, from an older backend) when there is none.
  photo?: string | null;
}

export type CallAction = "answer" | "decline" | "end";

export async function get_call_state(): Promise<CallState> {
  const path = "/call/state";
  return expect_record<CallState>(path, await backend_request(CallApiError, path));
}

// device_id null: the backend picks the phone. Resolves with what the backend says it did
// instead, when it could not do just what was asked (a stock phone only mutes its ringer on
// "decline"); null when the command went through as asked.
export async function control_call(
  action: CallAction,
  device_id: string | null,
): Promise<string | null> {
  const answer = await backend_post(CallApiError, "/call/control", { action, device_id });
  if (!is_record(answer)) return null;
  const detail = answer.detail;
  return typeof detail === "string" && detail !== "" ? detail : null;
}
