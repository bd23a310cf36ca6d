import { backend_socket_url, get_cached_ui_token } from "../api";
import type { RemoteKeyPayload, RemoteTouchPayload } from "./screenInput";
import {
  SOCKET_OPEN,
  browser_socket_factory,
  type ScreenSocket,
  type ScreenSocketFactory,
} from "./screenPlatform";

export const SCREEN_CONTROL_PATH = "/screen/control";
const RECONNECT_BASE_MS = 500;
const RECONNECT_MAX_MS = 5000;

// The mirror viewer's input channel: touches and keys go to the phone as JSON
// envelopes. It reconnects on its own; anything sent while it is down is
// dropped, since a late tap on a screen that has moved on does harm.
export class ScreenControlSocket {
  private ws: ScreenSocket | null = null;
  private closedByCaller = false;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private reconnectAttempts = 0;

  constructor(
    private readonly onStatusChange: (open: boolean) => void,
    private readonly createSocket: ScreenSocketFactory = browser_socket_factory,
  ) {}

  connect(): Promise<void> {
    this.closedByCaller = false;
    return this.open();
  }

  async open(): Promise<void> {
    if (this.closedByCaller) {
      return;
    }
    let url: string;
    let token: string;
    try {
      url = backend_socket_url(SCREEN_CONTROL_PATH);
      token = await get_cached_ui_token();
    } catch {
      this.scheduleReconnect();
      return;
    }
    if (this.closedByCaller) {
      return;
    }
    let socket: ScreenSocket;
    try {
      socket = this.createSocket(url, [token]);
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.ws = socket;
    // A socket that is no longer ours (closed by the caller) reports nothing:
    // its late close must not mark a newer connection down or start a second one.
    socket.onopen = () => {
      if (this.ws !== socket) return;
      this.reconnectAttempts = 0;
      this.onStatusChange(true);
    };
    socket.onclose = () => {
      if (this.ws !== socket) return;
      this.ws = null;
      this.onStatusChange(false);
      this.scheduleReconnect();
    };
    socket.onerror = () => {
      try {
        socket.close();
      } catch {
        // The closed handler follows either way.
      }
    };
  }

  scheduleReconnect(): void {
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

  send(type: string, payload: object): void {
    const socket = this.ws;
    if (socket === null || socket.readyState !== SOCKET_OPEN) {
      return;
    }
    try {
      socket.send(JSON.stringify({ type, payload }));
    } catch {
      // Dropped like any message sent while the connection is down.
    }
  }

  sendTouch(payload: RemoteTouchPayload): void {
    this.send("remote_touch", payload);
  }

  sendKey(payload: RemoteKeyPayload): void {
    this.send("remote_key", payload);
  }

  close(): void {
    this.closedByCaller = true;
    if (this.reconnectTimer !== null) {
      clearTimeout(this.reconnectTimer);
      this.reconnectTimer = null;
    }
    const socket = this.ws;
    if (socket !== null) {
      this.ws = null;
      try {
        socket.close();
      } catch {
        // Nothing left to do with a socket that cannot even be closed.
      }
      this.onStatusChange(false);
    }
  }
}
