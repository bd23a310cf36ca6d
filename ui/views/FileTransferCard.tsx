import { useLayoutEffect, useRef, useState } from "react";
import { Upload } from "lucide-react";
import {
  FilesApiError,
  cancel_transfer,
  clear_transfer_history,
  get_last_transfer,
  send_file,
  show_open_dialog,
  type FileTransfer,
  type PairedDevice,
} from "../api";
import { TransferRow } from "./TransferRow";
import { usePoll, type PollOutcome } from "./usePoll";
import "../styles/file-transfer-card.css";

// A running transfer is followed closely; otherwise the card looks now and then.
export const TRANSFER_POLL_PENDING_MS = 600;
export const TRANSFER_POLL_IDLE_MS = 3000;

export interface FileTransferCardProps {
  devices: PairedDevice[];
}

function message(failure: unknown, fallback: string): string {
  return failure instanceof FilesApiError ? failure.message : fallback;
}

export function nextTransferPollMs(outcome: PollOutcome<FileTransfer | null>): number {
  return outcome.ok && outcome.answer?.status === "pending"
    ? TRANSFER_POLL_PENDING_MS
    : TRANSFER_POLL_IDLE_MS;
}

// The selection survives a device-list update while its device is connected;
// otherwise the first connected device takes its place.
function keptSelection(selected: string, connected: PairedDevice[]): string {
  if (connected.some((device) => device.id === selected)) return selected;
  return connected[0]?.id ?? "";
}

export function FileTransferCard({ devices }: FileTransferCardProps) {
  const connected = devices.filter((device) => device.connected === true);
  const [selected, setSelected] = useState(() => keptSelection("", connected));
  const [listSeen, setListSeen] = useState(devices);
  if (listSeen !== devices) {
    setListSeen(devices);
    setSelected(keptSelection(selected, connected));
  }
  const [transfer, setTransfer] = useState<FileTransfer | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [sending, setSending] = useState(false);
  const [cancelling, setCancelling] = useState(false);
  const [clearing, setClearing] = useState(false);

  // The list as it stands when the file dialog closes, not when it opened.
  const latestDevices = useRef(devices);
  useLayoutEffect(() => {
    latestDevices.current = devices;
  });

  usePoll<FileTransfer | null>({
    request: get_last_transfer,
    nextDelayMs: nextTransferPollMs,
    refreshOn: ["transfer_changed", "file_received"],
    onAnswer: (answer) => setTransfer(answer),
  });

  const sendFile = async () => {
    const target = selected;
    if (target === "") return;
    setError(null);
    let path: string | null;
    try {
      path = await show_open_dialog();
    } catch {
      return;
    }
    if (path === null) return;
    setSending(true);
    try {
      if (!latestDevices.current.some((device) => device.id === target)) {
        setError("Selected device is no longer paired.");
        return;
      }
      setTransfer(await send_file(target, path));
    } catch (failure) {
      setError(message(failure, "Failed to send file."));
    } finally {
      setSending(false);
    }
  };

  const cancel = async () => {
    if (transfer === null) return;
    setCancelling(true);
    try {
      setTransfer(await cancel_transfer(transfer.transfer_id));
    } catch (failure) {
      setError(message(failure, "Failed to cancel transfer."));
    } finally {
      setCancelling(false);
    }
  };

  const clear = async () => {
    setError(null);
    setClearing(true);
    try {
      await clear_transfer_history();
      setTransfer(null);
    } catch (failure) {
      setError(message(failure, "Failed to clear transfer history."));
    } finally {
      setClearing(false);
    }
  };

  return (
    <div className="card file-transfer-card">
      <div className="file-transfer-header">
        <h2 className="card-title">File Transfer</h2>
        {transfer !== null && (
          <button
            type="button"
            className="btn-outline"
            disabled={clearing}
            onClick={() => void clear()}
          >
            {clearing ? "Clearing…" : "Clear All"}
          </button>
        )}
      </div>
      {connected.length === 0 ? (
        <p className="muted-text">No connected devices to send files to.</p>
      ) : (
        <div className="file-transfer-send">
          <select
            aria-label="Target device"
            value={selected}
            onChange={(event) => setSelected(event.target.value)}
          >
            {connected.map((device) => (
              <option key={device.id} value={device.id}>
                {device.device_name}
              </option>
            ))}
          </select>
          <button
            type="button"
            className="btn-primary"
            disabled={sending}
            onClick={() => void sendFile()}
          >
            <Upload size={16} aria-hidden="true" />
            {sending ? "Sending…" : "Send File"}
          </button>
        </div>
      )}
      {error !== null && (
        <p role="alert" className="error-text">
          {error}
        </p>
      )}
      {transfer !== null ? (
        <TransferRow transfer={transfer} onCancel={() => void cancel()} cancelling={cancelling} />
      ) : (
        <p className="muted-text">No file activity yet.</p>
      )}
    </div>
  );
}
