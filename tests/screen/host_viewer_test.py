#!/usr/bin/python3
"""The screen viewer in the real host: python3 host_viewer_test.py <halcyra> <shot-dir>

Run under `xvfb-run -a dbus-run-session`. The host starts its backend, which finds the adb
stand-in (tests/harness/adb_stand_in.mjs, no phone is attached here) first on PATH, streaming a
clip that Debian's ffmpeg/libx264 makes now: the top half red, the bottom half blue. A probe in
the page starts the phone from the screen card, opens the viewer and waits for WebKitGTK's
WebCodecs decoder (GStreamer's libav) to draw the clip on the canvas; then the window is
photographed and the photo must show both colours of the clip.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

# Nothing is written into the source tree (no bytecode cache beside the helper).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "harness"))
from host_probe import ProbedHost  # noqa: E402
WIDTH, HEIGHT = 320, 640
TOP, BOTTOM = (200, 30, 40), (20, 40, 220)

PROBE = r"""
const TOP = %(top)s, BOTTOM = %(bottom)s;
const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 24);
const canvasSample = () => {
  const canvas = document.querySelector("canvas.screen-canvas");
  if (!canvas || canvas.width === 0) return null;
  const context = canvas.getContext("2d");
  const at = (y) => Array.from(context.getImageData(canvas.width / 2, y, 1, 1).data.slice(0, 3));
  return {size: [canvas.width, canvas.height], top: at(Math.floor(canvas.height / 4)),
          bottom: at(Math.floor(canvas.height * 3 / 4))};
};
const result = {};
try {
  result.decoder = typeof VideoDecoder === "undefined" ? "missing"
    : (await VideoDecoder.isConfigSupported({codec: "avc1.64001f"})).supported;
  (await until("the adb phone in the screen card", () => button("Mirror Stand_in"), 60000)).click();
  (await until("Open Viewer", () => button("Open Viewer"), 60000)).click();
  result.sample = await until("the clip on the canvas", () => {
    const seen = canvasSample();
    return seen && near(seen.top, TOP) && near(seen.bottom, BOTTOM) ? seen : null;
  }, 60000);
  const box = document.querySelector(".screen-canvas-wrap").getBoundingClientRect();
  result.ratio = box.width / box.height;
  result.pill = document.querySelector("[role=dialog] .pill").textContent;
} catch (e) {
  result.error = String(e.message);
  result.last_sample = canvasSample();
  result.viewer_error = document.querySelector("[role=dialog] .error-text")?.textContent ?? null;
  result.card_text = document.querySelector(".screen-mirror-card")?.textContent ?? null;
}
return result;
"""


def fail(message):
    print("FAIL:", message, flush=True)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def make_clip(path):
    hexa = lambda c: "0x" + "".join(f"{v:02x}" for v in c)
    picture = (f"color=c={hexa(TOP)}:s={WIDTH}x{HEIGHT}:r=30,"
               f"drawbox=x=0:y={HEIGHT // 2}:w={WIDTH}:h={HEIGHT // 2}:color={hexa(BOTTOM)}:t=fill")
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi",
                    "-i", picture, "-frames:v", "60", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    "-profile:v", "high", "-bf", "0", "-g", "30", "-threads", "1", "-f", "h264",
                    path], check=True, timeout=120)


def share_of_colour(shot, colour):
    """The fraction of the photo's pixels within 12 % of `colour`."""
    rgb = "rgb(%d,%d,%d)" % colour
    out = subprocess.run(["convert", shot, "-fuzz", "12%", "-fill", "black", "+opaque", rgb,
                          "-fill", "white", "-opaque", rgb, "-colorspace", "gray",
                          "-format", "%[fx:mean]", "info:"],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    return float(out.strip())


def main():
    binary, shot_dir = os.path.abspath(sys.argv[1]), sys.argv[2]
    os.makedirs(shot_dir, exist_ok=True)
    node = shutil.which("node")
    check(node is not None, "node is needed for the adb stand-in")
    with tempfile.TemporaryDirectory(prefix="halcyra-host-viewer-",
                                     ignore_cleanup_errors=True) as tmp:
        clip = os.path.join(tmp, "clip.h264")
        make_clip(clip)
        probe = PROBE % {"top": json.dumps(TOP), "bottom": json.dumps(BOTTOM)}
        host = ProbedHost(binary, tmp, probe, clip, f"{WIDTH}x{HEIGHT}", 30)
        try:
            probe = host.probe_result(150)
            print("probe:", probe, flush=True)
            check(probe is not None, f"no probe answer; stderr: {host.stderr(2000)}")
            check(probe.get("decoder") is True,
                  f"WebKitGTK's VideoDecoder cannot decode H.264 here: {probe}")
            check("error" not in probe, f"the viewer did not show the clip: {probe}")
            check(probe["sample"]["size"] == [WIDTH, HEIGHT], f"canvas size {probe['sample']}")
            check(abs(probe["ratio"] - WIDTH / HEIGHT) < 0.01, f"ratio {probe['ratio']}")
            shot = os.path.join(shot_dir, "host-screen-viewer.png")
            # The web process paints asynchronously: the photo may lag the canvas a little.
            end = time.monotonic() + 30
            while True:
                windows = subprocess.run(
                    ["xdotool", "search", "--onlyvisible", "--name", "^Halcyra$"],
                    capture_output=True, text=True, timeout=30).stdout.split()
                check(len(windows) == 1, f"expected one visible window, found {windows}")
                subprocess.run(["import", "-window", windows[0], shot], check=True, timeout=30)
                red, blue = share_of_colour(shot, TOP), share_of_colour(shot, BOTTOM)
                if (red > 0.01 and blue > 0.01) or time.monotonic() > end:
                    break
                time.sleep(1)
            print(f"screenshot: {shot} red {red:.3f} blue {blue:.3f}", flush=True)
            check(red > 0.01 and blue > 0.01, "the photo of the window does not show the clip")
            check(host.process.poll() is None, f"host ended early: {host.stderr()}")
        finally:
            code = host.stop()
        check(code is not None, "host did not end after SIGTERM")
        check(code == 0, f"host exited with {code}: {host.stderr()}")
    print("PASS", flush=True)


if __name__ == "__main__":
    main()
