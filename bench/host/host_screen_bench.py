#!/usr/bin/python3
"""Screen mirroring in the host's own window: how many 1080p pictures WebKitGTK draws.

    xvfb-run -a -s "-screen 0 1920x1200x24" dbus-run-session -- \\
        python3 bench/host/host_screen_bench.py <build dir> [--seconds 10] [--fps 30,60]

The page benchmark (bench/page/screen_latency_bench.mjs) measures the viewer in chromium; this
one measures it where users see it: the real host (a build with its test hooks) under Xvfb,
whose web view is WebKitGTK with GStreamer's libav decoder. The phone is the adb stand-in
(tests/harness/adb_stand_in.mjs, paced like a phone's encoder) playing a 1080p clip made now
with Debian's ffmpeg/libx264 (testsrc2, 8 Mbit/s, no B-frames, a key frame every 2 s). A probe
in the page clicks "Mirror Stand_in" and "Open Viewer", times every drawImage on the viewer's
canvas and every picture that reaches its stream socket, and after 3 s of warm-up counts both
for --seconds.

Reported per frame rate: the first picture after "Open Viewer" (on the adb path this includes
waiting for the recorder's next key frame), pictures drawn per second against those that
arrived and those sent, and what one drawImage costs. No latency: the adb stream carries no send stamps.
Use an optimised build.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

# Nothing is written into the source tree (no bytecode cache beside the helper).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir,
                                "tests", "harness"))
from host_probe import ProbedHost  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
WARM_UP_S = 3

PROBE = r"""
// Pictures that reach the viewer's stream socket (parameter-set groups are not pictures).
const arrivals = [];
const isPicture = (bytes) => {
  for (let i = 0; i + 3 < bytes.length; ++i) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) return (bytes[i + 3] & 0x1f) < 6;
  }
  return false;
};
const PlainWebSocket = WebSocket;
window.WebSocket = class extends PlainWebSocket {
  constructor(...args) {
    super(...args);
    if (!String(args[0]).includes("/screen/ws-stream")) return;
    this.addEventListener("message", (e) => {
      if (e.data instanceof ArrayBuffer && isPicture(new Uint8Array(e.data, 0, Math.min(64, e.data.byteLength)))) {
        arrivals.push(performance.now());
      }
    });
  }
};
const draws = [];
const original = CanvasRenderingContext2D.prototype.drawImage;
CanvasRenderingContext2D.prototype.drawImage = function (...args) {
  const started = performance.now();
  try {
    return original.apply(this, args);
  } finally {
    draws.push([started, performance.now() - started]);
  }
};
const result = {};
try {
  (await until("the adb phone in the screen card", () => button("Mirror Stand_in"), 60000)).click();
  (await until("Open Viewer", () => button("Open Viewer"), 60000)).click();
  const opened = performance.now();
  await until("the first picture", () => draws.length > 0, 60000);
  result.firstMs = draws[0][0] - opened;
  await sleep(%(warm_up_ms)d);
  const from = draws.length, started = performance.now();
  await sleep(%(window_ms)d);
  const ended = performance.now();
  const drawn = draws.slice(from);
  const seconds = (ended - started) / 1000;
  result.perSecond = drawn.length / seconds;
  result.arrivedPerSecond = arrivals.filter((t) => t >= started && t < ended).length / seconds;
  const costs = drawn.map((d) => d[1]).sort((a, b) => a - b);
  result.drawMedianMs = costs[Math.floor(costs.length / 2)];
  result.drawP95Ms = costs[Math.floor(costs.length * 0.95)];
  const canvas = document.querySelector("canvas.screen-canvas");
  result.canvas = [canvas.width, canvas.height];
} catch (e) {
  result.error = String(e.message);
}
return result;
"""


def make_clip(path, fps, seconds):
    subprocess.run(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi",
         "-i", f"testsrc2=s={WIDTH}x{HEIGHT}:r={fps}", "-frames:v", str(fps * seconds),
         "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-profile:v", "high",
         "-pix_fmt", "yuv420p", "-bf", "0", "-g", str(fps * 2), "-b:v", "8M", "-maxrate", "8M",
         "-bufsize", "4M", "-threads", "2", "-f", "h264", path],
        check=True, timeout=600)


def measure(host_binary, fps, seconds):
    with tempfile.TemporaryDirectory(prefix="halcyra-host-screen-bench-",
                                     ignore_cleanup_errors=True) as tmp:
        clip = os.path.join(tmp, "clip.h264")
        # Long enough that the recorder does not reach its end while pictures are counted.
        make_clip(clip, fps, seconds + WARM_UP_S + 10)
        probe = PROBE % {"warm_up_ms": WARM_UP_S * 1000, "window_ms": seconds * 1000}
        host = ProbedHost(host_binary, tmp, probe, clip, f"{WIDTH}x{HEIGHT}", fps)
        try:
            result = host.probe_result(seconds + WARM_UP_S + 150)
        finally:
            host.stop()
        if result is None or "error" in result:
            raise SystemExit(f"1080p{fps}: no measurement ({result}); host said:\n{host.stderr()}")
        return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--fps", default="30,60")
    args = parser.parse_args()
    host_binary = os.path.join(os.path.abspath(args.build), "bin", "halcyra")
    results = {}
    for fps in (int(f) for f in args.fps.split(",")):
        r = measure(host_binary, fps, args.seconds)
        results[fps] = r
        print(f"host 1080p{fps}: first picture {r['firstMs']:.0f} ms; "
              f"drawn {r['perSecond']:.1f}/s of {r['arrivedPerSecond']:.1f}/s arrived "
              f"({fps}/s sent); "
              f"drawImage median {r['drawMedianMs']:.1f} ms, p95 {r['drawP95Ms']:.1f} ms; "
              f"canvas {r['canvas'][0]}x{r['canvas'][1]}", flush=True)
    print(json.dumps(results))


if __name__ == "__main__":
    main()
