import { useState } from "react";
import { X } from "lucide-react";
import {
  NotificationsApiError,
  clear_notifications,
  dismiss_notification,
  list_notifications,
  press_notification_action,
  reply_to_notification,
  type PhoneNotification,
} from "../api";
import { format_relative_time } from "./format";
import { NotificationActions, NotificationTile } from "./NotificationParts";
import { usePoll } from "./usePoll";
import "../styles/notifications-card.css";

export const NOTIFICATIONS_POLL_MS = 3000;

function message(failure: unknown, fallback: string): string {
  return failure instanceof NotificationsApiError ? failure.message : fallback;
}

export function NotificationsCard() {
  const [list, setList] = useState<PhoneNotification[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [dismissing, setDismissing] = useState<string | null>(null);
  const [clearing, setClearing] = useState(false);
  // By notification id, so a half-typed reply survives the list's refresh.
  const [replies, setReplies] = useState<Record<string, string>>({});
  const [replying, setReplying] = useState<string | null>(null);
  // The notification and the button being pressed.
  const [pressing, setPressing] = useState<{ id: string; action: string } | null>(null);

  usePoll({
    request: list_notifications,
    everyMs: NOTIFICATIONS_POLL_MS,
    refreshOn: ["notification_posted", "notification_removed"],
    onAnswer: (answer) => setList(answer),
  });

  const dismiss = async (id: string) => {
    setError(null);
    setDismissing(id);
    try {
      await dismiss_notification(id);
      setList((current) => current.filter((entry) => entry.notification_id !== id));
    } catch (failure) {
      setError(message(failure, "Failed to dismiss notification."));
    } finally {
      setDismissing(null);
    }
  };

  const reply = async (id: string) => {
    const text = (replies[id] ?? "").trim();
    if (text === "") return;
    setReplying(id);
    setError(null);
    try {
      await reply_to_notification(id, text);
      setReplies((current) => ({ ...current, [id]: "" }));
    } catch (failure) {
      setError(message(failure, "Failed to reply to notification."));
    } finally {
      setReplying(null);
    }
  };

  const press = async (id: string, action: string) => {
    setError(null);
    setPressing({ id, action });
    try {
      await press_notification_action(id, action);
    } catch (failure) {
      setError(message(failure, "Failed to press the notification's button."));
    } finally {
      setPressing(null);
    }
  };

  const clearAll = async () => {
    setError(null);
    setClearing(true);
    try {
      await clear_notifications();
      setList([]);
    } catch (failure) {
      setError(message(failure, "Failed to clear notifications."));
    } finally {
      setClearing(false);
    }
  };

  return (
    <div className="card notifications-card">
      <div className="notifications-header">
        <h2 className="card-title">Notifications</h2>
        {list.length > 0 && (
          <button
            type="button"
            className="btn-outline"
            disabled={clearing}
            onClick={() => void clearAll()}
          >
            {clearing ? "Clearing…" : "Clear All"}
          </button>
        )}
      </div>
      {error !== null && (
        <p role="alert" className="error-text notifications-error">
          {error}
        </p>
      )}
      {list.length === 0 ? (
        <div className="notifications-empty">
          <p className="muted-text">No notifications.</p>
        </div>
      ) : (
        <ul className="notifications-list">
          {list.map((entry) => {
            const id = entry.notification_id;
            const draft = replies[id] ?? "";
            const sendingThis = replying === id;
            const dismissingThis = dismissing === id;
            return (
              <li key={id} className="notification-row">
                <NotificationTile appName={entry.app_name} icon={entry.icon} />
                <div className="notification-body">
                  <div className="notification-top">
                    <span className="notification-app">{entry.app_name}</span>
                    <span className="notification-time">
                      {format_relative_time(entry.posted_at)}
                    </span>
                  </div>
                  <span className="notification-title">{entry.title}</span>
                  <span className="notification-text">{entry.text}</span>
                  <NotificationActions
                    actions={entry.actions}
                    pressing={pressing !== null && pressing.id === id ? pressing.action : null}
                    onPress={(action) => void press(id, action)}
                  />
                  {entry.can_reply === true && (
                    <div className="notification-reply">
                      <input
                        type="text"
                        className="notification-reply-input"
                        placeholder="Reply..."
                        aria-label={`Reply to ${entry.title}`}
                        value={draft}
                        disabled={sendingThis}
                        onChange={(event) =>
                          setReplies((current) => ({ ...current, [id]: event.target.value }))
                        }
                        onKeyDown={(event) => {
                          if (event.key !== "Enter") return;
                          event.preventDefault();
                          void reply(id);
                        }}
                      />
                      <button
                        type="button"
                        className="notification-reply-send"
                        disabled={sendingThis || draft.trim() === ""}
                        onClick={() => void reply(id)}
                      >
                        {sendingThis ? "..." : "Send"}
                      </button>
                    </div>
                  )}
                </div>
                <button
                  type="button"
                  className="notification-dismiss"
                  aria-label="Dismiss"
                  title="Dismiss"
                  disabled={dismissingThis}
                  onClick={() => void dismiss(id)}
                >
                  {dismissingThis ? "..." : <X size={16} aria-hidden="true" />}
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
