// Typed publish/subscribe for the backend's pushed events: each event type has
// its own payload type, and any number of listeners per type.

// A pairing request a phone made; the user allows or denies it. Only the id is
// checked on arrival; the backend names the phone in device_name.
export interface PairingRequestPayload {
  confirmation_id: string;
  device_name?: unknown;
  [member: string]: unknown;
}

// Event type → payload type of every event the page acts on.
export interface UiEventMap {
  pairing_request: PairingRequestPayload;
}

export type UiEventType = keyof UiEventMap;

export type UiEventListener<Type extends UiEventType> = (payload: UiEventMap[Type]) => void;

// Whether a frame's payload is one the page can act on; frames that fail are dropped.
export const UI_EVENT_PAYLOAD_CHECKS: {
  readonly [Type in UiEventType]: (payload: unknown) => payload is UiEventMap[Type];
} = {
  pairing_request: (payload): payload is PairingRequestPayload =>
    payload !== null &&
    typeof payload === "object" &&
    typeof (payload as { confirmation_id?: unknown }).confirmation_id === "string" &&
    (payload as { confirmation_id: string }).confirmation_id !== "",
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
