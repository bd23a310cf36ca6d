import { Check, File } from "lucide-react";
import type { FileTransfer } from "../api";
import { format_byte_size, format_relative_time } from "./format";

export interface TransferStatusView {
  label: string;
  pillClass: "pill-neutral" | "pill-online" | "pill-offline";
}

export function transferStatusView(transfer: FileTransfer): TransferStatusView {
  switch (transfer.status) {
    case "pending":
      return {
        label: transfer.direction === "sent" ? "Sending" : "Receiving",
        pillClass: "pill-neutral",
      };
    case "delivered":
      return { label: "Complete", pillClass: "pill-online" };
    case "failed":
      return { label: "Failed", pillClass: "pill-offline" };
    case "cancelled":
      return { label: "Cancelled", pillClass: "pill-offline" };
    default:
      // A status the page does not know yet is shown as it comes.
      return { label: String(transfer.status), pillClass: "pill-neutral" };
  }
}

function count(value: number): number {
  return Number.isFinite(value) ? value : 0;
}

// Whole percent, halves upward, never above 100; only while a transfer of
// known size is running.
export function transferPercent(transfer: FileTransfer): number | null {
  const total = count(transfer.total_bytes);
  if (transfer.status !== "pending" || total <= 0) return null;
  return Math.min(100, Math.round((count(transfer.bytes_transferred) / total) * 100));
}

export interface TransferRowProps {
  transfer: FileTransfer;
  onCancel: () => void;
  cancelling: boolean;
}

export function TransferRow({ transfer, onCancel, cancelling }: TransferRowProps) {
  const { label, pillClass } = transferStatusView(transfer);
  const percent = transferPercent(transfer);
  const pending = transfer.status === "pending";

  return (
    <div className="clipboard-item transfer-row">
      <div className="transfer-top">
        <span className="transfer-direction">
          {transfer.direction === "sent" ? "Sent to device" : "Received from device"}
        </span>
        <span className={`pill ${pillClass}`}>
          {percent === null ? label : `${label} ${percent}%`}
        </span>
      </div>
      <div className="transfer-box">
        <span className="transfer-file">
          <File size={16} aria-hidden="true" className="transfer-file-icon" />
          <span className="transfer-name">{transfer.file_name}</span>
        </span>
        <span className="transfer-meta">
          {format_relative_time(transfer.synced_at)}
          {pending ? (
            <button
              type="button"
              className="btn-outline transfer-cancel"
              disabled={cancelling}
              onClick={onCancel}
            >
              {cancelling ? "..." : "Cancel"}
            </button>
          ) : (
            <Check size={16} className="transfer-check" aria-hidden="true" />
          )}
        </span>
      </div>
      {percent !== null && (
        <div className="transfer-progress">
          <div
            className="transfer-bar"
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={100}
            aria-valuenow={percent}
          >
            <div className="transfer-bar-fill" style={{ width: `${percent}%` }} />
          </div>
          <span className="transfer-bytes">
            {`${format_byte_size(count(transfer.bytes_transferred))} / ${format_byte_size(count(transfer.total_bytes))}`}
          </span>
        </div>
      )}
    </div>
  );
}
