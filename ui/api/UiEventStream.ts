import { backend_socket_url, get_cached_ui_token } from "./backend";
import {
  UI_EVENT_PAYLOAD_CHECKS,
  is_ui_event_type,
  type UiEventMap,
  type UiEventSink,
  type UiEventType,
} from "./UiEventBus";

export const UI_EVENTS_PATH = "/ui/events";
const RECONNECT_BASE_MS = 500;
const RECONNECT_MAX_MS = 10000;

// The page's end of the backend's push channel. It only listens: nothing is
// ever sent on this socket, and only events of a known type whose payload
// passes its check are handed on to the sink.
export class UiEventStream {
  private ws: WebSocket | null = null;
  private closedByCaller = false;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private reconnectAttempts = 0;

  constructor(private readonly sink: UiEventSink) {}

  async open(): Promise<void> {
    if (this.closedByCaller) {
      return;
    }
    let url: string;
    let token: string;
    try {
      url = backend_socket_url(UI_EVENTS_PATH);
      token = await get_cached_ui_token();
    } catch {
      this.scheduleReconnect();
      return;
    }
    if (this.closedByCaller) {
      return;
    }
    let socket: WebSocket;
    try {
      socket = new WebSocket(url, [token]);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.ws = socket;
    socket.onopen = () => {
      this.reconnectAttempts = 0;
    };
    socket.onmessage = (event: MessageEvent) => {
      this.dispatch(event.data);
    };
    socket.onclose = () => {
      if (this.ws === socket) {
        this.ws = null;
      }
      this.scheduleReconnect();
    };
    socket.onerror = () => {
      try {
        socket.close();
      } catch {
        // The closed handler schedules the reconnect either way.
      }
    };
  }

  close(): void {
    this.closedByCaller = true;
    if (this.reconnectTimer !== null) {
      clearTimeout(this.reconnectTimer);
      this.reconnectTimer = null;
    }
    if (this.ws !== null) {
      try {
        this.ws.close();
      } catch {
        // Nothing left to do with a socket that cannot even be closed.
      }
      this.ws = null;
    }
  }

  // The timer guard makes the error and closed handlers of one socket
  // schedule a single reconnect between them.
  private scheduleReconnect(): void {
    if (this.closedByCaller || this.reconnectTimer !== null) {
      return;
    }
    const delay = Math.min(RECONNECT_MAX_MS, RECONNECT_BASE_MS * 2 ** this.reconnectAttempts);
    this.reconnectAttempts += 1;
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      void this.open();
    }, delay);
  }

  private dispatch(data: unknown): void {
    if (this.closedByCaller || typeof data !== "string") {
      return;
    }
    let frame: unknown;
    try {
      frame = JSON.parse(data);
    } catch {
      return;
    }
    if (frame === null || typeof frame !== "object") {
      return;
    }
    const { type, payload } = frame as { type?: unknown; payload?: unknown };
    if (is_ui_event_type(type)) {
      deliver(this.sink, type, payload);
    }
  }
}

function deliver<Type extends UiEventType>(sink: UiEventSink, type: Type, payload: unknown): void {
  const accepts = UI_EVENT_PAYLOAD_CHECKS[type] as (value: unknown) => value is UiEventMap[Type];
  if (accepts(payload)) {
    sink.publish(type, payload);
  }
}
