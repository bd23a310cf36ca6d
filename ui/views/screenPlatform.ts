// The browser facilities the screen viewer's sockets and decoder use, taken
// from the page's globals in this one place so that the units built on them
// can be given stand-ins and run without a browser.

// The part of a WebSocket the screen sockets use; the browser's WebSocket fits.
export interface ScreenSocket {
  binaryType: BinaryType;
  readonly readyState: number;
  onopen: ((event: Event) => void) | null;
  onmessage: ((event: MessageEvent) => void) | null;
  onclose: ((event: CloseEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  send(data: string): void;
  close(): void;
}

// WebSocket.OPEN, without needing the global to exist.
export const SOCKET_OPEN = 1;

export type ScreenSocketFactory = (url: string, protocols: string[]) => ScreenSocket;

export function browser_socket_factory(url: string, protocols: string[]): ScreenSocket {
  return new WebSocket(url, protocols);
}

// The part of a WebCodecs VideoDecoder the receiver uses.
export interface ScreenVideoDecoder {
  readonly state: CodecState;
  configure(config: VideoDecoderConfig): void;
  decode(chunk: EncodedVideoChunk): void;
  close(): void;
}

export interface ScreenVideoCodecs {
  createDecoder(init: VideoDecoderInit): ScreenVideoDecoder;
  createChunk(init: EncodedVideoChunkInit): EncodedVideoChunk;
  isConfigSupported(config: VideoDecoderConfig): Promise<boolean>;
}

// None when the engine has no WebCodecs video decoder.
export function browser_video_codecs(): ScreenVideoCodecs | null {
  if (typeof globalThis.VideoDecoder !== "function") {
    return null;
  }
  return {
    createDecoder: (init) => new VideoDecoder(init),
    createChunk: (init) => new EncodedVideoChunk(init),
    isConfigSupported: async (config) =>
      (await VideoDecoder.isConfigSupported(config)).supported === true,
  };
}

// The part of a canvas the receiver draws on; an HTMLCanvasElement fits.
export interface FrameCanvas {
  width: number;
  height: number;
  getContext(contextId: "2d"): FrameDrawingContext | null;
}

export interface FrameDrawingContext {
  drawImage(image: VideoFrame, dx: number, dy: number): void;
}
