import { useRef, useState } from "react";
import { ArrowRight, Check } from "lucide-react";
import { clear_clipboard, get_clipboard_last_sync, type ClipboardSync } from "../api";
import { format_relative_time } from "./format";
import { usePoll } from "./usePoll";
import "../styles/clipboard-card.css";

export const CLIPBOARD_POLL_MS = 3000;

// Watches the last clipboard exchange; it never shows an error: a failed poll
// or clear leaves the card as it was.
export function ClipboardCard() {
  const [sync, setSync] = useState<ClipboardSync | null>(null);
  const [clearing, setClearing] = useState(false);
  // Two clicks inside one frame both see the button enabled; one request only.
  const clearingNow = useRef(false);

  usePoll({
    request: get_clipboard_last_sync,
    everyMs: CLIPBOARD_POLL_MS,
    refreshOn: ["clipboard_changed"],
    onAnswer: (answer) => setSync(answer),
  });

  const clear = async () => {
    if (clearingNow.current) return;
    clearingNow.current = true;
    setClearing(true);
    try {
      await clear_clipboard();
      setSync(null);
    } catch {
      // The record stays and the button becomes usable again.
    } finally {
      clearingNow.current = false;
      setClearing(false);
    }
  };

  return (
    <div className="card clipboard-card">
      <div className="clipboard-header">
        <h2 className="card-title">Clipboard Sync</h2>
        <button
          type="button"
          className="btn-outline clipboard-clear"
          disabled={clearing}
          onClick={() => void clear()}
        >
          {clearing ? "Clearing…" : "Clear All"}
        </button>
      </div>
      {sync !== null ? (
        <div className="clipboard-item">
          <span className="clipboard-direction">
            {sync.direction === "sent" ? "Sent to device" : "Received from device"}
          </span>
          <div className="clipboard-row">
            <span className="clipboard-preview">{sync.preview}</span>
            <span className="clipboard-meta">
              {format_relative_time(sync.synced_at)}
              <Check size={16} className="clipboard-check" aria-hidden="true" />
            </span>
          </div>
        </div>
      ) : (
        <p className="muted-text">No clipboard activity yet.</p>
      )}
      <button type="button" className="clipboard-history">
        View Clipboard History
        <ArrowRight size={16} aria-hidden="true" />
      </button>
    </div>
  );
}
