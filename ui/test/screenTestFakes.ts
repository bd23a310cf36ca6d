// Test stand-ins for what the screen viewer's units take from the browser: the
// host bridge that hands out the token, sockets the test steps through their
// handshake, and a WebCodecs decoder that records what it was given.
import { expect, vi, type Mock } from "vitest";
import type { ScreenSocket, ScreenVideoCodecs, ScreenVideoDecoder } from "../views/screenPlatform";

export const TEST_TOKEN = "0123456789abcdef".repeat(4);

// Answers get_ui_token through the web view bridge; returns the mock to vary it.
export function install_host_token(): Mock<(message: unknown) => Promise<unknown>> {
  const postMessage = vi.fn(async (_message: unknown): Promise<unknown> => TEST_TOKEN);
  window.webkit = { messageHandlers: { halcyra: { postMessage } } };
  return postMessage;
}

export class FakeSocket implements ScreenSocket {
  binaryType: BinaryType = "blob";
  readyState = 0;
  onopen: ((event: Event) => void) | null = null;
  onmessage: ((event: MessageEvent) => void) | null = null;
  onclose: ((event: CloseEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  readonly sent: string[] = [];
  closeCalls = 0;

  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {}

  send(data: string): void {
    this.sent.push(data);
  }

  close(): void {
    this.closeCalls += 1;
    this.readyState = 2;
  }

  serverOpens(): void {
    this.readyState = 1;
    this.onopen?.(new Event("open"));
  }

  // What a browser reports for a refused or dropped connection: error, then close.
  fails(): void {
    this.readyState = 3;
    this.onerror?.(new Event("error"));
    this.onclose?.(new Event("close") as CloseEvent);
  }

  receives(data: unknown): void {
    this.onmessage?.(new MessageEvent("message", { data }));
  }
}

export class FakeSockets {
  readonly all: FakeSocket[] = [];
  throwOnCreate = false;

  readonly create = (url: string, protocols: string[]): FakeSocket => {
    if (this.throwOnCreate) {
      throw new SyntaxError("bad subprotocol");
    }
    const socket = new FakeSocket(url, protocols);
    this.all.push(socket);
    return socket;
  };

  latest(): FakeSocket {
    const socket = this.all.at(-1);
    if (!socket) {
      throw new Error("no socket created");
    }
    return socket;
  }
}

// What a decoded chunk carried, copied as EncodedVideoChunk copies its data.
export interface DecodedChunk {
  codec: string | undefined;
  type: EncodedVideoChunkType;
  timestamp: number;
  bytes: number[];
}

interface RecordedChunk {
  type: EncodedVideoChunkType;
  timestamp: number;
  bytes: number[];
}

export class FakeDecoder implements ScreenVideoDecoder {
  state: CodecState = "unconfigured";
  config: VideoDecoderConfig | null = null;
  readonly chunks: RecordedChunk[] = [];
  throwOnDecode = false;

  constructor(readonly init: VideoDecoderInit) {}

  configure(config: VideoDecoderConfig): void {
    this.config = config;
    this.state = "configured";
  }

  decode(chunk: EncodedVideoChunk): void {
    if (this.throwOnDecode) {
      throw new DOMException("bad bitstream", "EncodingError");
    }
    this.chunks.push(chunk as unknown as RecordedChunk);
  }

  close(): void {
    this.state = "closed";
  }

  // The platform's decoder closes itself before it reports an error.
  failsWith(error: unknown): void {
    this.state = "closed";
    this.init.error(error as DOMException);
  }
}

export class FakeCodecs implements ScreenVideoCodecs {
  readonly decoders: FakeDecoder[] = [];
  readonly probes: VideoDecoderConfig[] = [];
  // What the engine answers when asked about a "prefer-hardware" decoder.
  hardware: "supported" | "unsupported" | "probe fails" = "supported";

  async isConfigSupported(config: VideoDecoderConfig): Promise<boolean> {
    this.probes.push(config);
    if (this.hardware === "probe fails") {
      throw new TypeError("cannot probe");
    }
    return config.hardwareAcceleration !== "prefer-hardware" || this.hardware === "supported";
  }

  createDecoder(init: VideoDecoderInit): FakeDecoder {
    const decoder = new FakeDecoder(init);
    this.decoders.push(decoder);
    return decoder;
  }

  createChunk(init: EncodedVideoChunkInit): EncodedVideoChunk {
    const data = init.data as Uint8Array;
    const chunk: RecordedChunk = {
      type: init.type,
      timestamp: init.timestamp,
      bytes: Array.from(data),
    };
    return chunk as unknown as EncodedVideoChunk;
  }

  latest(): FakeDecoder {
    const decoder = this.decoders.at(-1);
    expect(decoder, "a decoder was created").toBeDefined();
    return decoder as FakeDecoder;
  }

  // Every chunk any decoder was given, in order, with the decoder's codec.
  decoded(): DecodedChunk[] {
    return this.decoders.flatMap((decoder) =>
      decoder.chunks.map((chunk) => ({ codec: decoder.config?.codec, ...chunk })),
    );
  }
}

// Steps time to just before and then onto each expected delay, checking that
// exactly one new attempt happens at the delay and none before it.
export async function expect_attempts_after(
  sockets: FakeSockets,
  delays: number[],
  failEach: boolean,
): Promise<void> {
  for (const delay of delays) {
    const before = sockets.all.length;
    await vi.advanceTimersByTimeAsync(delay - 1);
    expect(sockets.all.length, `no attempt before ${delay} ms`).toBe(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(sockets.all.length, `attempt at ${delay} ms`).toBe(before + 1);
    if (failEach) {
      sockets.latest().fails();
    }
  }
}
