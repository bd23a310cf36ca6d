// Links a phone hands over to the PC. Failures are HandoffApiError.
import { expect_record_or_null } from "./answers";
import { backend_request } from "./backend";
import { HandoffApiError } from "./errors";

export type HandoffId = string | number;

// GET /handoff/pending: null while nothing is pending. The link is checked by
// the caller before it leaves the page.
export interface PendingHandoff {
  id: HandoffId;
  url: unknown;
}

export async function get_pending_handoff(): Promise<PendingHandoff | null> {
  const path = "/handoff/pending";
  return expect_record_or_null<PendingHandoff>(path, await backend_request(HandoffApiError, path));
}
