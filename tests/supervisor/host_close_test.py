#!/usr/bin/env python3
"""The real host under Xvfb: closing the main window ends the backend tree and the host.

Usage: host_close_test.py <halcyra> <fixtures-dir>

A copy of the host runs from a fresh directory with a fixture backend (one that
starts a child, a grandchild and a setsid daemon) beside it as halcyra-backend.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except FileNotFoundError:
        return False


def main():
    host, fixtures = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="halcyra-host-close-")
    try:
        exe = os.path.join(work, "halcyra")
        shutil.copy(host, exe)
        shutil.copy(os.path.join(os.path.dirname(host), "halcyra-keeper"), work)
        shutil.copy(os.path.join(fixtures, "tree.sh"), os.path.join(work, "halcyra-backend"))
        env = dict(os.environ)
        env.pop("HALCYRA_UI_TOKEN", None)
        env.update({
            "NO_AT_BRIDGE": "1",
            "HALCYRA_TEST_CLOSE_AFTER_MS": "3000",
            "FIXTURE_PID_DIR": work,
            "HOME": work,
            "XDG_RUNTIME_DIR": work,
            "XDG_DATA_HOME": os.path.join(work, "data"),
            "XDG_CONFIG_HOME": os.path.join(work, "config"),
            "XDG_CACHE_HOME": os.path.join(work, "cache"),
        })
        started = time.monotonic()
        result = subprocess.run(["xvfb-run", "-a", "dbus-run-session", "--", exe], env=env,
                                cwd=work, capture_output=True, timeout=60)
        elapsed = time.monotonic() - started
        out, err = result.stdout, result.stderr
        print(f"host exited with {result.returncode} after {elapsed:.1f}s")

        def fail(message):
            print("FAIL:", message, file=sys.stderr)
            print("host stdout:", out.decode(errors="replace"), file=sys.stderr)
            print("host stderr:", err.decode(errors="replace")[-4000:], file=sys.stderr)
            sys.exit(1)

        names = ("backend", "child", "middle", "grandchild", "daemon")
        try:
            pids = {name: int(open(os.path.join(work, name)).read()) for name in names}
        except (OSError, ValueError):
            fail("the fixture backend did not record its tree")
        if b"[backend] ready\n" not in out:
            fail("the backend's output was not forwarded")
        if f"[sidecar] backend tree killed (pid {pids['backend']})\n".encode() not in out:
            fail("no tree-killed line for the backend")
        if out.count(b"[sidecar] backend started (pid ") != 1:
            fail("the backend was started more than once")
        if b"CRASHED" in err:
            fail("the stop was taken for a crash")
        if result.returncode != 0:
            fail(f"host exit status {result.returncode}")
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline and any(alive(p) for p in pids.values()):
            time.sleep(0.05)
        survivors = {n: p for n, p in pids.items() if alive(p)}
        if survivors:
            for pid in survivors.values():
                os.kill(pid, 9)
            fail(f"processes of the backend tree survived: {survivors}")
        print("PASS host_close")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
