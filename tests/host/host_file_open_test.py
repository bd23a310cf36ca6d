#!/usr/bin/python3
"""The real host's file-opening socket under abuse, under Xvfb.

Usage (under `xvfb-run -a dbus-run-session --`):
  host_file_open_test.py <scenario> <halcyra>

A copy of the host and its keeper runs from a fresh directory beside a stand-in backend that
only hands the test what a real backend gets (the run's token and the socket's path). In the
private XDG set-up a small script is the default text viewer: it records what it read.

Scenarios:
  idle  hundreds of connections that never send: the host keeps only a few open, closes those
        after a while, and its open-file count stays bounded; a real request still works after.
  swap  a link, a path through a linked directory, and a name that flips between a regular
        file and a link to another file while requests are sent: the viewer never reads the
        link's target.
  present  the window, taken off the screen behind the host's back, comes back when the backend
        asks with the run's token (a phone rings this PC to find it); without it, the answer
        is a refusal.
"""
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
from host_lifecycle_test import Host, fail  # noqa: E402

BACKEND = """#!/bin/sh
# Stands in for the backend: hands over what it was given, then idles until it is ended.
printf '%s\\n%s\\n' "$HALCYRA_UI_TOKEN" "$HALCYRA_FILE_OPENER" > "$FIXTURE_DIR/opener.tmp"
mv "$FIXTURE_DIR/opener.tmp" "$FIXTURE_DIR/opener"
echo ready
exec sleep 300
"""
VIEWER = """#!/bin/sh
# Stands in for the user's text viewer: records what it read, then ends.
seen=$(cat -- "$1" 2>/dev/null || echo MISSING)
echo "$seen" > "{dir}/seen/$$.tmp" && mv "{dir}/seen/$$.tmp" "{dir}/seen/$$"
"""
SECRET = "SECRET"
# Must match kMaxFileOpenConnections in src/core/file_open_request.h.
CAP = 8


def wait_for(what, condition, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.05)
    fail(f"timed out waiting for {what}")


def private_desktop(work):
    env = dict(os.environ)
    env.pop("HALCYRA_UI_TOKEN", None)
    env.pop("HALCYRA_TEST_CLOSE_AFTER_MS", None)
    for name in ("data/applications", "config", "cache", "run", "seen", "files"):
        os.makedirs(os.path.join(work, name), mode=0o700, exist_ok=True)
    viewer = os.path.join(work, "test-viewer.sh")
    with open(viewer, "w") as f:
        f.write(VIEWER.format(dir=work))
    os.chmod(viewer, 0o755)
    with open(os.path.join(work, "data", "applications", "halcyra-test-viewer.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Test Viewer\nNoDisplay=true\n"
                f"Exec={viewer} %f\nMimeType=text/plain;\n")
    with open(os.path.join(work, "config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\ntext/plain=halcyra-test-viewer.desktop\n")
    env.update({
        "HOME": work,
        "XDG_DATA_HOME": os.path.join(work, "data"),
        "XDG_CONFIG_HOME": os.path.join(work, "config"),
        "XDG_CACHE_HOME": os.path.join(work, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(work, "run"),
        "NO_AT_BRIDGE": "1",
        "FIXTURE_DIR": work,
    })
    return env


class Opener:
    """The host's socket as the backend sees it."""

    def __init__(self, work):
        path = os.path.join(work, "opener")
        wait_for("the stand-in backend", lambda: os.path.exists(path))
        with open(path) as f:
            self.token, self.address = f.read().splitlines()

    def connect(self):
        s = socket.socket(socket.AF_UNIX)
        # Blocking: a Unix socket's connect with a timeout fails at once while the backlog is full.
        s.connect(self.address)
        s.settimeout(60)
        return s

    def request(self, path):
        with self.connect() as s:
            s.sendall((self.token + "\n" + path).encode())
            s.shutdown(socket.SHUT_WR)
            answer = b""
            while chunk := s.recv(512):
                answer += chunk
        return answer.decode()


def seen(work):
    found = []
    for name in os.listdir(os.path.join(work, "seen")):
        if not name.endswith(".tmp"):
            with open(os.path.join(work, "seen", name)) as f:
                found.append(f.read().strip())
    return found


def open_and_see(opener, work, path):
    """Asks the host to open `path`; the answer, and what the viewer read if one was started."""
    before = len(seen(work))
    answer = opener.request(path)
    if answer != "ok\n":
        return answer, None
    return answer, wait_for(f"the viewer of {path}", lambda: seen(work)[before:] or None)[0]


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def scenario_idle(host, opener, work):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    count = min(600, hard - 100)
    baseline = open_files(host.proc.pid)
    idle = [opener.connect() for _ in range(count)]
    answers = {s: b"" for s in idle}
    still_open = set(idle)

    def drain():
        ready, _, _ = select.select(list(still_open), [], [], 0.2)
        for s in ready:
            chunk = s.recv(512)
            answers[s] += chunk
            if not chunk:
                still_open.discard(s)
        return len(still_open) <= CAP

    deadline = time.monotonic() + 60
    while not drain() and time.monotonic() < deadline:
        pass
    held = open_files(host.proc.pid)
    print(f"{count} idle connections: the host holds {held} open files ({baseline} before), "
          f"{len(still_open)} connections still open", flush=True)
    if len(still_open) > CAP or held > baseline + CAP + 32:
        fail(f"idle connections are not capped: {len(still_open)} open, host holds {held} files",
             host)
    # The ones it kept are closed once they have been idle long enough.
    wait_for("idle connections to time out", lambda: drain() and not still_open)
    kinds = {}
    for text in answers.values():
        kinds[text.decode()] = kinds.get(text.decode(), 0) + 1
    print("answers:", kinds, flush=True)
    expected = {"error: busy\n", "error: the request did not arrive in time\n"}
    if set(kinds) - expected:
        fail(f"unexpected answers: {kinds}", host)
    for s in idle:
        s.close()
    plain = os.path.join(work, "files", "plain.txt")
    with open(plain, "w") as f:
        f.write("plain\n")
    answer, read = open_and_see(opener, work, plain)
    if answer != "ok\n" or read != "plain":
        fail(f"a real request failed after the idle ones: {answer!r}, viewer read {read!r}", host)
    wait_for("the host to let its files go", lambda: open_files(host.proc.pid) <= baseline + 32)


def scenario_swap(host, opener, work):
    files = os.path.join(work, "files")
    secret = os.path.join(files, "secret.txt")
    with open(secret, "w") as f:
        f.write(SECRET + "\n")
    os.symlink(secret, os.path.join(files, "link.txt"))
    os.symlink(files, os.path.join(work, "linked-files"))
    for path in (os.path.join(files, "link.txt"), os.path.join(work, "linked-files", "secret.txt")):
        answer, read = open_and_see(opener, work, path)
        print(f"{path}: {answer.strip()}", flush=True)
        if answer == "ok\n" or not answer.startswith("error: "):
            fail(f"a link was opened: {path}: {answer!r}, viewer read {read!r}", host)

    swapped = os.path.join(files, "swap.txt")
    with open(swapped, "w") as f:
        f.write("regular\n")
    stop = threading.Event()

    def flip():
        # Each swap is one rename, so the name always exists: a link for a moment, then a file
        # for about as long (the pause evens them out; it times nothing).
        while not stop.is_set():
            os.symlink(secret, swapped + ".link")
            with open(swapped + ".file", "w") as f:
                f.write("regular\n")
            os.rename(swapped + ".link", swapped)
            time.sleep(0.001)
            os.rename(swapped + ".file", swapped)
            time.sleep(0.001)

    flipper = threading.Thread(target=flip, daemon=True)
    flipper.start()
    launched, reads = 0, {}
    try:
        for _ in range(200):
            answer, read = open_and_see(opener, work, swapped)
            if read is not None:
                launched += 1
                reads[read] = reads.get(read, 0) + 1
            elif not answer.startswith("error: "):
                fail(f"unexpected answer {answer!r}", host)
    finally:
        stop.set()
        flipper.join()
    print(f"200 requests while the name flipped: {launched} launched, the viewer read {reads}",
          flush=True)
    if reads.get(SECRET):
        fail(f"{reads[SECRET]} launches went through the link to another file", host)
    if launched == 0 or set(reads) != {"regular"}:
        fail(f"the regular file was not opened as it should be: {reads}", host)


def map_state(window):
    info = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True).stdout
    found = re.search(r"Map State: (\w+)", info)
    return found.group(1) if found else None


def scenario_present(host, opener, work):
    def shown_window():
        ids = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(host.proc.pid)],
                             capture_output=True, text=True).stdout.split()
        return ids[0] if ids else None

    window = wait_for("the host's window", shown_window)
    subprocess.run(["xdotool", "windowunmap", "--sync", window], check=True)
    if map_state(window) != "IsUnMapped":
        fail(f"the window did not leave the screen: {map_state(window)}", host)
    with opener.connect() as s:
        s.sendall(("0" * len(opener.token) + "\npresent").encode())
        s.shutdown(socket.SHUT_WR)
        refused = s.recv(512).decode()
    if refused != "error: not permitted\n":
        fail(f"a request without the token was answered {refused!r}", host)
    answer = opener.request("present")
    if answer != "ok\n":
        fail(f"present was answered {answer!r}", host)
    wait_for("the window back on the screen", lambda: map_state(window) == "IsViewable")


def main():
    scenario, binary = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="halcyra-file-open-", ignore_cleanup_errors=True) as w:
        work = os.path.realpath(w)
        exe = os.path.join(work, "halcyra")
        shutil.copy(binary, exe)
        shutil.copy(os.path.join(os.path.dirname(binary), "halcyra-keeper"), work)
        backend = os.path.join(work, "halcyra-backend")
        with open(backend, "w") as f:
            f.write(BACKEND)
        os.chmod(backend, 0o755)
        host = Host(exe, private_desktop(work), work)
        try:
            host.wait_line("[backend] ready")
            {"idle": scenario_idle, "swap": scenario_swap, "present": scenario_present}[scenario](host, Opener(work), work)
            host.proc.send_signal(signal.SIGTERM)
            code = host.proc.wait(60)
            if code != 0:
                fail(f"host exited with {code}", host)
        finally:
            if host.proc.poll() is None:
                host.proc.kill()
                host.proc.wait()
    print("PASS", scenario, flush=True)


if __name__ == "__main__":
    main()
