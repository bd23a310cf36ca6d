import { useEffect, useRef } from "react";
import {
  get_pending_handoff,
  open_external_url,
  type HandoffId,
  type PendingHandoff,
} from "../api";
import { usePoll } from "./usePoll";

export const HANDOFF_POLL_MS = 2500;

const TAG = "[UrlHandoffWatcher]";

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

  // Before the poll, so these lines come before its start and after its end.
  useEffect(() => {
    console.log(`${TAG} starting poll interval every`, HANDOFF_POLL_MS, "ms");
    return () => console.log(`${TAG} cleaning up poll interval`);
  }, []);

  const follow = async (pending: PendingHandoff | null) => {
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
      await open_external_url(url);
      console.log(`${TAG} openUrl succeeded for:`, url);
    } catch (failure) {
      console.error(`${TAG} openUrl FAILED:`, failure);
    }
  };

  // Every answer and failure is written as it arrives, also after the watcher stopped.
  usePoll({
    request: async () => {
      let pending: PendingHandoff | null;
      try {
        pending = await get_pending_handoff();
      } catch (failure) {
        console.warn(`${TAG} poll error (backend unreachable?):`, failure);
        throw failure;
      }
      console.log(`${TAG} poll result:`, pending, "lastOpenedId:", lastOpenedId.current);
      return pending;
    },
    everyMs: HANDOFF_POLL_MS,
    onAnswer: (pending) => void follow(pending),
    onStale: () => console.log(`${TAG} poll cancelled, skipping`),
  });

  return null;
}
