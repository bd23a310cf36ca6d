#!/usr/bin/python3
"""Drives the real host under Xvfb: python3 host_window_test.py <scenario> <halcyra> [<shot-dir>]

Scenarios: page (token bridge, policy, screenshot), second-copy (hand-over), bad-input.
Run under `xvfb-run -a dbus-run-session`; the host is ended with SIGTERM, which
closes its window the way the user's close does.
"""
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

# Nothing is written into the source tree (no bytecode cache beside the helper).
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "harness"))
# The host's backend finds the adb stand-in as `adb` (the screen card lists adb phones while
# idle): Debian's adb would start its server, which outlives the test.
from host_probe import host_env  # noqa: E402

TOKEN_LINE = "[auth] generated UI token (64 bytes)"

PAGE_PROBE = r"""
const post = (m) => window.webkit.messageHandlers.halcyra.postMessage(m);
const token = await post({cmd: "get_ui_token"});
const again = await post({cmd: "get_ui_token", args: {}});
const violations = [];
document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
window.__inlineRan = false;
const script = document.createElement("script");
script.textContent = "window.__inlineRan = true";
document.body.appendChild(script);
const box = document.createElement("div");
box.setAttribute("style", "width: 123px; color: rgb(1, 2, 3)");
document.body.appendChild(box);
let evalRan = false;
try { evalRan = eval("true"); } catch (e) { evalRan = false; }
let foreign = "open";
try { await fetch("http://127.0.0.1:9/"); } catch (e) { foreign = "refused"; }
await new Promise((r) => setTimeout(r, 100));
// Without a user gesture a blocked play() rejects with NotAllowedError at once;
// allowed, it fails later only because the source is not media.
const video = document.createElement("video");
video.src = "/index.html";
document.body.appendChild(video);
const playback = await Promise.race([
  video.play().then(() => "playing", (e) => e.name),
  new Promise((r) => setTimeout(() => r("pending"), 3000)),
]);
return {
  playback,
  token_shape: /^[0-9a-f]{64}$/.test(token), token_stable: token === again,
  inline_script_ran: window.__inlineRan, eval_ran: evalRan,
  inline_width: getComputedStyle(box).width, inline_color: getComputedStyle(box).color,
  rendered: document.getElementById("root").childElementCount > 0,
  origin: location.origin, title: document.title, foreign, violations,
};
"""

BAD_INPUT_PROBE = r"""
const post = (m) => window.webkit.messageHandlers.halcyra.postMessage(m);
const cases = [
  "get_ui_token", 42, null, [], {}, {cmd: 7}, {cmd: ""}, {cmd: "no_such_command"},
  {cmd: "get_ui_token", args: "x"}, {cmd: "show_ask_dialog"},
  {cmd: "open_external_url"}, {cmd: "open_external_url", args: {url: 5}},
  {cmd: "open_external_url", args: {url: "javascript:alert(1)"}},
  {cmd: "open_external_url", args: {url: "file:///etc/passwd"}},
  {cmd: "show_open_dialog", args: {options: "x"}},
  {cmd: "show_open_dialog", args: {options: {multiple: true, directory: false}}},
];
const errors = [];
for (const c of cases) {
  try { await post(c); errors.push(null); } catch (e) { errors.push(String(e.message)); }
}
const token = await post({cmd: "get_ui_token"});
return {errors, alive: /^[0-9a-f]{64}$/.test(token)};
"""

READY_PROBE = "return document.readyState;"


class Host:
    def __init__(self, binary, env, probe=None):
        env = dict(env)
        if probe is not None:
            env["HALCYRA_TEST_PROBE_JS"] = probe
        self.proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, errors="replace")
        self.stdout, self.stderr = [], []
        self.probe = None
        self.probe_seen = threading.Event()
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.stdout), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr), daemon=True).start()

    def _pump(self, stream, lines):
        for line in stream:
            lines.append(line)
            if line.startswith("[test] probe: "):
                self.probe = json.loads(line[len("[test] probe: "):])
                self.probe_seen.set()

    def wait_probe(self, timeout=90):
        if not self.probe_seen.wait(timeout):
            fail(f"no probe answer within {timeout}s; stderr: {''.join(self.stderr)[-2000:]}")
        return self.probe

    def stop(self, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("host did not end after SIGTERM")


def x11(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, errors="replace",
                          timeout=30).stdout


def visible_windows():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Halcyra$"],
                           capture_output=True, text=True, timeout=30).stdout.split()
    return found


def fail(message):
    print("FAIL:", message, flush=True)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def scenario_page(binary, env, shot_dir):
    host = Host(binary, env, PAGE_PROBE)
    probe = host.wait_probe()
    print("probe:", probe, flush=True)
    check(probe.get("token_shape") is True, "get_ui_token did not answer a 64-hex token")
    check(probe.get("token_stable") is True, "get_ui_token answered different texts")
    check(probe.get("inline_script_ran") is False, "an inline script ran")
    check(probe.get("eval_ran") is False, "eval ran")
    check(probe.get("inline_width") == "123px" and probe.get("inline_color") == "rgb(1, 2, 3)",
          "an inline style did not apply")
    check(probe.get("playback") != "NotAllowedError", "media playback needs a user gesture")
    check(probe.get("rendered") is True, "the page's module script did not render into #root")
    check(probe.get("origin") == "halcyra://localhost", "unexpected page origin")
    check(probe.get("title") == "Halcyra", "unexpected document title")
    check(probe.get("foreign") == "refused" and "connect-src" in probe.get("violations", []),
          "a connection outside connect-src was not refused by the policy")

    # The web process paints asynchronously: give the first frame a moment.
    shot = os.path.join(shot_dir, "host-window.png")
    deadline = time.monotonic() + 30
    while True:
        subprocess.run(["import", "-window", "root", shot], check=True, timeout=30)
        colours = int(subprocess.run(["convert", shot, "-format", "%k", "info:"], check=True,
                                     capture_output=True, text=True, timeout=30).stdout.strip())
        if colours > 16 or time.monotonic() > deadline:
            break
        time.sleep(1)
    print("screenshot:", shot, "colours:", colours, flush=True)
    check(colours > 16, "the screenshot shows no window content")
    windows = visible_windows()
    check(len(windows) == 1, f"expected one visible window, found {windows}")
    hints = x11("xprop", "-id", windows[0], "WM_NORMAL_HINTS", "_NET_WM_ICON")
    check("minimum size: 700 by 560" in hints, f"minimum size not advertised: {hints[:300]}")
    check("Icon (32 x 32)" in hints, "the window has no 32x32 icon")
    geometry = x11("xwininfo", "-id", windows[0])
    check(re.search(r"Width: 900\b", geometry) and re.search(r"Height: 700\b", geometry),
          f"window is not 900x700: {geometry}")
    check(host.proc.poll() is None,
          f"host ended early ({host.proc.poll()}): {''.join(host.stderr)[-3000:]}")
    code = host.stop()
    check(code == 0, f"host exited with {code}: {''.join(host.stderr)[-3000:]}")
    errors = "".join(host.stderr)
    check(errors.count(TOKEN_LINE + "\n") == 1, "the token log line is missing or repeated")


def scenario_second_copy(binary, env, _shot_dir):
    first = Host(binary, env, READY_PROBE)
    first.wait_probe()
    # Hide the running copy's window; the hand-over must bring it back.
    windows = visible_windows()
    check(len(windows) == 1, f"expected one visible window, found {windows}")
    subprocess.run(["xdotool", "windowunmap", "--sync", windows[0]], check=True, timeout=30)
    check(visible_windows() == [], "the window could not be hidden")
    started = time.monotonic()
    second = subprocess.run([binary, "--from-second"], env=env, capture_output=True, text=True,
                            timeout=60)
    took = time.monotonic() - started
    print(f"second copy ended with {second.returncode} after {took:.2f}s", flush=True)
    check(second.returncode == 0, f"second copy exited with {second.returncode}: {second.stderr}")
    check(second.stderr == TOKEN_LINE + "\n", f"second copy wrote more than the token line: "
          f"{second.stderr!r}")
    check(second.stdout == "", f"second copy wrote to stdout: {second.stdout!r}")
    check(took < 20, "second copy took too long")
    deadline = time.monotonic() + 15
    while visible_windows() == [] and time.monotonic() < deadline:
        time.sleep(0.2)
    check(visible_windows() != [], "the running copy did not show its window again")
    time.sleep(1)
    check(first.proc.poll() is None, "the first copy ended")
    code = first.stop()
    check(code == 0, f"first copy exited with {code}: {''.join(first.stderr)[-3000:]}")


def scenario_bad_input(binary, env, _shot_dir):
    host = Host(binary, env, BAD_INPUT_PROBE)
    probe = host.wait_probe()
    print("probe:", probe, flush=True)
    errors = probe.get("errors", [])
    check(len(errors) == 16 and all(isinstance(e, str) and e for e in errors),
          f"some bad input did not get an error: {errors}")
    check(errors[7] == "not found", f"unknown command: {errors[7]}")
    check(errors[9] == "not permitted", f"ungranted command: {errors[9]}")
    check(all(e == "not permitted" for e in errors[10:14]), f"refused URLs: {errors[10:14]}")
    check(probe.get("alive") is True, "get_ui_token failed after bad input")
    time.sleep(1)
    check(host.proc.poll() is None, "host ended after bad input")
    code = host.stop()
    check(code == 0, f"host exited with {code}: {''.join(host.stderr)[-3000:]}")


def main():
    scenario, binary = sys.argv[1], os.path.abspath(sys.argv[2])
    # Web processes may still write their caches while the directory goes away.
    with tempfile.TemporaryDirectory(prefix="halcyra-host-test-", ignore_cleanup_errors=True) as tmp:
        env = host_env(tmp)
        shot_dir = sys.argv[3] if len(sys.argv) > 3 else tmp
        os.makedirs(shot_dir, exist_ok=True)
        {"page": scenario_page, "second-copy": scenario_second_copy,
         "bad-input": scenario_bad_input}[scenario](binary, env, shot_dir)
    print("PASS", scenario, flush=True)


if __name__ == "__main__":
    main()
