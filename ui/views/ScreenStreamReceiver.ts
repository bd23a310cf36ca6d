import { backend_socket_url, get_cached_ui_token } from "../api";
import { avc_codec_string, scan_h264_units } from "./h264Units";
import {
  browser_socket_factory,
  browser_video_codecs,
  type FrameCanvas,
  type ScreenSocket,
  type ScreenSocketFactory,
  type ScreenVideoCodecs,
  type ScreenVideoDecoder,
} from "./screenPlatform";

export const SCREEN_STREAM_PATH = "/screen/ws-stream";
export const NO_WEBCODECS_MESSAGE =
  "This viewer's browser engine doesn't support WebCodecs (VideoDecoder).";
// Synthetic steps of one thirtieth of a second: they only keep chunks in order.
export const FRAME_STEP_US = 33_333;
const RECONNECT_BASE_MS = 400;
const RECONNECT_MAX_MS = 3000;
// Asked once per viewer: whether the engine will decode H.264 in hardware.
const ACCELERATION_PROBE_CODEC = "avc1.42E01F";

// What the receiver reports to the viewer, and where it draws.
export interface ScreenStreamOutlets {
  setStreamConnected(connected: boolean): void;
  setAspectRatio(ratio: number): void;
  setViewerError(text: string | null): void;
  // Looked up for every frame: the viewer's canvas may come and go.
  canvas(): FrameCanvas | null;
}

export interface ScreenStreamPlatform {
  createSocket: ScreenSocketFactory;
  // None when the engine cannot decode video (no WebCodecs).
  codecs: ScreenVideoCodecs | null;
}

export function browser_screen_stream_platform(): ScreenStreamPlatform {
  return { createSocket: browser_socket_factory, codecs: browser_video_codecs() };
}

function concat_bytes(first: Uint8Array, second: Uint8Array): Uint8Array {
  const joined = new Uint8Array(first.length + second.length);
  joined.set(first, 0);
  joined.set(second, first.length);
  return joined;
}

function is_positive_number(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value) && value > 0;
}

// Brings the phone's screen into the mirror viewer: H.264 Annex B messages from
// the backend's stream socket go to a latency-tuned WebCodecs decoder, and every
// decoded frame is drawn at once and released. One receiver serves one opening
// of the viewer: `start` when it opens, `stop` when it closes; the timestamps
// run on across reconnects until then.
export class ScreenStreamReceiver {
  private socket: ScreenSocket | null = null;
  private stopped = false;
  private reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  private attempts = 0;
  private decoder: ScreenVideoDecoder | null = null;
  private decoderCodec: string | null = null;
  private waitingForKeyFrame = true;
  // The last message that held parameter sets only, put in front of the next
  // key frame that lacks its own.
  private pendingParamSets: Uint8Array | null = null;
  private timestamp = 0;
  // Chromium refuses a "prefer-hardware" decoder outright where it has no
  // hardware H.264 decoder (a VM, a remote session, no GPU), so that setting
  // is used only where the engine says it can be met.
  private hardwareAcceleration: HardwareAcceleration = "prefer-hardware";
  private accelerationProbe: Promise<void> | null = null;

  constructor(
    private readonly outlets: ScreenStreamOutlets,
    private readonly platform: ScreenStreamPlatform = browser_screen_stream_platform(),
  ) {}

  // Resolves once the first connection attempt has made its socket or
  // scheduled a retry.
  start(): Promise<void> {
    if (this.platform.codecs === null) {
      this.outlets.setViewerError(NO_WEBCODECS_MESSAGE);
      return Promise.resolve();
    }
    this.outlets.setViewerError(null);
    return this.connect();
  }

  stop(): void {
    this.stopped = true;
    if (this.reconnectTimer !== null) {
      clearTimeout(this.reconnectTimer);
      this.reconnectTimer = null;
    }
    this.resetDecoder();
    const socket = this.socket;
    this.socket = null;
    if (socket !== null) {
      try {
        socket.close();
      } catch {
        // Nothing left to do with a socket that cannot even be closed.
      }
    }
    this.outlets.setStreamConnected(false);
  }

  private async connect(): Promise<void> {
    if (this.stopped) {
      return;
    }
    let url: string;
    let token: string;
    try {
      url = backend_socket_url(SCREEN_STREAM_PATH);
      [token] = await Promise.all([get_cached_ui_token(), this.probeAcceleration()]);
    } catch {
      this.scheduleReconnect();
      return;
    }
    if (this.stopped) {
      return;
    }
    let socket: ScreenSocket;
    try {
      socket = this.platform.createSocket(url, [token]);
      socket.binaryType = "arraybuffer";
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.socket = socket;
    // Only the current socket acts; after `stop` there is none, so late events
    // of the closed socket change nothing.
    socket.onopen = () => {
      if (this.socket !== socket) return;
      this.attempts = 0;
      this.outlets.setStreamConnected(true);
      this.outlets.setViewerError(null);
    };
    socket.onmessage = (event) => {
      if (this.socket !== socket) return;
      const data: unknown = event.data;
      if (typeof data === "string") {
        this.handleText(data);
      } else if (data instanceof ArrayBuffer) {
        this.handleVideo(new Uint8Array(data));
      } else if (ArrayBuffer.isView(data)) {
        this.handleVideo(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
      }
    };
    socket.onclose = () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.outlets.setStreamConnected(false);
      // The next connection starts over at a key frame.
      this.resetDecoder();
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

  // Never fails; decided before the first socket opens, so every decoder of
  // this viewer is configured alike.
  private probeAcceleration(): Promise<void> {
    const codecs = this.platform.codecs;
    if (this.accelerationProbe === null && codecs !== null) {
      this.accelerationProbe = codecs
        .isConfigSupported({
          codec: ACCELERATION_PROBE_CODEC,
          optimizeForLatency: true,
          hardwareAcceleration: "prefer-hardware",
        })
        .catch(() => false)
        .then((supported) => {
          if (!supported) {
            this.hardwareAcceleration = "no-preference";
          }
        });
    }
    return this.accelerationProbe ?? Promise.resolve();
  }

  private scheduleReconnect(): void {
    if (this.stopped || this.reconnectTimer !== null) {
      return;
    }
    const delay = Math.min(RECONNECT_MAX_MS, RECONNECT_BASE_MS * 2 ** this.attempts);
    this.attempts += 1;
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      void this.connect();
    }, delay);
  }

  private handleText(text: string): void {
    let message: unknown;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    if (message === null || typeof message !== "object") {
      return;
    }
    const { type, width, height } = message as {
      type?: unknown;
      width?: unknown;
      height?: unknown;
    };
    if (type === "meta" && is_positive_number(width) && is_positive_number(height)) {
      this.outlets.setAspectRatio(width / height);
    }
  }

  private handleVideo(bytes: Uint8Array): void {
    const codecs = this.platform.codecs;
    if (codecs === null) {
      return;
    }
    const scan = scan_h264_units(bytes);
    if (scan.hasParamSets && !scan.hasKeyFrame && !scan.hasDeltaFrame) {
      // Configure first: a new decoder starts with no pending parameter sets,
      // and these are the ones the next key frame needs.
      if (scan.sps !== null) {
        this.ensureDecoder(avc_codec_string(scan.sps));
      }
      this.pendingParamSets = bytes;
      return;
    }
    if (scan.hasKeyFrame) {
      if (scan.sps !== null) {
        this.ensureDecoder(avc_codec_string(scan.sps));
      }
      const decoder = this.decoder;
      if (decoder === null || decoder.state !== "configured") {
        return;
      }
      const pending = this.pendingParamSets;
      this.pendingParamSets = null;
      const data = pending !== null && scan.sps === null ? concat_bytes(pending, bytes) : bytes;
      this.timestamp += FRAME_STEP_US;
      try {
        decoder.decode(
          codecs.createChunk({
            type: "key",
            timestamp: this.timestamp,
            data,
          }),
        );
        this.waitingForKeyFrame = false;
      } catch (error) {
        console.warn("Failed to decode key frame:", error);
        this.resetDecoder();
      }
      return;
    }
    if (scan.hasDeltaFrame) {
      const decoder = this.decoder;
      if (decoder === null || decoder.state !== "configured" || this.waitingForKeyFrame) {
        return;
      }
      this.timestamp += FRAME_STEP_US;
      try {
        decoder.decode(
          codecs.createChunk({
            type: "delta",
            timestamp: this.timestamp,
            data: bytes,
          }),
        );
      } catch (error) {
        console.warn("Failed to decode delta frame:", error);
        this.resetDecoder();
      }
    }
  }

  private ensureDecoder(codec: string): void {
    const codecs = this.platform.codecs;
    if (codecs === null) {
      return;
    }
    if (
      this.decoder !== null &&
      this.decoderCodec === codec &&
      this.decoder.state === "configured"
    ) {
      return;
    }
    this.resetDecoder();
    let decoder: ScreenVideoDecoder | null = null;
    const hardwareAcceleration = this.hardwareAcceleration;
    let producedFrame = false;
    try {
      decoder = codecs.createDecoder({
        output: (frame) => {
          producedFrame = true;
          this.drawFrame(frame);
        },
        error: (error) => {
          console.warn("VideoDecoder error:", error);
          // A hardware decoder that fails before its first picture most likely
          // cannot take this stream (the probe asked about one profile only;
          // Chromium then reports an OperationError): the next one goes
          // without the preference.
          if (hardwareAcceleration === "prefer-hardware" && !producedFrame) {
            this.hardwareAcceleration = "no-preference";
          }
          // A replaced decoder's late error must not take down its successor.
          if (this.decoder === decoder) {
            this.resetDecoder();
          }
        },
      });
      this.decoder = decoder;
      decoder.configure({
        codec,
        optimizeForLatency: true,
        hardwareAcceleration,
      });
    } catch (error) {
      // An invalid configuration throws rather than reaching the error callback.
      console.warn("VideoDecoder error:", error);
      this.resetDecoder();
      return;
    }
    this.decoderCodec = codec;
    this.waitingForKeyFrame = true;
  }

  // The timestamp is kept: it runs on for as long as the viewer is open.
  private resetDecoder(): void {
    const decoder = this.decoder;
    this.decoder = null;
    this.decoderCodec = null;
    this.waitingForKeyFrame = true;
    this.pendingParamSets = null;
    if (decoder !== null && decoder.state !== "closed") {
      try {
        decoder.close();
      } catch {
        // Already unusable; it is forgotten either way.
      }
    }
  }

  // Drawn at once, without a queue or pacing, and always released: a frame
  // held back keeps a decoder buffer from being reused.
  private drawFrame(frame: VideoFrame): void {
    try {
      const canvas = this.outlets.canvas();
      if (canvas === null) {
        return;
      }
      const width = frame.displayWidth;
      const height = frame.displayHeight;
      if (canvas.width !== width || canvas.height !== height) {
        canvas.width = width;
        canvas.height = height;
        if (width > 0 && height > 0) {
          this.outlets.setAspectRatio(width / height);
        }
      }
      try {
        canvas.getContext("2d")?.drawImage(frame, 0, 0);
      } catch {
        // The next frame draws over it.
      }
    } finally {
      frame.close();
    }
  }
}
