// Typed publish/subscribe for the backend's pushed events: each event type has
// its own payload type, and any number of listeners per type.

// A pairing request a phone made; the user allows or denies it. The backend
// names the phone in device_name; only the id is needed to answer.
export interface PairingRequestPayload {
  confirmation_id: string;
  device_name?: string;
  device_id?: string;
  verification_key?: string;
  [member: string]: unknown;
}

// A phone's notification as the notifications list shows it.
export interface NotificationPostedPayload {
  notification_id: string;
  device_id: string;
  app_name: string;
  title: string;
  text: string;
  posted_at: string;
  can_reply: boolean;
  icon: string | null;
  actions: string[];
  device_name: string;
  silent: boolean;
  icon_file?: string;
}

export interface NotificationRemovedPayload {
  notification_id: string;
  device_id: string;
}

export interface FileReceivedPayload {
  device_id: string;
  device_name: string;
  file_name: string;
  path: string;
}

// A transfer began, moved on or ended.
export interface TransferChangedPayload {
  transfer_id: string;
  device_id: string;
  status: string;
}

// A phone's call rang, was picked up ("talking") or ended ("idle").
export interface CallChangedPayload {
  device_id: string;
  state: string;
}

// The clipboard went between the PC and a phone ("received" or "sent").
export interface ClipboardChangedPayload {
  device_id: string;
  direction: string;
}

// A phone's user rings this PC to find it; sound_problem says why no tone plays.
export interface FindMyPcStartedPayload {
  device_id: string;
  device_name: string;
  sound: boolean;
  sound_problem?: string;
}

// The ringing ended: "stopped", "timeout", "disconnected" or "unpaired".
export interface FindMyPcStoppedPayload {
  device_id: string;
  device_name: string;
  reason: string;
}

// Event type → payload type of every event the backend sends (its list is
// backend/core/ui_events.h; tests/backend/ui_events.test.mjs holds the two
// together).
export interface UiEventMap {
  pairing_request: PairingRequestPayload;
  notification_posted: NotificationPostedPayload;
  notification_removed: NotificationRemovedPayload;
  file_received: FileReceivedPayload;
  transfer_changed: TransferChangedPayload;
  call_changed: CallChangedPayload;
  clipboard_changed: ClipboardChangedPayload;
  find_my_pc_started: FindMyPcStartedPayload;
  find_my_pc_stopped: FindMyPcStoppedPayload;
}

export type UiEventType = keyof UiEventMap;

export type UiEventListener<Type extends UiEventType> = (payload: UiEventMap[Type]) => void;

// What a payload field must hold: "text" is a string that is not empty,
// "strings" an array of strings; a trailing "?" lets the field be missing.
type FieldKind = "text" | "string" | "boolean" | "string_or_null" | "strings";
export type FieldSpec = FieldKind | `${FieldKind}?`;

// The fields of each event's payload; any others a payload has are let through.
export const UI_EVENT_FIELDS: {
  readonly [Type in UiEventType]: {
    readonly [Field in keyof UiEventMap[Type] & string]-?: FieldSpec;
  };
} = {
  pairing_request: {
    confirmation_id: "text",
    device_name: "string?",
    device_id: "string?",
    verification_key: "string?",
  },
  notification_posted: {
    notification_id: "text",
    device_id: "string",
    app_name: "string",
    title: "string",
    text: "string",
    posted_at: "string",
    can_reply: "boolean",
    icon: "string_or_null",
    actions: "strings",
    device_name: "string",
    silent: "boolean",
    icon_file: "string?",
  },
  notification_removed: { notification_id: "text", device_id: "string" },
  file_received: {
    device_id: "string",
    device_name: "string",
    file_name: "string",
    path: "string",
  },
  transfer_changed: { transfer_id: "text", device_id: "string", status: "string" },
  call_changed: { device_id: "string", state: "string" },
  clipboard_changed: { device_id: "string", direction: "string" },
  find_my_pc_started: {
    device_id: "string",
    device_name: "string",
    sound: "boolean",
    sound_problem: "string?",
  },
  find_my_pc_stopped: { device_id: "string", device_name: "string", reason: "string" },
};

function holds(kind: FieldKind, value: unknown): boolean {
  switch (kind) {
    case "text":
      return typeof value === "string" && value !== "";
    case "string":
      return typeof value === "string";
    case "boolean":
      return typeof value === "boolean";
    case "string_or_null":
      return value === null || typeof value === "string";
    case "strings":
      return Array.isArray(value) && value.every((item) => typeof item === "string");
  }
}

function fitsFields(payload: unknown, fields: { readonly [field: string]: FieldSpec }): boolean {
  if (payload === null || typeof payload !== "object" || Array.isArray(payload)) return false;
  const record = payload as Record<string, unknown>;
  return Object.entries(fields).every(([field, spec]) => {
    const optional = spec.endsWith("?");
    const kind = (optional ? spec.slice(0, -1) : spec) as FieldKind;
    if (!Object.hasOwn(record, field)) return optional;
    return holds(kind, record[field]);
  });
}

function checkOf<Type extends UiEventType>(type: Type) {
  return (payload: unknown): payload is UiEventMap[Type] =>
    fitsFields(payload, UI_EVENT_FIELDS[type]);
}

// Whether a frame's payload is one the page can act on; frames that fail are dropped.
export const UI_EVENT_PAYLOAD_CHECKS: {
  readonly [Type in UiEventType]: (payload: unknown) => payload is UiEventMap[Type];
} = {
  pairing_request: checkOf("pairing_request"),
  notification_posted: checkOf("notification_posted"),
  notification_removed: checkOf("notification_removed"),
  file_received: checkOf("file_received"),
  transfer_changed: checkOf("transfer_changed"),
  call_changed: checkOf("call_changed"),
  clipboard_changed: checkOf("clipboard_changed"),
  find_my_pc_started: checkOf("find_my_pc_started"),
  find_my_pc_stopped: checkOf("find_my_pc_stopped"),
};

export function is_ui_event_type(type: unknown): type is UiEventType {
  return typeof type === "string" && Object.hasOwn(UI_EVENT_PAYLOAD_CHECKS, type);
}

export interface UiEventSink {
  publish<Type extends UiEventType>(type: Type, payload: UiEventMap[Type]): void;
}

type AnyListener = (payload: never) => void;

export class UiEventBus implements UiEventSink {
  private readonly listeners = new Map<UiEventType, Set<AnyListener>>();

  // The returned function removes this one subscription; calling it again does nothing.
  subscribe<Type extends UiEventType>(type: Type, listener: UiEventListener<Type>): () => void {
    // A wrapper per subscription, so the same function subscribed twice counts twice.
    const entry: UiEventListener<Type> = (payload) => listener(payload);
    let set = this.listeners.get(type);
    if (set === undefined) {
      set = new Set();
      this.listeners.set(type, set);
    }
    set.add(entry as AnyListener);
    return () => {
      const current = this.listeners.get(type);
      if (current?.delete(entry as AnyListener) && current.size === 0) {
        this.listeners.delete(type);
      }
    };
  }

  // Every listener of the type hears the event, in the order they subscribed,
  // even when an earlier one throws; its failure is rethrown on its own. One
  // that unsubscribes while the event is handed out is not called after that.
  publish<Type extends UiEventType>(type: Type, payload: UiEventMap[Type]): void {
    const set = this.listeners.get(type);
    if (set === undefined) return;
    for (const entry of Array.from(set)) {
      if (!set.has(entry)) continue;
      try {
        (entry as UiEventListener<Type>)(payload);
      } catch (failure) {
        queueMicrotask(() => {
          throw failure;
        });
      }
    }
  }

  get listenerCount(): number {
    let count = 0;
    for (const set of this.listeners.values()) count += set.size;
    return count;
  }
}
