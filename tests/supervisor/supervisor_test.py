#!/usr/bin/env python3
"""Supervisor tests against real processes.

Usage: supervisor_test.py <case> <driver> <fixtures-dir>

The driver (which links the real supervisor) is copied into a fresh directory
with a fixture script beside it as halcyra-backend, exactly where the host
looks for the backend.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

TOKEN = "0123456789abcdef" * 4
R = "\ufffd".encode()


class Driver:
    def __init__(self, driver, fixtures, fixture, env=None, keeper=True):
        self.dir = tempfile.mkdtemp(prefix="halcyra-supervisor-")
        exe = os.path.join(self.dir, "host")
        shutil.copy(driver, exe)
        if keeper:  # installed beside the host, as the backend is
            shutil.copy(os.path.join(os.path.dirname(driver), "halcyra-keeper"), self.dir)
        if fixture:
            shutil.copy(os.path.join(fixtures, fixture), os.path.join(self.dir, "halcyra-backend"))
        full_env = dict(os.environ)
        full_env.pop("HALCYRA_UI_TOKEN", None)
        full_env["FIXTURE_PID_DIR"] = self.dir
        full_env.update(env or {})
        self.proc = subprocess.Popen([exe, TOKEN], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env, cwd=self.dir)
        self.out = bytearray()
        self.err = bytearray()
        self.lock = threading.Condition()
        for stream, buf in ((self.proc.stdout, self.out), (self.proc.stderr, self.err)):
            threading.Thread(target=self._pump, args=(stream, buf), daemon=True).start()

    def _pump(self, stream, buf):
        while True:
            chunk = os.read(stream.fileno(), 65536)
            if not chunk:
                return
            with self.lock:
                buf.extend(chunk)
                self.lock.notify_all()

    def send(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()

    def wait_for(self, stream, needle, timeout=10.0, count=1):
        buf = self.out if stream == "out" else self.err
        deadline = time.monotonic() + timeout
        with self.lock:
            while bytes(buf).count(needle) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    fail(f"timed out waiting for {needle!r} on std{stream}")
                self.lock.wait(left)

    def command(self, command, timeout=10.0):
        before = bytes(self.out).count(f"[driver] ok {command}\n".encode())
        self.send(command)
        self.wait_for("out", f"[driver] ok {command}\n".encode(), timeout, before + 1)

    def pid(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return int(f.read().strip())

    def finish(self):
        """Ends the driver in order; its exit status (a leak report makes it non-zero)."""
        code = None
        if self.proc.poll() is None:
            self.send("exit")
            code = self.proc.wait(20)
        time.sleep(0.1)
        shutil.rmtree(self.dir, ignore_errors=True)
        return code


def fail(message):
    raise AssertionError(message)


def check(condition, message):
    if not condition:
        fail(message)


def alive(pid):
    """True while the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        return state not in ("Z", "X")
    except FileNotFoundError:
        return False


def wait_gone(pids, timeout=2.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and any(alive(p) for p in pids):
        time.sleep(0.02)
    return [p for p in pids if alive(p)]


def started_pids(data):
    pids = []
    for line in bytes(data).split(b"\n"):
        if line.startswith(b"[sidecar] backend started (pid "):
            pids.append(int(line[len(b"[sidecar] backend started (pid "):-1]))
    return pids


def case_forwarding(d):
    d.command("spawn")
    d.wait_for("err", b"[sidecar] backend terminated: Some(0)\n")
    # The unterminated last line is followed directly by the next host line.
    d.wait_for("out", b"[backend] tail-no-eol[sidecar] backend started (pid ")
    out, err = bytes(d.out), bytes(d.err)
    expected_out = (b"[backend] out-lf\n[backend] out-crlf\r\n[backend] bad " + R + R +
                    b" end\n[backend] tail-no-eol")
    check(expected_out in out, f"stdout forwarding wrong: {out!r}")
    check(b"[backend] err-lf\n[backend] err-crlf\r\n" in err, f"stderr forwarding wrong: {err!r}")
    check(b"out-lf" not in err and b"err-lf" not in out, "lines crossed streams")
    # Every line came before the termination line.
    check(err.index(b"[backend] err-crlf") < err.index(b"terminated"), "line after termination")


def case_restart(d, code):
    d.command("spawn")
    crash = f"[sidecar] backend terminated: Some({code})\n[sidecar] backend CRASHED - watchdog restarting in 2s\n"
    d.wait_for("err", crash.encode())
    crashed_at = time.monotonic()
    d.wait_for("out", b"[sidecar] backend started (pid ", count=2)
    delay = time.monotonic() - crashed_at
    # The crash line is seen late on a loaded machine, which shortens the measured wait; an
    # immediate restart would still be far below this.
    check(1.4 <= delay <= 5.0, f"restart came after {delay:.2f}s, not about 2s")
    d.wait_for("out", f"[backend] token={TOKEN}\n".encode(), count=2)
    pids = started_pids(d.out)
    check(len(set(pids[:2])) == 2, f"restart reused the pid: {pids}")
    check(f"[backend] pid={pids[0]}\n".encode() in bytes(d.out), "started line names another pid")
    d.send("env")
    d.wait_for("out", b"[driver] token in host env: no\n")
    d.command("stop")


def case_missing(d):
    d.command("spawn")
    line = b"[sidecar] failed to spawn backend sidecar: No such file or directory (os error 2)\n"
    d.wait_for("err", line)
    time.sleep(2.5)
    d.command("ping")
    check(bytes(d.err).count(b"[sidecar]") == 1, f"more than one line: {bytes(d.err)!r}")
    check(b"[sidecar]" not in bytes(d.out), f"unexpected stdout: {bytes(d.out)!r}")


def case_missing_keeper(d):
    d.command("spawn")
    d.wait_for("err", b"[sidecar] failed to spawn backend sidecar: cannot start the process keeper ")
    line = next(l for l in bytes(d.err).splitlines() if l.startswith(b"[sidecar]"))
    keeper = os.path.join(d.dir, "halcyra-keeper").encode()
    check(line.endswith(keeper + b": No such file or directory (os error 2)"), f"line: {line!r}")
    check(not os.path.exists(os.path.join(d.dir, "backend")), "a backend was started")


def tree_pids(d):
    return {name: d.pid(name) for name in ("backend", "child", "middle", "grandchild", "daemon")}


def session_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[3])


def case_stop_running(d):
    d.command("spawn")
    d.wait_for("out", b"[backend] ready\n")
    pids = tree_pids(d)
    check(session_of(pids["daemon"]) != session_of(pids["backend"]), "daemon kept the session")
    check(session_of(pids["backend"]) != session_of(d.proc.pid), "backend shares the host session")
    d.command("stop")
    backend = pids["backend"]
    check(started_pids(d.out) == [backend], "started line does not name the backend")
    d.wait_for("out", f"[sidecar] backend tree killed (pid {backend})\n".encode())
    d.wait_for("out", b"[sidecar] backend stopped by app shutdown - not restarting\n")
    out = bytes(d.out)
    check(out.index(b"tree killed") < out.index(b"stopped by app shutdown"), "order of lines")
    d.wait_for("err", b"[sidecar] backend terminated: None\n")
    survivors = wait_gone(pids.values())
    check(not survivors, f"survivors after stop: {survivors} of {pids}")
    d.command("stop")  # second stop: silent
    time.sleep(2.5)
    check(len(started_pids(d.out)) == 1, "a backend was started after the stop")
    check(bytes(d.out).count(b"[sidecar]") == 3 and b"CRASHED" not in bytes(d.err),
          f"unexpected lines: {bytes(d.out)!r} {bytes(d.err)!r}")


def case_stop_during_delay(d):
    d.command("spawn")
    d.wait_for("err", b"[sidecar] backend CRASHED - watchdog restarting in 2s\n")
    backend = started_pids(d.out)[0]
    d.command("stop")
    # The ended backend's id is no longer ours: the tree kill reports it.
    d.wait_for("err", f"[sidecar] taskkill for pid {backend} returned exit code: 3: ".encode())
    d.wait_for("out", b"[sidecar] app shut down during restart delay - not restarting\n",
               timeout=4)
    time.sleep(1)
    check(len(started_pids(d.out)) == 1, "a backend was started after the stop")


def case_stop_nothing(d):
    d.command("stop")
    d.command("stop")
    check(b"[sidecar]" not in bytes(d.out) + bytes(d.err), "a stop without backend logged")


def case_stop_before_store(d):
    # The stop lands after the watchdog's last check but before the new handle
    # is stored: the flag is set and the slot is empty when the spawn stores.
    d.command("flag")
    d.command("spawn")
    backend = started_pids(d.out)[0]
    d.wait_for("out", f"[sidecar] backend tree killed (pid {backend})\n".encode())
    d.wait_for("out", b"[sidecar] backend stopped by app shutdown - not restarting\n")
    check(not wait_gone([backend]), "the late backend survived")


def own_child(d):
    """A program the host starts itself (as when it opens a link)."""
    before = bytes(d.out).count(b"[driver] own child ")
    d.command("own-child")
    d.wait_for("out", b"[driver] own child ", count=before + 1)
    line = bytes(d.out).split(b"[driver] own child ")[before + 1].split(b"\n")[0]
    return int(line)


def case_host_killed(d, sig):
    d.command("spawn")
    d.wait_for("out", b"[backend] ready\n")
    pids = tree_pids(d)
    own = own_child(d)
    d.proc.send_signal(sig)
    d.proc.wait(5)
    try:
        survivors = wait_gone(pids.values())
        check(not survivors, f"outlived the host: {survivors} of {pids}")
        check(alive(own), "a program the host started itself was killed")
    finally:
        for pid in list(pids.values()) + [own]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def case_exit_in_order(d):
    d.command("spawn")
    d.wait_for("out", b"[backend] ready\n")
    pids = tree_pids(d)
    own = own_child(d)
    try:
        d.send("exit")
        check(d.proc.wait(10) == 0, "the driver did not end with status 0")
        # Everything of the tree is gone by the time the process has ended.
        check(not [p for p in pids.values() if alive(p)], "the tree outlived an orderly exit")
        check(alive(own), "a program the host started itself was killed")
        d.wait_for("out", b"[driver] ok exit\n")
        check(b"[sidecar] backend stopped by app shutdown - not restarting\n" in bytes(d.out),
              "the watchdog did not finish before the exit")
    finally:
        os.kill(own, signal.SIGKILL)


CASES = {
    "forwarding": ("forward.sh", {}, case_forwarding),
    "restart_exit3": ("exit_code.sh", {"FIXTURE_EXIT_CODE": "3"}, lambda d: case_restart(d, 3)),
    "restart_exit0": ("exit_code.sh", {"FIXTURE_EXIT_CODE": "0"}, lambda d: case_restart(d, 0)),
    "missing_backend": (None, {}, case_missing),
    "missing_keeper": ("tree.sh", {}, case_missing_keeper),
    "stop_running": ("tree.sh", {}, case_stop_running),
    "stop_during_delay": ("exit_code.sh", {"FIXTURE_EXIT_CODE": "1"}, case_stop_during_delay),
    "stop_nothing_started": (None, {}, case_stop_nothing),
    "stop_before_store": ("tree.sh", {}, case_stop_before_store),
    "host_sigkill": ("tree.sh", {}, lambda d: case_host_killed(d, signal.SIGKILL)),
    "host_sigsegv": ("tree.sh", {}, lambda d: case_host_killed(d, signal.SIGSEGV)),
    "exit_in_order": ("tree.sh", {}, case_exit_in_order),
}


def main():
    case, driver, fixtures = sys.argv[1], sys.argv[2], sys.argv[3]
    fixture, env, run = CASES[case]
    d = Driver(driver, fixtures, fixture, env, keeper=case != "missing_keeper")
    try:
        run(d)
        code = d.finish()
        check(code in (None, 0), f"the driver ended with status {code}")
    except AssertionError as error:
        print(f"FAIL {case}: {error}", file=sys.stderr)
        print("host stdout:", bytes(d.out), file=sys.stderr)
        print("host stderr:", bytes(d.err)[-4000:], file=sys.stderr)
        d.proc.kill()
        d.finish()
        sys.exit(1)
    print(f"PASS {case}")


if __name__ == "__main__":
    main()
