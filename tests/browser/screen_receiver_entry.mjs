// Bundled into the page by screen_receiver.test.mjs: the real ScreenStreamReceiver
// with the engine's own decoder and canvas; only the stream socket is a stand-in,
// fed with H.264 the engine's own encoder made.
import { ScreenStreamReceiver } from "../../ui/views/ScreenStreamReceiver";
import { browser_video_codecs } from "../../ui/views/screenPlatform";

const WIDTH = 320;
const HEIGHT = 640;
const FRAMES = 10;

// Red over blue, key frames at 0 and 5, as Annex B with parameter sets in band.
async function encode_clip() {
  const chunks = [];
  let failure = null;
  const encoder = new VideoEncoder({
    output: (chunk) => {
      const data = new Uint8Array(chunk.byteLength);
      chunk.copyTo(data);
      chunks.push({ key: chunk.type === "key", data });
    },
    error: (error) => (failure = error),
  });
  encoder.configure({
    codec: "avc1.42E01F",
    width: WIDTH,
    height: HEIGHT,
    framerate: 30,
    avc: { format: "annexb" },
  });
  const source = new OffscreenCanvas(WIDTH, HEIGHT);
  const context = source.getContext("2d");
  for (let i = 0; i < FRAMES; i += 1) {
    context.fillStyle = "rgb(200, 30, 40)";
    context.fillRect(0, 0, WIDTH, HEIGHT / 2);
    context.fillStyle = "rgb(20, 40, 220)";
    context.fillRect(0, HEIGHT / 2, WIDTH, HEIGHT / 2);
    const frame = new VideoFrame(source, { timestamp: i * 33_333 });
    encoder.encode(frame, { keyFrame: i % 5 === 0 });
    frame.close();
  }
  await encoder.flush();
  encoder.close();
  if (failure) throw failure;
  return chunks;
}

// Splits a key frame's access unit before its IDR slice: the backend sends the
// parameter sets as a message of their own.
function split_parameter_sets(data) {
  for (let p = 0; p + 3 < data.length; p += 1) {
    if (data[p] === 0 && data[p + 1] === 0 && data[p + 2] === 1 && (data[p + 3] & 0x1f) === 5) {
      const start = p > 0 && data[p - 1] === 0 ? p - 1 : p;
      return [data.slice(0, start), data.slice(start)];
    }
  }
  throw new Error("no IDR slice in the key frame");
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// `claimHardware`: the engine is told to claim hardware decoding it lacks, so
// the receiver's first decoder is refused and it must recover by itself.
window.runScreenReceiver = async ({ claimHardware }) => {
  const clip = await encode_clip();
  const canvas = document.createElement("canvas");
  document.body.append(canvas);
  const seen = { connected: false, error: "unset", aspect: null, warnings: [] };
  const warn = console.warn;
  console.warn = (...args) => {
    seen.warnings.push(args.map(String).join(" "));
    warn(...args);
  };
  const codecs = browser_video_codecs();
  if (codecs && claimHardware) codecs.isConfigSupported = async () => true;
  let socket = null;
  const receiver = new ScreenStreamReceiver(
    {
      setStreamConnected: (connected) => (seen.connected = connected),
      setAspectRatio: (ratio) => (seen.aspect = ratio),
      setViewerError: (text) => (seen.error = text),
      canvas: () => canvas,
    },
    {
      codecs,
      createSocket: () =>
        (socket = {
          binaryType: "blob",
          readyState: 0,
          onopen: null,
          onmessage: null,
          onclose: null,
          onerror: null,
          send() {},
          close() {},
        }),
    },
  );
  await receiver.start();
  socket.onopen(new Event("open"));
  const deliver = (bytes) => socket.onmessage(new MessageEvent("message", { data: bytes.buffer }));
  const [parameterSets, picture] = split_parameter_sets(clip[0].data);
  deliver(parameterSets);
  deliver(picture);
  for (const { key, data } of clip.slice(1)) {
    // A real stream's next key frame comes well after a refusal is reported.
    if (key) await sleep(300);
    deliver(data);
  }
  await sleep(500);
  const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
  const pixel = (x, y) =>
    Array.from(pixels.slice((y * canvas.width + x) * 4, (y * canvas.width + x) * 4 + 3));
  const connected = seen.connected;
  receiver.stop();
  console.warn = warn;
  return {
    keyFrames: clip.filter((chunk) => chunk.key).length,
    connected,
    error: seen.error,
    aspect: seen.aspect,
    width: canvas.width,
    height: canvas.height,
    top: pixel(WIDTH / 2, HEIGHT / 4),
    bottom: pixel(WIDTH / 2, (3 * HEIGHT) / 4),
    warnings: seen.warnings,
  };
};
