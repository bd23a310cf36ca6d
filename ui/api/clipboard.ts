// The last clipboard exchange. These calls have no error class of their own:
// failures are plain errors naming the path and status, or the send failure
// itself.
import { expect_record_or_null } from "./answers";
import { backend_request_plain } from "./backend";

// GET /clipboard/last-sync: null until something was synchronised.
export interface ClipboardSync {
  direction: string; // "sent": PC to phone; anything else: phone to PC
  preview: string;
  synced_at: string;
  device_id?: string;
}

export async function get_clipboard_last_sync(): Promise<ClipboardSync | null> {
  const path = "/clipboard/last-sync";
  return expect_record_or_null<ClipboardSync>(path, await backend_request_plain(path));
}

export async function clear_clipboard(): Promise<void> {
  await backend_request_plain("/clipboard/clear", { method: "POST" });
}
