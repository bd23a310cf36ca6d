import { useEffect, useRef, useState, type PointerEvent } from "react";
import {
  CallApiError,
  control_call,
  get_call_state,
  type CallAction,
  type CallState,
  type PairedDevice,
} from "../api";
import { caller_initials } from "./format";
import { usePoll } from "./usePoll";
import "../styles/call-overlay.css";

export const CALL_POLL_MS = 1500;

export interface CallOverlayProps {
  devices: PairedDevice[];
}

interface Position {
  left: number;
  top: number;
}

function text(value: unknown): string | null {
  return typeof value === "string" && value !== "" ? value : null;
}

export interface CallerView {
  name: string;
  number: string | null; // the extra number line, when there is one
  initials: string;
  photo: string | null; // shown in place of the initials
}

// Only a picture handed over inline is shown: the page loads no image from elsewhere.
function pictureUrl(value: unknown): string | null {
  return typeof value === "string" && /^data:image\/(jpeg|png|webp);base64,/.test(value)
    ? value
    : null;
}

export function callerView(call: CallState): CallerView {
  const contact = text(call.contact_name);
  const number = text(call.number);
  const name = contact ?? number ?? "Unknown caller";
  return {
    name,
    number: number !== null && number !== call.contact_name ? number : null,
    initials: caller_initials(name),
    photo: pictureUrl(call.photo),
  };
}

// The phone that has the call, even when offline; else the first connected one.
export function callTarget(call: CallState | null, devices: PairedDevice[]): string | null {
  const owner = devices.find((device) => call !== null && device.id === call.device_id);
  return (owner ?? devices.find((device) => device.connected === true))?.id ?? null;
}

export function CallOverlay({ devices }: CallOverlayProps) {
  const [call, setCall] = useState<CallState | null>(null);
  const [error, setError] = useState<string | null>(null);
  // What the backend did in place of the command, when that differs from what was asked.
  const [notice, setNotice] = useState<string | null>(null);
  // Kept for the life of the page: the next call shows up where the last was left.
  const [position, setPosition] = useState<Position | null>(null);
  const grab = useRef<{ dx: number; dy: number } | null>(null);
  const panel = useRef<HTMLDivElement>(null);

  usePoll({
    request: get_call_state,
    everyMs: CALL_POLL_MS,
    refreshOn: ["call_changed"],
    onAnswer: (answer) => setCall(answer),
  });

  const shown = call !== null && call.state !== "idle";
  useEffect(() => {
    if (!shown) setError(null);
  }, [shown]);
  // The notice speaks of the call as it was: it goes when the call changes phase or ends.
  const phase = shown ? call.state : null;
  useEffect(() => {
    setNotice(null);
  }, [phase]);

  const command = async (action: CallAction) => {
    setError(null);
    setNotice(null);
    try {
      setNotice(await control_call(action, callTarget(call, devices)));
    } catch (failure) {
      setError(failure instanceof CallApiError ? failure.message : "Call action failed.");
    }
  };

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    const box = panel.current?.getBoundingClientRect();
    const origin = position ?? { left: box?.left ?? 0, top: box?.top ?? 0 };
    grab.current = { dx: event.clientX - origin.left, dy: event.clientY - origin.top };
    event.currentTarget.setPointerCapture(event.pointerId);
  };

  const onPointerMove = (event: PointerEvent<HTMLDivElement>) => {
    const offset = grab.current;
    if (offset === null) return;
    setPosition({
      left: Math.max(0, event.clientX - offset.dx),
      top: Math.max(0, event.clientY - offset.dy),
    });
  };

  const onPointerUp = (event: PointerEvent<HTMLDivElement>) => {
    grab.current = null;
    if (event.currentTarget.hasPointerCapture(event.pointerId)) {
      event.currentTarget.releasePointerCapture(event.pointerId);
    }
  };

  if (!shown) return null;
  const caller = callerView(call);
  const ringing = call.state === "ringing";

  return (
    <div
      ref={panel}
      className="call-overlay"
      role="region"
      aria-label="Call"
      style={
        position === null ? undefined : { left: position.left, top: position.top, right: "auto" }
      }
    >
      <div
        className="call-overlay-header"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerUp}
      >
        <span className="call-overlay-status">{ringing ? "Incoming call" : "On call"}</span>
        <span className="call-overlay-drag" aria-hidden="true">
          ⠿
        </span>
      </div>
      <div className="call-overlay-body">
        <div className="call-overlay-avatar" aria-hidden="true">
          {caller.photo === null ? (
            caller.initials
          ) : (
            <img className="call-overlay-photo" src={caller.photo} alt="" />
          )}
        </div>
        <div className="call-overlay-caller">
          <span className="call-overlay-name">{caller.name}</span>
          {caller.number !== null && <span className="call-overlay-number">{caller.number}</span>}
        </div>
      </div>
      {notice !== null && (
        <p role="status" className="call-overlay-notice">
          {notice}
        </p>
      )}
      {error !== null && (
        <p role="alert" className="call-overlay-error">
          {error}
        </p>
      )}
      <div className="call-overlay-actions">
        {ringing ? (
          <>
            <button
              type="button"
              className="call-btn call-btn-answer"
              onClick={() => void command("answer")}
            >
              Answer
            </button>
            <button
              type="button"
              className="call-btn call-btn-decline"
              onClick={() => void command("decline")}
            >
              Decline
            </button>
          </>
        ) : (
          <button
            type="button"
            className="call-btn call-btn-decline"
            onClick={() => void command("end")}
          >
            End
          </button>
        )}
      </div>
    </div>
  );
}
