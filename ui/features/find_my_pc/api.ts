// "Find my PC": whether a phone's user is ringing this PC, and stopping it. Failures are
// FindMyPcApiError.
import { backend_post, backend_request } from "../../api";

// GET /find-my-pc. `sound` is true only while the ring tone plays; `sound_problem` says why
// it does not.
export interface FindMyPcState {
  ringing: boolean;
  device_id: string | null;
  device_name: string | null;
  started_at: number | null; // ms since the epoch
  sound: boolean;
  sound_problem?: string;
}

export class FindMyPcApiError extends Error {
  override readonly name = "FindMyPcApiError";
  constructor(
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

export const FIND_MY_PC_PATH = "/find-my-pc";
export const FIND_MY_PC_STOP_PATH = "/find-my-pc/stop";

const textOrNull = (value: unknown): string | null => (typeof value === "string" ? value : null);

// The backend's answer, read member by member: anything else is "not ringing".
export function parse_find_my_pc(answer: unknown): FindMyPcState {
  const record =
    answer !== null && typeof answer === "object" ? (answer as Record<string, unknown>) : {};
  const problem = record.sound_problem;
  return {
    ringing: record.ringing === true,
    device_id: textOrNull(record.device_id),
    device_name: textOrNull(record.device_name),
    started_at: typeof record.started_at === "number" ? record.started_at : null,
    sound: record.sound === true,
    ...(typeof problem === "string" && problem !== "" ? { sound_problem: problem } : {}),
  };
}

export async function get_find_my_pc(): Promise<FindMyPcState> {
  return parse_find_my_pc(await backend_request(FindMyPcApiError, FIND_MY_PC_PATH));
}

// Resolves with the state the stop left.
export async function stop_find_my_pc(): Promise<FindMyPcState> {
  return parse_find_my_pc(await backend_post(FindMyPcApiError, FIND_MY_PC_STOP_PATH));
}
