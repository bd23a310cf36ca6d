// Sending files to a phone and following the last transfer. Failures are
// FilesApiError.
import { expect_record, expect_record_or_null } from "./answers";
import { backend_post, backend_request } from "./backend";
import { FilesApiError } from "./errors";
import { api_path } from "./paths";

// "pending", "delivered", "failed", "cancelled"; the backend may add others.
export type TransferStatus = "pending" | "delivered" | "failed" | "cancelled" | (string & {});

export interface FileTransfer {
  transfer_id: string;
  direction: string; // "sent": PC to phone; anything else: received
  status: TransferStatus;
  file_name: string;
  bytes_transferred: number;
  total_bytes: number;
  synced_at: string;
  device_id?: string;
}

// GET /files/last-transfer: null while there is none.
export async function get_last_transfer(): Promise<FileTransfer | null> {
  const path = "/files/last-transfer";
  return expect_record_or_null<FileTransfer>(path, await backend_request(FilesApiError, path));
}

export async function send_file(device_id: string, file_path: string): Promise<FileTransfer> {
  const path = "/files/send";
  return expect_record<FileTransfer>(
    path,
    await backend_post(FilesApiError, path, { device_id, file_path }),
  );
}

export async function cancel_transfer(transfer_id: string): Promise<FileTransfer> {
  const path = api_path`/files/cancel/${transfer_id}`;
  return expect_record<FileTransfer>(path, await backend_post(FilesApiError, path));
}

export async function clear_transfer_history(): Promise<void> {
  await backend_post(FilesApiError, "/files/clear-history");
}
