"""The real host with a probe script in its page and the adb stand-in first on PATH.

For programs that run the host under `xvfb-run -a dbus-run-session`: the screen viewer test and
the host's screen benchmark. The host starts its backend beside itself; that backend finds the
adb stand-in (adb_stand_in.mjs, no phone is attached here) playing `clip` as a phone's screen.
The probe (the body of an async function, see the host's test hooks) gets PROBE_HELPERS before
it, and whatever it returns is read back as JSON.
"""
import json
import os
import signal
import subprocess
import threading
import time

ADB_STAND_IN_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "adb-path")

# Helpers for probes: waiting for a condition, and finding a button by its label or text.
PROBE_HELPERS = r"""
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (what, probe, ms) => {
  const end = Date.now() + ms;
  for (;;) {
    const found = await probe();
    if (found) return found;
    if (Date.now() > end) throw new Error("timed out waiting for " + what);
    await sleep(100);
  }
};
const button = (name) => [...document.querySelectorAll("button")].find(
  (b) => b.getAttribute("aria-label") === name || b.textContent.trim() === name);
"""


def host_env(tmp, **more):
    """The environment of a host run on private directories under `tmp` (its runtime directory
    is made here), with the adb stand-in first on PATH, plus `more`."""
    runtime = os.path.join(tmp, "run")
    os.mkdir(runtime, 0o700)
    env = dict(os.environ)
    env.update({
        "PATH": ADB_STAND_IN_PATH + os.pathsep + env.get("PATH", ""),
        "XDG_RUNTIME_DIR": runtime,
        "XDG_DATA_HOME": os.path.join(tmp, "data"),
        "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
        "XDG_CACHE_HOME": os.path.join(tmp, "cache"),
        "XDG_DOWNLOAD_DIR": os.path.join(tmp, "downloads"),
        "NO_AT_BRIDGE": "1",
        "HALCYRA_NO_BROADCAST": "1",
    }, **more)
    env.pop("HALCYRA_TEST_CLOSE_AFTER_MS", None)
    return env


class ProbedHost:
    """The host `binary` started with private directories under `tmp` and the stand-in
    streaming `clip` (Annex B) of `size` ("WxH") at `fps`."""

    def __init__(self, binary, tmp, probe, clip, size, fps):
        log = os.path.join(tmp, "adb.log")
        open(log, "w").close()
        env = host_env(tmp, HALCYRA_TEST_ADB_CLIP=clip, HALCYRA_TEST_ADB_LOG=log,
                       HALCYRA_TEST_ADB_SIZE=size, HALCYRA_TEST_ADB_FPS=str(fps),
                       HALCYRA_TEST_PROBE_JS=PROBE_HELPERS + probe)
        self.process = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, errors="replace")
        self._stderr = []
        threading.Thread(target=lambda: self._stderr.extend(self.process.stderr),
                         daemon=True).start()

    def stderr(self, tail=3000):
        return "".join(self._stderr)[-tail:]

    def probe_result(self, timeout_s):
        """What the probe returned, or None when the host printed no answer in time."""
        deadline = time.monotonic() + timeout_s
        for line in self.process.stdout:
            if line.startswith("[test] probe: "):
                return json.loads(line[len("[test] probe: "):])
            if time.monotonic() > deadline:
                break
        return None

    def stop(self):
        """Ends the host as a user would (SIGTERM); its exit code, or None if it had to be
        killed after 30 s."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return None
