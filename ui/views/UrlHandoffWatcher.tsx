import { useEffect, useRef } from "react";
import { HandoffApiError, backend_request, invoke_host_command } from "../api";

export const HANDOFF_POLL_MS = 2500;

const TAG = "[UrlHandoffWatcher]";

type HandoffId = string | number;

interface PendingHandoff {
  id: HandoffId;
  url: unknown;
}

// Only web links with a host leave the page; anything else a phone sends is refused.
export function isSafeExternalUrl(text: unknown): text is string {
  if (typeof text !== "string") return false;
  let parsed: URL;
  try {
    parsed = new URL(text);
  } catch {
    return false;
  }
  return (parsed.protocol === "http:" || parsed.protocol === "https:") && parsed.hostname !== "";
}

export function UrlHandoffWatcher() {
  // Set before a link is judged, so a refused or failed link is never tried twice.
  const lastOpenedId = useRef<HandoffId | null>(null);

  useEffect(() => {
    let stopped = false;

    const poll = async () => {
      let pending: PendingHandoff | null;
      try {
        pending = await backend_request<PendingHandoff | null>(HandoffApiError, "/handoff/pending");
      } catch (failure) {
        console.warn(`${TAG} poll error (backend unreachable?):`, failure);
        return;
      }
      console.log(`${TAG} poll result:`, pending, "lastOpenedId:", lastOpenedId.current);
      if (stopped) {
        console.log(`${TAG} poll cancelled, skipping`);
        return;
      }
      if (pending === null) {
        console.log(`${TAG} no pending URL from backend`);
        return;
      }
      if (pending.id === lastOpenedId.current) {
        console.log(`${TAG} pending.id matches lastOpenedId, no new URL`);
        return;
      }
      console.log(`${TAG} NEW URL detected! id:`, pending.id, "url:", pending.url);
      lastOpenedId.current = pending.id;
      const url = pending.url;
      if (!isSafeExternalUrl(url)) {
        console.warn(`${TAG} blocked unsafe URL scheme, refusing to open:`, url);
        return;
      }
      try {
        await invoke_host_command("open_external_url", { url });
        console.log(`${TAG} openUrl succeeded for:`, url);
      } catch (failure) {
        console.error(`${TAG} openUrl FAILED:`, failure);
      }
    };

    console.log(`${TAG} starting poll interval every`, HANDOFF_POLL_MS, "ms");
    void poll();
    const timer = setInterval(() => void poll(), HANDOFF_POLL_MS);
    return () => {
      console.log(`${TAG} cleaning up poll interval`);
      stopped = true;
      clearInterval(timer);
    };
  }, []);

  return null;
}
