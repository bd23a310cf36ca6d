#!/usr/bin/python3
"""Host start-up benchmark: time from start to the page's load event and the RSS of
the host plus its web processes, against a bare WebKitGTK window loading the same
page files from disk. Medians of several alternating runs in one virtual X server.

  xvfb-run -a dbus-run-session -- /usr/bin/python3 bench/host/host_startup_bench.py <build-dir> [runs]

The build needs the host's test hooks (HALCYRA_TEST_HOOKS=ON) for the load probe;
use an optimised, unsanitised build for meaningful numbers.
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SETTLE_S = 2.0


def tree_rss_kib(root_pid, skip_names=("halcyra-backend",)):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    total, stack = 0, [root_pid]
    while stack:
        pid = stack.pop()
        stack.extend(children.get(pid, []))
        try:
            with open(f"/proc/{pid}/status") as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        if status.get("Name", "").strip() in skip_names:
            continue
        total += int(status.get("VmRSS", "0 kB").split()[0])
    return total


def one_run(cmd, ready_prefix, env):
    started = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    elapsed = None
    for line in proc.stdout:
        if line.startswith(ready_prefix):
            elapsed = time.monotonic() - started
            break
    if elapsed is None:
        raise RuntimeError(f"{cmd[0]} ended before its load event")
    time.sleep(SETTLE_S)
    rss = tree_rss_kib(proc.pid)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    return elapsed, rss


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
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
                            "HALCYRA_TEST_PROBE_JS": "return 1;"})
                if name == "host":
                    sample = one_run([host], "[test] probe:", env)
                else:
                    sample = one_run([bare, dist], "[bench] loaded", env)
                if i > 0:
                    results[name].append(sample)
    med = {k: (statistics.median(t for t, _ in v), statistics.median(r for _, r in v))
           for k, v in results.items()}
    for name in ("host", "bare"):
        t, r = med[name]
        print(f"{name:5s} start->load median {t * 1000:7.0f} ms   RSS median {r / 1024:7.1f} MiB"
              f"   ({len(results[name])} runs)")
    print(f"ratio host/bare: time {med['host'][0] / med['bare'][0]:.2f}x, "
          f"memory {med['host'][1] / med['bare'][1]:.2f}x")


if __name__ == "__main__":
    main()
