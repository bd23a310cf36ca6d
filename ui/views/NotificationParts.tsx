import { useEffect, useState } from "react";
import { get_notification_icon } from "../api";

// Icons are named by their content, so one fetched stays right for as long as the page lives;
// the oldest are forgotten past a few hundred.
const ICON_CACHE_LIMIT = 256;
const iconCache = new Map<string, string>();

function remember(name: string, url: string) {
  iconCache.set(name, url);
  while (iconCache.size > ICON_CACHE_LIMIT) {
    const oldest = iconCache.keys().next().value;
    if (oldest === undefined) break;
    iconCache.delete(oldest);
  }
}

// The picture a notification's icon names, or null while it is on its way or cannot be had.
export function useNotificationIcon(name: string | null | undefined): string | null {
  const [url, setUrl] = useState<string | null>(
    typeof name === "string" ? (iconCache.get(name) ?? null) : null,
  );
  useEffect(() => {
    if (typeof name !== "string") {
      setUrl(null);
      return;
    }
    const cached = iconCache.get(name);
    if (cached !== undefined) {
      setUrl(cached);
      return;
    }
    setUrl(null);
    let current = true;
    get_notification_icon(name).then(
      (answer) => {
        if (typeof answer.icon !== "string" || !answer.icon.startsWith("data:image/")) return;
        remember(name, answer.icon);
        if (current) setUrl(answer.icon);
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [name]);
  return url;
}

function appInitial(appName: string): string {
  const first = Array.from(typeof appName === "string" ? appName : "")[0];
  return first === undefined ? "" : first.toUpperCase();
}

// The notification's icon when there is one, else the app's initial.
export function NotificationTile({ appName, icon }: { appName: string; icon?: string | null }) {
  const url = useNotificationIcon(icon);
  if (url !== null) {
    return <img className="notification-app-tile notification-icon" src={url} alt="" />;
  }
  return (
    <span className="notification-app-tile" aria-hidden="true">
      {appInitial(appName)}
    </span>
  );
}

// The notification's own buttons, pressed on the phone.
export function NotificationActions({
  actions,
  pressing,
  onPress,
}: {
  actions: string[] | undefined;
  pressing: string | null;
  onPress: (action: string) => void;
}) {
  if (!Array.isArray(actions) || actions.length === 0) return null;
  return (
    <div className="notification-actions">
      {actions.map((action) => (
        <button
          key={action}
          type="button"
          className="btn-outline notification-action"
          disabled={pressing !== null}
          onClick={() => onPress(action)}
        >
          {pressing === action ? "..." : action}
        </button>
      ))}
    </div>
  );
}
