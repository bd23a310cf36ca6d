#!/usr/bin/env python3
"""Latency, throughput, idle CPU and memory of halcyra-backend, against nginx
serving a static JSON file on loopback in the same run.

Loads: the page's own polling (about 20 requests/s across all cards) and 100x
that. wrk has no rate option, so each connection waits a fixed delay between
requests (wrk's delay() hook); the latency wrk reports excludes that wait.

The backend starts with one paired phone in its store, so /pairing/devices
answers the same one-device list as nginx's file.

On a shared machine the tail latency follows the machine's other load, so the
runs of the three targets are interleaved (each load drift hits all three), and
each run also reports the CPU time the server spent per request, which other
load does not change.

Usage: backend_bench.py --backend build/rel/bin/halcyra-backend [--runs 3]
"""
import argparse
import json
import os
import re
import secrets
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

TOKEN = secrets.token_hex(32)
PAGE_RATE = 20  # requests per second, all cards together
LOADS = [("page", PAGE_RATE), ("100x", PAGE_RATE * 100)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def proc_stat(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            status[k] = v.strip()
    switches = int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"])
    rss_kib = int(status["VmRSS"].split()[0])
    return ticks, switches, rss_kib


def cpu_ticks(pid):
    # nginx serves from its worker, a child of the process we started.
    ticks = proc_stat(pid)[0]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            ticks += sum(proc_stat(int(c))[0] for c in f.read().split())
    except OSError:
        pass
    return ticks


def idle_sample(pid, seconds):
    t0, s0, _ = proc_stat(pid)
    time.sleep(seconds)
    t1, s1, rss = proc_stat(pid)
    hz = os.sysconf("SC_CLK_TCK")
    return {"cpu_s": (t1 - t0) / hz, "wakeups": s1 - s0, "rss_mib": rss / 1024}


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value


def wrk(url, rate, seconds, headers, workdir):
    connections = max(2, rate // 100)
    delay_ms = connections * 1000 / rate
    script = os.path.join(workdir, f"delay_{rate}.lua")
    with open(script, "w") as f:
        f.write(f"function delay() return {delay_ms:.3f} end\n")
    cmd = ["wrk", "-t", "1", "-c", str(connections), "-d", f"{seconds}s", "--latency", "-s", script]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    lat = dict(re.findall(r"^\s+(50|99)%\s+(\S+)$", out, re.M))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        sys.exit(f"{url} answered non-2xx: {out}")
    return {"p50_ms": to_ms(lat["50"]), "p99_ms": to_ms(lat["99"]), "rps": rps,
            "non2xx": int(errors.group(1)) if errors else 0}


def start_nginx(workdir, port):
    root = os.path.join(workdir, "www")
    os.makedirs(root)
    with open(os.path.join(root, "devices.json"), "w") as f:
        json.dump([{"id": "p1", "device_name": "Pixel", "connected": True,
                    "battery_level": 80}], f)
    conf = os.path.join(workdir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
worker_processes 1;
pid {workdir}/nginx.pid;
error_log {workdir}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {workdir}/tmp; proxy_temp_path {workdir}/tmp;
  fastcgi_temp_path {workdir}/tmp; uwsgi_temp_path {workdir}/tmp; scgi_temp_path {workdir}/tmp;
  default_type application/json;
  server {{ listen 127.0.0.1:{port}; root {root}; }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", workdir],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port)
    return proc


def seed_paired_phone(workdir):
    # As the first version stored a pairing; the backend brings older tables up to date itself.
    data = os.path.join(workdir, "data", "halcyra")
    os.makedirs(data, mode=0o700)
    db = sqlite3.connect(os.path.join(data, "halcyra.db"))
    db.executescript("""
        CREATE TABLE paired_devices (id TEXT PRIMARY KEY, device_name TEXT NOT NULL,
          certificate TEXT NOT NULL DEFAULT '', paired_at INTEGER NOT NULL);
        INSERT INTO paired_devices VALUES ('p1', 'Pixel', '', 1797334864);
    """)
    db.commit()
    db.close()


def start_backend(binary, workdir, port):
    seed_paired_phone(workdir)
    env = dict(os.environ, HALCYRA_UI_TOKEN=TOKEN, HALCYRA_BACKEND_PORT=str(port),
               XDG_DATA_HOME=os.path.join(workdir, "data"),
               XDG_CONFIG_HOME=os.path.join(workdir, "config"),
               HALCYRA_NO_BROADCAST="1", HALCYRA_LINK_PORT=str(free_port()),
               HALCYRA_DISCOVERY_PORT=str(free_port()))
    proc = subprocess.Popen([binary], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    for line in proc.stdout:
        if "halcyra-backend listening" in line:
            break
    # Keep draining so the service never blocks on a full pipe.
    subprocess.Popen(["cat"], stdin=proc.stdout, stdout=subprocess.DEVNULL)
    return proc


def median_of(runs):
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--backend", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--seconds", type=int, default=10)
    args = ap.parse_args()
    if not shutil.which("wrk") or not shutil.which("nginx"):
        sys.exit("needs wrk and nginx")

    workdir = tempfile.mkdtemp(prefix="halcyra-bench-")
    # nginx workers started by root drop to an unprivileged user that must read the file.
    os.chmod(workdir, 0o755)
    bport, nport = free_port(), free_port()
    os.makedirs(os.path.join(workdir, "tmp"))
    backend = start_backend(args.backend, workdir, bport)
    nginx = start_nginx(workdir, nport)
    auth = [f"Authorization: Bearer {TOKEN}"]
    results = {}
    try:
        time.sleep(1)
        results["idle_backend"] = idle_sample(backend.pid, 10)
        results["idle_nginx"] = idle_sample(nginx.pid, 10)
        targets = [
            ("backend /pairing/devices", f"http://127.0.0.1:{bport}/pairing/devices", auth,
             backend.pid),
            ("backend /media/state", f"http://127.0.0.1:{bport}/media/state", auth, backend.pid),
            ("nginx static json", f"http://127.0.0.1:{nport}/devices.json", [], nginx.pid),
        ]
        hz = os.sysconf("SC_CLK_TCK")
        for load, rate in LOADS:
            runs = {name: [] for name, *_ in targets}
            for _ in range(args.runs):
                for name, url, headers, pid in targets:
                    before = cpu_ticks(pid)
                    r = wrk(url, rate, args.seconds, headers, workdir)
                    served = r["rps"] * args.seconds
                    # Clock ticks are 10 ms: too coarse to say anything about a few hundred requests.
                    used = (cpu_ticks(pid) - before) / hz
                    r["cpu_us_per_request"] = used / served * 1e6 if served >= 5000 else 0.0
                    runs[name].append(r)
            for name in runs:
                results[f"{name} @ {load} ({rate}/s)"] = median_of(runs[name])
        results["rss_after_load_mib"] = proc_stat(backend.pid)[2] / 1024
        results["idle_backend_after_load"] = idle_sample(backend.pid, 10)
    finally:
        backend.send_signal(signal.SIGTERM)
        nginx.send_signal(signal.SIGTERM)
        backend.wait(10)
        nginx.wait(10)
        shutil.rmtree(workdir, ignore_errors=True)

    for load, rate in LOADS:
        ref = results[f"nginx static json @ {load} ({rate}/s)"]
        for name in ("backend /pairing/devices", "backend /media/state"):
            r = results[f"{name} @ {load} ({rate}/s)"]
            r["p50_vs_nginx"] = r["p50_ms"] / ref["p50_ms"] if ref["p50_ms"] else None
            r["p99_vs_nginx"] = r["p99_ms"] / ref["p99_ms"] if ref["p99_ms"] else None
    busy = f"100x ({PAGE_RATE * 100}/s)"
    results["goals_met"] = {
        "p99 <= 1.2x nginx at 2000/s, /pairing/devices":
            results[f"backend /pairing/devices @ {busy}"]["p99_vs_nginx"] <= 1.2,
        "p99 <= 1.2x nginx at 2000/s, /media/state":
            results[f"backend /media/state @ {busy}"]["p99_vs_nginx"] <= 1.2,
        "no CPU when idle": results["idle_backend"]["cpu_s"] == 0
            and results["idle_backend_after_load"]["cpu_s"] == 0,
        "RSS <= 15 MB": results["rss_after_load_mib"] * 1.048576 <= 15,
    }
    print(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
