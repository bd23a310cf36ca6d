#!/usr/bin/python3
"""The real host under Xvfb, ended every way it can end, with a backend that has a tree.

Usage (under `xvfb-run -a dbus-run-session --`):
  host_lifecycle_test.py <scenario> <halcyra> <fixtures-dir>

Scenarios: sigkill, segv, abort (the host is killed, or crashes on its main thread
through the test build's SIGUSR2 hook, without running any code of its own:
nothing of the backend's tree may survive it, and nothing else may die with it),
sigterm and close (an orderly end: status 0, the exact log lines, every thread the
host started joined).

A copy of the host and its keeper runs from a fresh directory with tree.sh beside it as
halcyra-backend: a backend with a child, a grandchild and a daemon that left by
setsid and a double fork. The page opens a link through open_external_url; the
private XDG set-up makes a small script the default browser, and that script
must outlive the host whatever happens. The backend, like a desktop notification's
"Open", has the host open a received text file through its file-opening socket; the
viewer the host starts for it must outlive the host as well.
"""
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

TREE = ("backend", "child", "middle", "grandchild", "daemon")
LINK = "https://halcyra.test/opened-by-the-page"
OPEN_PROBE = f"""
await window.webkit.messageHandlers.halcyra.postMessage(
  {{cmd: "open_external_url", args: {{url: "{LINK}"}}}});
return "opened";
"""
BROWSER = """#!/bin/sh
# Stands in for the user's browser: records itself and stays open.
echo "$1" > "{dir}/browser-url"
echo $$ > "{dir}/browser.tmp" && mv "{dir}/browser.tmp" "{dir}/browser"
exec sleep 300
"""
VIEWER = """#!/bin/sh
# Stands in for the user's text viewer: records itself and stays open.
echo "$1" > "{dir}/viewer-file"
cat -- "$1" > "{dir}/viewer-content"
echo $$ > "{dir}/viewer.tmp" && mv "{dir}/viewer.tmp" "{dir}/viewer"
exec sleep 300
"""


def fail(message, host=None):
    print("FAIL:", message, flush=True)
    if host is not None:
        print("host stdout:", "".join(host.out)[-4000:], flush=True)
        print("host stderr:", "".join(host.err)[-6000:], flush=True)
    sys.exit(1)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (FileNotFoundError, ProcessLookupError):
        return False


def read_pid(path, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                return int(f.read().strip())
        except (OSError, ValueError):
            time.sleep(0.05)
    return None


class Host:
    def __init__(self, exe, env, cwd):
        self.out, self.err = [], []
        self.proc = subprocess.Popen(
            [exe], env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            errors="replace",
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
        self.threads = [threading.Thread(target=self._pump, args=(s, b), daemon=True)
                        for s, b in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for t in self.threads:
            t.start()

    def _pump(self, stream, lines):
        for line in stream:
            lines.append(line)

    def wait_line(self, prefix, timeout=90.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in list(self.out):
                if line.startswith(prefix):
                    return line
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        fail(f"no line starting {prefix!r}", self)


def private_desktop(work, scenario):
    """Private XDG directories in which the test browser handles https links."""
    env = dict(os.environ)
    env.pop("HALCYRA_UI_TOKEN", None)
    for name in ("data", "config", "cache", "run"):
        os.makedirs(os.path.join(work, name), mode=0o700, exist_ok=True)
    browser = os.path.join(work, "test-browser.sh")
    with open(browser, "w") as f:
        f.write(BROWSER.format(dir=work))
    os.chmod(browser, 0o755)
    apps = os.path.join(work, "data", "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, "halcyra-test-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test Browser\nNoDisplay=true\n"
                f"Exec={browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    viewer = os.path.join(work, "test-viewer.sh")
    with open(viewer, "w") as f:
        f.write(VIEWER.format(dir=work))
    os.chmod(viewer, 0o755)
    with open(os.path.join(apps, "halcyra-test-viewer.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test Viewer\nNoDisplay=true\n"
                f"Exec={viewer} %f\nMimeType=text/plain;\n")
    with open(os.path.join(work, "config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=halcyra-test-browser.desktop\n"
                "x-scheme-handler/http=halcyra-test-browser.desktop\n"
                "text/plain=halcyra-test-viewer.desktop\n")
    # What a killed host left behind: the next one clears it away.
    stale = os.path.join(work, "run", "halcyra-open-Stale1")
    os.makedirs(stale, mode=0o700)
    open(os.path.join(stale, "open"), "w").close()
    os.mkdir(os.path.join(stale, "file-Stale1"), mode=0o700)
    os.symlink("/proc/1/fd/3", os.path.join(stale, "file-Stale1", "a file.txt"))
    received = os.path.join(os.path.realpath(work), "received note.txt")
    with open(received, "w") as f:
        f.write("a file a phone sent\n")
    env.update({
        "HOME": work,
        "XDG_DATA_HOME": os.path.join(work, "data"),
        "XDG_CONFIG_HOME": os.path.join(work, "config"),
        "XDG_CACHE_HOME": os.path.join(work, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(work, "run"),
        "NO_AT_BRIDGE": "1",
        "BROWSER": browser,
        "FIXTURE_PID_DIR": work,
        "FIXTURE_OPEN_FILE": received,
        "HALCYRA_TEST_PROBE_JS": OPEN_PROBE,
        "HALCYRA_TEST_REPORT_THREADS": "1",
        "HALCYRA_TEST_CRASH": "segv" if scenario == "segv" else "abort",
    })
    env.pop("HALCYRA_TEST_CLOSE_AFTER_MS", None)
    return env


def run_scenario(scenario, exe, work, env):
    host = Host(exe, env, work)
    probe = host.wait_line("[test] probe: ")
    if json.loads(probe[len("[test] probe: "):]) != "opened":
        fail(f"open_external_url failed: {probe.strip()}", host)
    browser = read_pid(os.path.join(work, "browser"))
    if browser is None:
        fail("the test browser was not started for the link", host)
    with open(os.path.join(work, "browser-url")) as f:
        if f.read().strip() != LINK:
            fail("the browser got another URL", host)
    host.wait_line("[backend] ready")
    if os.path.exists(os.path.join(work, "run", "halcyra-open-Stale1")):
        fail("a stale file-opening socket was left in place", host)
    viewer = read_pid(os.path.join(work, "viewer"))
    with open(os.path.join(work, "open-answer")) as f:
        answer = f.read()
    if answer != "ok\n" or viewer is None:
        fail(f"the host did not open the backend's file: {answer!r}", host)
    # The viewer is given the host's private name for the file it checked, under the file's own
    # name (see file_opening_service.cpp).
    with open(os.path.join(work, "viewer-file")) as f, \
            open(os.path.join(work, "viewer-content")) as content:
        if (os.path.basename(f.read().strip()) != os.path.basename(env["FIXTURE_OPEN_FILE"])
                or content.read() != "a file a phone sent\n"):
            fail("the viewer got another file", host)
    tree = {name: read_pid(os.path.join(work, name)) for name in TREE}
    if None in tree.values() or not all(alive(p) for p in tree.values()):
        fail(f"the backend's tree is not all running: {tree}", host)
    try:
        if scenario in ("sigkill", "segv", "abort"):
            # A crash is a real one inside the host: WebKit's own SIGSEGV handler
            # lets a SIGSEGV sent from outside pass.
            host.proc.send_signal(signal.SIGKILL if scenario == "sigkill" else signal.SIGUSR2)
            host.proc.wait(30)
            ended = time.monotonic()
            while time.monotonic() < ended + 2 and any(alive(p) for p in tree.values()):
                time.sleep(0.02)
            survivors = {n: p for n, p in tree.items() if alive(p)}
            print(f"host ended with {host.proc.returncode}; tree gone after "
                  f"{(time.monotonic() - ended) * 1000:.0f} ms", flush=True)
            if survivors:
                fail(f"outlived the host by 2 s: {survivors}", host)
        else:
            host.proc.send_signal(signal.SIGTERM if scenario == "sigterm" else signal.SIGUSR1)
            code = host.proc.wait(60)
            for t in host.threads:
                t.join(10)
            survivors = {n: p for n, p in tree.items() if alive(p)}
            if survivors:
                fail(f"the tree outlived an orderly end: {survivors}", host)
            if code != 0:
                fail(f"exit status {code}", host)
            check_orderly_log(host, tree["backend"])
        if not alive(browser):
            fail("the browser opened through the host was killed", host)
        if not alive(viewer):
            fail("the file the host opened for the backend had its viewer killed", host)
    finally:
        for pid in list(tree.values()) + [browser, viewer]:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, TypeError):
                pass


def check_orderly_log(host, backend):
    out, err = "".join(host.out), "".join(host.err)
    own = lambda text: [l for l in text.splitlines(True) if l.startswith(("[sidecar]", "[auth]"))]
    expected_out = [f"[sidecar] backend started (pid {backend})\n",
                    f"[sidecar] backend tree killed (pid {backend})\n",
                    "[sidecar] backend stopped by app shutdown - not restarting\n"]
    expected_err = ["[auth] generated UI token (64 bytes)\n",
                    "[sidecar] backend terminated: None\n"]
    if own(out) != expected_out:
        fail(f"standard output lines: {own(out)}", host)
    if own(err) != expected_err:
        fail(f"standard error lines: {own(err)}", host)
    if "[backend] ready\n" not in out:
        fail("the backend's output was not forwarded", host)
    threads = [l for l in out.splitlines() if l.startswith("[test] threads at exit: ")]
    if len(threads) != 1:
        fail("no thread report at exit", host)
    count, _, listed = threads[0][len("[test] threads at exit: "):].partition(" ")
    names = listed.split(",") if listed else []
    print(f"threads left when main returns: {count}: {names}", flush=True)
    ours = [n for n in names if n.startswith("halcyra-")]
    if ours:
        fail(f"threads the host started are still running at exit: {ours}", host)


def processes_of(work):
    """Processes still running with this run's private home: the host's web engine helpers."""
    marker = f"HOME={work}".encode() + b"\0"
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker not in f.read():
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                found[int(entry)] = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            pass
    return found


def main():
    scenario, host_binary, fixtures = sys.argv[1], sys.argv[2], sys.argv[3]
    with tempfile.TemporaryDirectory(prefix="halcyra-lifecycle-") as work:
        exe = os.path.join(work, "halcyra")
        shutil.copy(host_binary, exe)
        shutil.copy(os.path.join(os.path.dirname(host_binary), "halcyra-keeper"), work)
        shutil.copy(os.path.join(fixtures, "tree.sh"), os.path.join(work, "halcyra-backend"))
        run_scenario(scenario, exe, work, private_desktop(work, scenario))
        # The web engine's helper processes are the host's children, not the backend's: they end
        # by themselves once the host's end closes their connection, but must end.
        started = time.monotonic()
        left = processes_of(work)
        while left and time.monotonic() < started + 15:
            time.sleep(0.1)
            left = processes_of(work)
        print(f"host's helpers gone after {(time.monotonic() - started) * 1000:.0f} ms", flush=True)
        if left:
            fail(f"processes of the host outlived it by 15 s: {left}")
    print("PASS", scenario, flush=True)


if __name__ == "__main__":
    main()
