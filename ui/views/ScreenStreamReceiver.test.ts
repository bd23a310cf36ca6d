import { afterEach, beforeEach, describe, expect, it, vi, type Mock } from "vitest";
import type { FrameCanvas, FrameDrawingContext } from "./screenPlatform";
import {
  FakeCodecs,
  FakeSockets,
  TEST_TOKEN,
  expect_attempts_after,
  install_host_token,
  type FakeSocket,
} from "../test/screenTestFakes";

type ReceiverModule = typeof import("./ScreenStreamReceiver");

// Annex B pieces: baseline 3.1 and high 4.0 sequence parameter sets, a picture
// parameter set, an IDR slice and a non-IDR slice.
const SPS_BASE = [0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x1f, 0xda];
const SPS_HIGH = [0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0xac];
const PPS = [0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80];
const IDR = [0, 0, 0, 1, 0x65, 0x88, 0x84];
const DELTA = [0, 0, 1, 0x41, 0x9a, 0x02];
const BASE = "avc1.42E01F";
const HIGH = "avc1.640028";

function bytes(...parts: number[][]): number[] {
  return parts.flat();
}

function message(...parts: number[][]): ArrayBuffer {
  return Uint8Array.from(bytes(...parts)).buffer;
}

interface FakeFrame {
  displayWidth: number;
  displayHeight: number;
  close: Mock<() => void>;
}

function frame(displayWidth: number, displayHeight: number): FakeFrame {
  return { displayWidth, displayHeight, close: vi.fn() };
}

let receiverModule: ReceiverModule;
let postMessage: ReturnType<typeof install_host_token>;
let sockets: FakeSockets;
let codecs: FakeCodecs;
let warn: Mock<(...args: unknown[]) => void>;
let drawImage: Mock<FrameDrawingContext["drawImage"]>;
let canvas: FrameCanvas | null;
let outlets: {
  setStreamConnected: Mock<(connected: boolean) => void>;
  setAspectRatio: Mock<(ratio: number) => void>;
  setViewerError: Mock<(text: string | null) => void>;
  canvas: () => FrameCanvas | null;
};

beforeEach(async () => {
  vi.useFakeTimers();
  // A fresh request layer each time, so every test starts with no cached token.
  vi.resetModules();
  receiverModule = await import("./ScreenStreamReceiver");
  postMessage = install_host_token();
  sockets = new FakeSockets();
  codecs = new FakeCodecs();
  warn = vi.spyOn(console, "warn").mockImplementation(() => {});
  drawImage = vi.fn();
  canvas = { width: 300, height: 150, getContext: () => ({ drawImage }) };
  outlets = {
    setStreamConnected: vi.fn(),
    setAspectRatio: vi.fn(),
    setViewerError: vi.fn(),
    canvas: () => canvas,
  };
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete window.webkit;
});

function newReceiver() {
  return new receiverModule.ScreenStreamReceiver(outlets, {
    createSocket: sockets.create,
    codecs,
  });
}

// A receiver whose stream socket has opened.
async function openReceiver(): Promise<{
  receiver: InstanceType<ReceiverModule["ScreenStreamReceiver"]>;
  socket: FakeSocket;
}> {
  const receiver = newReceiver();
  await receiver.start();
  const socket = sockets.latest();
  socket.serverOpens();
  return { receiver, socket };
}

describe("ScreenStreamReceiver connection", () => {
  it("without WebCodecs shows the fixed message and opens no socket", async () => {
    const receiver = new receiverModule.ScreenStreamReceiver(outlets, {
      createSocket: sockets.create,
      codecs: null,
    });
    await receiver.start();
    await vi.advanceTimersByTimeAsync(10000);
    expect(outlets.setViewerError.mock.calls).toEqual([
      ["This viewer's browser engine doesn't support WebCodecs (VideoDecoder)."],
    ]);
    expect(sockets.all).toHaveLength(0);
    expect(postMessage).not.toHaveBeenCalled();
    expect(outlets.setStreamConnected).not.toHaveBeenCalledWith(true);
  });

  it("opens the stream socket with the token as its only subprotocol and reports it connected", async () => {
    const receiver = newReceiver();
    await receiver.start();
    const socket = sockets.latest();
    expect(socket.url).toBe("ws://127.0.0.1:8765/screen/ws-stream");
    expect(socket.protocols).toEqual([TEST_TOKEN]);
    expect(socket.binaryType).toBe("arraybuffer");
    expect(outlets.setViewerError.mock.calls).toEqual([[null]]);
    expect(outlets.setStreamConnected).not.toHaveBeenCalled();
    socket.serverOpens();
    expect(outlets.setStreamConnected.mock.calls).toEqual([[true]]);
    expect(outlets.setViewerError.mock.calls).toEqual([[null], [null]]);
    expect(socket.sent).toEqual([]);
    receiver.stop();
  });

  it("backs off 400, 800, 1600, 3000, 3000 ms while the backend is down, and from 400 ms after an open", async () => {
    const receiver = newReceiver();
    await receiver.start();
    sockets.latest().fails();
    await expect_attempts_after(sockets, [400, 800, 1600, 3000, 3000], true);
    await expect_attempts_after(sockets, [3000], false);
    sockets.latest().serverOpens();
    sockets.latest().fails();
    expect(outlets.setStreamConnected.mock.calls.slice(-2)).toEqual([[true], [false]]);
    await expect_attempts_after(sockets, [400, 800], true);
    receiver.stop();
  });

  it.each([
    ["the host refuses the token", () => postMessage.mockRejectedValueOnce(new Error("refused"))],
    ["the socket cannot be created", () => (sockets.throwOnCreate = true)],
  ])("retries after 400 ms when %s", async (_case, breakIt) => {
    breakIt();
    const receiver = newReceiver();
    await receiver.start();
    expect(sockets.all).toHaveLength(0);
    sockets.throwOnCreate = false;
    await expect_attempts_after(sockets, [400], false);
    receiver.stop();
  });

  it("stop closes the socket and the decoder and ends every attempt", async () => {
    const { receiver, socket } = await openReceiver();
    socket.receives(message(SPS_BASE, PPS));
    const decoder = codecs.latest();
    receiver.stop();
    expect(socket.closeCalls).toBe(1);
    expect(decoder.state).toBe("closed");
    expect(outlets.setStreamConnected.mock.calls.at(-1)).toEqual([false]);
    // Late events of the closed socket change nothing.
    socket.receives(message(SPS_BASE, PPS, IDR));
    socket.onclose?.(new Event("close") as CloseEvent);
    await vi.advanceTimersByTimeAsync(60000);
    expect(sockets.all).toHaveLength(1);
    expect(codecs.decoders).toHaveLength(1);
    expect(codecs.decoded()).toEqual([]);
  });

  it("stop while the token is being obtained ends with no socket", async () => {
    let answer!: (token: string) => void;
    postMessage.mockImplementationOnce(() => new Promise<unknown>((resolve) => (answer = resolve)));
    const receiver = newReceiver();
    const starting = receiver.start();
    receiver.stop();
    answer(TEST_TOKEN);
    await starting;
    await vi.advanceTimersByTimeAsync(60000);
    expect(sockets.all).toHaveLength(0);
  });

  it("stop while a reconnect is pending cancels it", async () => {
    const receiver = newReceiver();
    await receiver.start();
    sockets.latest().fails();
    expect(vi.getTimerCount()).toBe(1);
    receiver.stop();
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(60000);
    expect(sockets.all).toHaveLength(1);
  });
});

describe("ScreenStreamReceiver decoding", () => {
  it("configures from parameter sets sent alone and puts them in front of the next key frame", async () => {
    const { receiver, socket } = await openReceiver();
    socket.receives(message(SPS_BASE, PPS));
    expect(codecs.latest().config).toEqual({
      codec: BASE,
      optimizeForLatency: true,
      hardwareAcceleration: "prefer-hardware",
    });
    expect(codecs.decoded()).toEqual([]);
    socket.receives(message(IDR));
    socket.receives(message(DELTA));
    expect(codecs.decoded()).toEqual([
      { codec: BASE, type: "key", timestamp: 33_333, bytes: bytes(SPS_BASE, PPS, IDR) },
      { codec: BASE, type: "delta", timestamp: 66_666, bytes: DELTA },
    ]);
    // The held sets were used up: the next key frame goes alone.
    socket.receives(message(IDR));
    expect(codecs.decoded().at(-1)).toEqual({
      codec: BASE,
      type: "key",
      timestamp: 99_999,
      bytes: IDR,
    });
    receiver.stop();
  });

  it("decodes a key frame that carries its own parameter sets alone and drops the held ones", async () => {
    const { receiver, socket } = await openReceiver();
    socket.receives(message(SPS_BASE, PPS));
    socket.receives(message(SPS_BASE, PPS, IDR));
    socket.receives(message(IDR));
    expect(codecs.decoded()).toEqual([
      { codec: BASE, type: "key", timestamp: 33_333, bytes: bytes(SPS_BASE, PPS, IDR) },
      { codec: BASE, type: "key", timestamp: 66_666, bytes: IDR },
    ]);
    expect(codecs.decoders).toHaveLength(1);
    receiver.stop();
  });

  it("drops key frames until a sequence parameter set was seen", async () => {
    const { receiver, socket } = await openReceiver();
    socket.receives(message(IDR));
    socket.receives(message(PPS));
    socket.receives(message(IDR));
    expect(codecs.decoders).toHaveLength(0);
    socket.receives(message(SPS_BASE, PPS, IDR));
    expect(codecs.decoded()).toEqual([
      { codec: BASE, type: "key", timestamp: 33_333, bytes: bytes(SPS_BASE, PPS, IDR) },
    ]);
    receiver.stop();
  });

  it("drops delta frames before the first key frame", async () => {
    const { receiver, socket } = await openReceiver();
    socket.receives(message(DELTA));
    socket.receives(message(SPS_BASE, PPS));
    socket.receives(message(DELTA));
    socket.receives(message(IDR));
    socket.receives(message(DELTA));
    expect(codecs.decoded().map(({ type, timestamp }) => [type, timestamp])).toEqual([
      ["key", 33_333],
      ["delta", 66_666],
    ]);
    receiver.stop();
  });

  it("after a decoder error drops delta frames until a key frame with parameter sets", async () => {
    const { receiver, socket } = await openReceiver();
    socket.receives(message(SPS_BASE, PPS, IDR));
    const failed = codecs.latest();
    const error = new DOMException("decode failed", "EncodingError");
    failed.failsWith(error);
    expect(warn).toHaveBeenCalledWith("VideoDecoder error:", error);
    socket.receives(message(DELTA));
    socket.receives(message(IDR));
    expect(codecs.decoders).toHaveLength(1);
    socket.receives(message(SPS_BASE, PPS, IDR));
    socket.receives(message(DELTA));
    expect(codecs.decoders).toHaveLength(2);
    expect(codecs.latest().chunks.map(({ type, timestamp }) => [type, timestamp])).toEqual([
      ["key", 66_666],
      ["delta", 99_999],
    ]);
    receiver.stop();
  });

  it.each([
    ["key", message(SPS_BASE, PPS, IDR), "Failed to decode key frame:"],
    ["delta", message(DELTA), "Failed to decode delta frame:"],
  ])(
    "a %s frame whose decode throws is logged and resets the decoder",
    async (_kind, data, text) => {
      const { receiver, socket } = await openReceiver();
      socket.receives(message(SPS_BASE, PPS, IDR));
      const decoder = codecs.latest();
      decoder.throwOnDecode = true;
      socket.receives(data);
      expect(warn).toHaveBeenCalledWith(text, expect.any(DOMException));
      expect(decoder.state).toBe("closed");
      // Recovery at the next key frame with its parameter sets, on a new decoder.
      socket.receives(message(DELTA));
      socket.receives(message(SPS_BASE, PPS, IDR));
      expect(codecs.decoders).toHaveLength(2);
      expect(codecs.latest().chunks.map(({ type }) => type)).toEqual(["key"]);
      receiver.stop();
    },
  );

  it("replaces the decoder when the profile or level changes and keeps it for the same bytes", async () => {
    const { receiver, socket } = await openReceiver();
    socket.receives(message(SPS_BASE, PPS, IDR));
    socket.receives(message(SPS_BASE, PPS));
    socket.receives(message(SPS_BASE, PPS, IDR));
    expect(codecs.decoders).toHaveLength(1);
    const first = codecs.latest();
    socket.receives(message(SPS_HIGH, PPS));
    expect(codecs.decoders).toHaveLength(2);
    expect(first.state).toBe("closed");
    // The new decoder waits for a key frame; the sets it came with go in front.
    socket.receives(message(DELTA));
    socket.receives(message(IDR));
    expect(codecs.decoded().map(({ codec, type }) => [codec, type])).toEqual([
      [BASE, "key"],
      [BASE, "key"],
      [HIGH, "key"],
    ]);
    expect(codecs.latest().chunks[0]?.bytes).toEqual(bytes(SPS_HIGH, PPS, IDR));
    receiver.stop();
  });

  it.each<[FakeCodecs["hardware"], HardwareAcceleration]>([
    ["supported", "prefer-hardware"],
    ["unsupported", "no-preference"],
    ["probe fails", "no-preference"],
  ])(
    "with hardware decoding %s configures %s, asking the engine once",
    async (hardware, wanted) => {
      codecs.hardware = hardware;
      const { receiver, socket } = await openReceiver();
      socket.receives(message(SPS_BASE, PPS, IDR));
      socket.fails();
      await expect_attempts_after(sockets, [400], false);
      sockets.latest().serverOpens();
      sockets.latest().receives(message(SPS_HIGH, PPS, IDR));
      expect(codecs.decoders.map((decoder) => decoder.config?.hardwareAcceleration)).toEqual([
        wanted,
        wanted,
      ]);
      expect(codecs.probes).toEqual([
        { codec: BASE, optimizeForLatency: true, hardwareAcceleration: "prefer-hardware" },
      ]);
      receiver.stop();
    },
  );

  it.each<[string, number, HardwareAcceleration]>([
    ["before its first picture drops the hardware preference", 0, "no-preference"],
    ["after a picture keeps the hardware preference", 1, "prefer-hardware"],
  ])("a decoder failing %s", async (_case, pictures, next) => {
    const { receiver, socket } = await openReceiver();
    socket.receives(message(SPS_HIGH, PPS, IDR));
    for (let i = 0; i < pictures; i += 1) {
      codecs.latest().init.output(frame(720, 1280) as unknown as VideoFrame);
    }
    // What Chromium reports for a configuration its hardware cannot take.
    codecs.latest().failsWith(new DOMException("Unsupported configuration.", "OperationError"));
    socket.receives(message(SPS_HIGH, PPS, IDR));
    expect(codecs.decoders.map((decoder) => decoder.config?.hardwareAcceleration)).toEqual([
      "prefer-hardware",
      next,
    ]);
    expect(codecs.latest().chunks.map(({ type }) => type)).toEqual(["key"]);
    receiver.stop();
  });

  it("ignores a late error of a decoder it already replaced", async () => {
    const { receiver, socket } = await openReceiver();
    socket.receives(message(SPS_BASE, PPS, IDR));
    const old = codecs.latest();
    socket.receives(message(SPS_HIGH, PPS, IDR));
    old.failsWith(new DOMException("late", "EncodingError"));
    socket.receives(message(DELTA));
    expect(codecs.latest().chunks.map(({ type }) => type)).toEqual(["key", "delta"]);
    receiver.stop();
  });

  it("recovers from a configuration the decoder refuses at once", async () => {
    const { receiver, socket } = await openReceiver();
    const refused = new TypeError("invalid codec");
    const original = codecs.createDecoder.bind(codecs);
    vi.spyOn(codecs, "createDecoder").mockImplementationOnce((init) => {
      const decoder = original(init);
      decoder.configure = () => {
        throw refused;
      };
      return decoder;
    });
    socket.receives(message(SPS_BASE, PPS, IDR));
    expect(warn).toHaveBeenCalledWith("VideoDecoder error:", refused);
    expect(codecs.latest().state).toBe("closed");
    socket.receives(message(SPS_BASE, PPS, IDR));
    expect(codecs.decoded()).toHaveLength(1);
    receiver.stop();
  });

  it("runs the timestamps on across reconnects and starts over at a key frame", async () => {
    const { receiver, socket } = await openReceiver();
    socket.receives(message(SPS_BASE, PPS, IDR));
    socket.receives(message(DELTA));
    socket.fails();
    expect(codecs.latest().state).toBe("closed");
    expect(outlets.setStreamConnected.mock.calls.at(-1)).toEqual([false]);
    await expect_attempts_after(sockets, [400], false);
    const next = sockets.latest();
    next.serverOpens();
    next.receives(message(DELTA));
    next.receives(message(SPS_BASE, PPS, IDR));
    next.receives(message(DELTA));
    expect(codecs.decoded().map(({ type, timestamp }) => [type, timestamp])).toEqual([
      ["key", 33_333],
      ["delta", 66_666],
      ["key", 99_999],
      ["delta", 133_332],
    ]);
    expect(codecs.decoders).toHaveLength(2);
    receiver.stop();
  });

  it("starts a new receiver's timestamps at 33,333", async () => {
    const first = await openReceiver();
    first.socket.receives(message(SPS_BASE, PPS, IDR));
    first.receiver.stop();
    const second = await openReceiver();
    second.socket.receives(message(SPS_BASE, PPS, IDR));
    expect(codecs.decoded().map(({ timestamp }) => timestamp)).toEqual([33_333, 33_333]);
    second.receiver.stop();
  });

  it("takes a binary message given as a view into a larger buffer", async () => {
    const { receiver, socket } = await openReceiver();
    const buffer = Uint8Array.from([0xff, ...bytes(SPS_BASE, PPS, IDR), 0xff]);
    socket.receives(buffer.subarray(1, buffer.length - 1));
    expect(codecs.decoded()[0]?.bytes).toEqual(bytes(SPS_BASE, PPS, IDR));
    receiver.stop();
  });
});

describe("ScreenStreamReceiver picture", () => {
  it.each<[string, unknown, number[]]>([
    ["a meta message", JSON.stringify({ type: "meta", width: 1080, height: 2400 }), [0.45]],
    [
      "a meta message with a width of 0",
      JSON.stringify({ type: "meta", width: 0, height: 2400 }),
      [],
    ],
    ["a meta message without a height", JSON.stringify({ type: "meta", width: 1080 }), []],
    [
      "a meta message with text sizes",
      JSON.stringify({ type: "meta", width: "1", height: "2" }),
      [],
    ],
    ["another type", JSON.stringify({ type: "stats", width: 1080, height: 2400 }), []],
    ["text that is not JSON", "{meta", []],
    ["a JSON value that is not an object", "null", []],
  ])("%s gives the aspect ratios %j", async (_case, data, ratios) => {
    const { receiver, socket } = await openReceiver();
    socket.receives(data);
    expect(outlets.setAspectRatio.mock.calls.flat()).toEqual(ratios);
    expect(codecs.decoders).toHaveLength(0);
    receiver.stop();
  });

  it("draws each frame at the top-left corner, sizing the canvas to it, and releases it", async () => {
    const { receiver, socket } = await openReceiver();
    socket.receives(message(SPS_BASE, PPS, IDR));
    const output = codecs.latest().init.output;
    const first = frame(1080, 2340);
    output(first as unknown as VideoFrame);
    expect(canvas).toMatchObject({ width: 1080, height: 2340 });
    expect(outlets.setAspectRatio.mock.calls).toEqual([[1080 / 2340]]);
    expect(drawImage).toHaveBeenCalledExactlyOnceWith(first, 0, 0);
    expect(first.close).toHaveBeenCalledOnce();
    // Same size: no resize, no new aspect ratio.
    const second = frame(1080, 2340);
    output(second as unknown as VideoFrame);
    expect(outlets.setAspectRatio).toHaveBeenCalledOnce();
    expect(second.close).toHaveBeenCalledOnce();
    receiver.stop();
  });

  it.each<[string, () => void]>([
    ["there is no canvas", () => (canvas = null)],
    [
      "drawing fails",
      () =>
        drawImage.mockImplementation(() => {
          throw new DOMException("detached", "InvalidStateError");
        }),
    ],
    ["the canvas has no 2D context", () => canvas && (canvas.getContext = () => null)],
  ])("releases the frame when %s", async (_case, breakIt) => {
    const { receiver, socket } = await openReceiver();
    socket.receives(message(SPS_BASE, PPS, IDR));
    breakIt();
    const decoded = frame(720, 1280);
    codecs.latest().init.output(decoded as unknown as VideoFrame);
    expect(decoded.close).toHaveBeenCalledOnce();
    receiver.stop();
  });

  it("leaves the aspect ratio alone for a frame without size", async () => {
    const { receiver, socket } = await openReceiver();
    socket.receives(message(SPS_BASE, PPS, IDR));
    codecs.latest().init.output(frame(0, 0) as unknown as VideoFrame);
    expect(outlets.setAspectRatio).not.toHaveBeenCalled();
    receiver.stop();
  });
});
