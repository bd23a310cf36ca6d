#!/usr/bin/python3
"""Host benchmark, against a bare WebKitGTK window loading the same page files from
disk, in one virtual X server, medians of several alternating runs:
  - start of the process to the dashboard's first paint: the first frame after
    the page's script has rendered into #root (WebKitGTK gives no paint-timing
    entries), timed on the epoch clock the start is taken on;
  - RSS (and PSS) of the process tree once settled: the host, its keeper and the
    web view's processes, without the backend;
  - for the host only: window close (as the user closes it) to the host's exit,
    with the backend and everything it started gone.

  xvfb-run -a dbus-run-session -- /usr/bin/python3 bench/host/host_startup_bench.py <build-dir> [runs]
           [--live-bare]

The bare window has no host bridge, so by default its page cannot get the UI token and
shows its "backend unreachable" state, while the host's page runs live against its
backend (polls, the event socket, the pairing code). --live-bare gives the bare window a
minimal bridge that hands over the token of a backend the benchmark starts beside it
(not counted, like the host's), so both pages run live: the difference left is then
the host's own.

The build needs the host's test hooks (HALCYRA_TEST_HOOKS=ON) for the paint probe
and the close signal; use an optimised, unsanitised build for meaningful numbers.
"""
import json
import os
import secrets
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SETTLE_S = 2.0
BACKEND = "halcyra-backend"
KEEPER = "halcyra-keeper"
# Resolves, on the epoch clock, when the frame after the dashboard's first
# render has been produced.
PAINT_PROBE = """
const root = document.getElementById("root");
while (!root || root.childElementCount === 0) await new Promise((r) => setTimeout(r, 5));
await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
return Date.now();
"""


def process_table():
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        table[int(entry)] = int(stat[stat.rindex(")") + 2:].split()[1])
    return table


def descendants(root):
    children = {}
    for pid, ppid in process_table().items():
        children.setdefault(ppid, []).append(pid)
    found, stack = [], [root]
    while stack:
        pid = stack.pop()
        found.append(pid)
        stack.extend(children.get(pid, []))
    return found


def name_of(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def memory_kib(pid, field):
    path = f"/proc/{pid}/status" if field == "VmRSS" else f"/proc/{pid}/smaps_rollup"
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_memory(root):
    """RSS and PSS of the tree in KiB, the backend's tree left out: the backend's subtree and
    whatever it started that left it (a daemon that forked away, such as the adb server) and
    so hangs below the keeper, the subreaper of everything the backend starts."""
    skip = set()
    for pid in descendants(root):
        if name_of(pid) == BACKEND:
            skip.update(descendants(pid))
        elif name_of(pid) == KEEPER:
            skip.update(descendants(pid)[1:])
    pids = [p for p in descendants(root) if p not in skip]
    label = lambda p: f"{name_of(p)} {memory_kib(p, 'VmRSS') / 1024:.1f}/{memory_kib(p, 'Pss') / 1024:.1f}"
    return (sum(memory_kib(p, "VmRSS") for p in pids), sum(memory_kib(p, "Pss") for p in pids),
            [label(p) for p in pids], [label(p) for p in sorted(skip)])


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def one_run(cmd, probe_prefix, env, close):
    started = time.time()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    painted = None
    for line in proc.stdout:
        if line.startswith(probe_prefix):
            painted = json.loads(line[len(probe_prefix):])
            break
    if painted is None:
        proc.kill()
        raise RuntimeError(f"{cmd[0]} gave no first-paint time")
    time.sleep(SETTLE_S)
    rss, pss, names, left_out = tree_memory(proc.pid)
    backend_tree = [p for p in descendants(proc.pid) if name_of(p) in (BACKEND, KEEPER)]
    closed_in = None
    if close:
        sent = time.monotonic()
        proc.send_signal(signal.SIGUSR1)  # the test build's "close the window as a user would"
        proc.wait(30)
        # The host waits for its keeper, so its end means the tree is gone: verify.
        left = [p for p in backend_tree if alive(p)]
        closed_in = time.monotonic() - sent
        if left:
            raise RuntimeError(f"the backend's tree outlived the host: {left}")
    else:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return painted / 1000.0 - started, rss, pss, closed_in, names, left_out


def start_backend(build, tmp, name):
    """A backend for the live bare window, on the port the page talks to; its token."""
    token = secrets.token_hex(32)
    env = dict(os.environ)
    env.update({"HALCYRA_UI_TOKEN": token, "HALCYRA_EXTRA_ORIGINS": "bench://localhost",
                "XDG_DATA_HOME": os.path.join(tmp, f"backend-data-{name}"),
                "XDG_CONFIG_HOME": os.path.join(tmp, f"backend-config-{name}")})
    proc = subprocess.Popen([os.path.join(build, "bin", BACKEND)], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, token


def stop_backend(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    # The page's screen card makes the backend run adb, whose server forks away from it.
    if shutil.which("adb"):
        subprocess.run(["adb", "kill-server"], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=10, check=False)


def main():
    args = [a for a in sys.argv[1:] if a != "--live-bare"]
    live_bare = len(args) != len(sys.argv) - 1
    build = os.path.abspath(args[0])
    runs = int(args[1]) if len(args) > 1 else 5
    host = os.path.join(build, "bin", "halcyra")
    bare = os.path.join(build, "bin", "halcyra_bench_bare_window")
    dist = os.path.join(build, "ui-dist")
    results = {"host": [], "bare": []}
    with tempfile.TemporaryDirectory(ignore_cleanup_errors=True) as tmp:
        for i in range(runs + 1):  # the first round warms caches and is dropped
            for name in ("host", "bare"):
                env = dict(os.environ)
                runtime = os.path.join(tmp, f"run-{name}-{i}")
                os.mkdir(runtime, 0o700)
                env.update({"XDG_RUNTIME_DIR": runtime, "NO_AT_BRIDGE": "1",
                            "XDG_DATA_HOME": os.path.join(tmp, f"data-{name}-{i}"),
                            "XDG_CACHE_HOME": os.path.join(tmp, "cache"),
                            "HALCYRA_TEST_PROBE_JS": PAINT_PROBE})
                if name == "host":
                    sample = one_run([host], "[test] probe: ", env, close=True)
                elif live_bare:
                    backend, env["HALCYRA_BENCH_UI_TOKEN"] = start_backend(build, tmp, i)
                    try:
                        sample = one_run([bare, dist], "[bench] probe: ", env, close=False)
                    finally:
                        stop_backend(backend)
                else:
                    sample = one_run([bare, dist], "[bench] probe: ", env, close=False)
                if i > 0:
                    results[name].append(sample)
                if i == 1:
                    print(f"{name} tree (RSS/PSS MiB): {', '.join(sample[4])}")
                    if sample[5]:
                        print(f"{name} left out as the backend's (RSS/PSS MiB): "
                              f"{', '.join(sample[5])}")
    med = {k: [statistics.median(s[j] for s in v) for j in range(3)] for k, v in results.items()}
    if live_bare:
        print("bare window: live page against a backend of its own (--live-bare)")
    for name in ("host", "bare"):
        t, rss, pss = med[name]
        print(f"{name:5s} start->first paint median {t * 1000:6.0f} ms   RSS median {rss / 1024:6.1f} MiB"
              f"   PSS median {pss / 1024:6.1f} MiB   ({len(results[name])} runs)")
    closes = [s[3] for s in results["host"]]
    print(f"ratio host/bare: time {med['host'][0] / med['bare'][0]:.3f}x, "
          f"RSS {med['host'][1] / med['bare'][1]:.3f}x, PSS {med['host'][2] / med['bare'][2]:.3f}x")
    print(f"host window close -> exit with the backend's tree gone: median "
          f"{statistics.median(closes) * 1000:.0f} ms, max {max(closes) * 1000:.0f} ms")


if __name__ == "__main__":
    main()
