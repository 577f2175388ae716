#!/usr/bin/env python3
"""Download engine against aria2c and curl, on nginx over loopback, in one run.

Usage: bench/download_bench.py [--bin BUILD/bin] [--work DIR] [--size-mb 256] [--rate 8m]
                               [--connections 1,4,8,16] [--segment 2097152]

nginx (Debian's) serves one file made by this script from two locations: "throttled" with a
per-connection rate limit (limit_rate RATE) and "fast" without one. For each location and each
connection count N it runs
  engine-off   download_driver --threads N --segment-size SEG --adaptive off
  engine-on    download_driver --threads N --segment-size SEG --adaptive on
  aria2c       aria2c -x N -s N -k 2M
and curl (one connection) once per location. Every downloaded file is checked by SHA-256. Each run is
measured with /usr/bin/time -v (wall time, CPU seconds, peak resident memory). Printed per run:
throughput, the ratio engine/aria2c at the same N, the ratio to curl on the fast location, CPU and
peak memory. Targets: engine-off >= 0.95 x aria2c on the throttled location; >= 0.9 x curl on the
fast one; peak memory bounded by the active segments (N x SEG plus the program).

nginx's limit_rate holds per request, with a burst of one second's worth at the start of each: the
engine asks for one segment per request, so each segment starts with that burst, while aria2c keeps
one long request per connection. Each run starts after a sync, so that the write-back of the previous
run's file does not count against the next one; --repeat N keeps the best of N runs.
"""
import argparse
import hashlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def make_file(path, size):
    with open(path, "wb") as f:
        left = size
        block = os.urandom(1 << 20)
        i = 0
        while left > 0:
            # Each MiB differs, so that nothing can be served from a repeated block.
            chunk = bytes([i & 0xFF]) + block[1:]
            f.write(chunk[: min(left, len(chunk))])
            left -= len(chunk)
            i += 1


NGINX_CONF = """
worker_processes 2;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log warn;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path {work}/tmp-body;
    proxy_temp_path {work}/tmp-proxy;
    fastcgi_temp_path {work}/tmp-fcgi;
    uwsgi_temp_path {work}/tmp-uwsgi;
    scgi_temp_path {work}/tmp-scgi;
    server {{
        listen 127.0.0.1:{port};
        location /throttled/ {{ alias {work}/www/; limit_rate {rate}; }}
        location /fast/ {{ alias {work}/www/; }}
    }}
}}
"""


def start_nginx(work, port, rate):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(work=work, port=port, rate=rate))
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", work + "/"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return proc
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("nginx did not start: " + open(os.path.join(work, "nginx-error.log")).read())


def timed(argv, timeout):
    """Runs argv under GNU time; returns (ok, wall, cpu, peak_kib, output)."""
    start = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-v"] + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    wall = time.monotonic() - start
    err = p.stderr.decode(errors="replace")
    user = float(re.search(r"User time \(seconds\): ([\d.]+)", err).group(1))
    system = float(re.search(r"System time \(seconds\): ([\d.]+)", err).group(1))
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", err).group(1))
    return p.returncode == 0, wall, user + system, peak, p.stdout.decode(errors="replace") + err


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bin"))
    ap.add_argument("--work")
    ap.add_argument("--size-mb", type=int, default=256)
    ap.add_argument("--rate", default="8m", help="nginx limit_rate of each connection on the throttled location")
    ap.add_argument("--connections", default="1,4,8,16")
    ap.add_argument("--segment", type=int, default=2 * 1024 * 1024)
    ap.add_argument("--locations", default="throttled,fast")
    ap.add_argument("--repeat", type=int, default=1, help="best of this many runs of each case")
    args = ap.parse_args()

    for tool in ("nginx", "aria2c", "curl", "/usr/bin/time"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/install-deps.sh installs it)")
    driver = os.path.abspath(os.path.join(args.bin, "download_driver"))
    if not os.access(driver, os.X_OK):
        sys.exit(f"{driver} is missing: build the tree first")

    work = args.work or tempfile.mkdtemp(prefix="download-bench-")
    os.chmod(work, 0o755)  # nginx's workers read the file as another user
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    os.chmod(www, 0o755)
    name = "bench.bin"
    source = os.path.join(www, name)
    size = args.size_mb * 1024 * 1024
    if not os.path.exists(source) or os.path.getsize(source) != size:
        make_file(source, size)
    os.chmod(source, 0o644)
    expected = sha256(source)
    out = os.path.join(work, "out")
    logs = os.path.join(work, "logs")
    port = free_port()
    nginx = start_nginx(work, port, args.rate)
    counts = [int(n) for n in args.connections.split(",")]
    mib = size / (1024 * 1024)
    results = []
    try:
        for location in args.locations.split(","):
            url = f"http://127.0.0.1:{port}/{location}/{name}"
            runs = []
            for n in counts:
                runs.append(("engine-off", n, [driver, "--url", url, "--folder", out, "--threads", str(n), "--segment-size",
                                               str(args.segment), "--adaptive", "off", "--quiet", "--log-folder", logs]))
                runs.append(("engine-on", n, [driver, "--url", url, "--folder", out, "--threads", str(n), "--segment-size",
                                              str(args.segment), "--adaptive", "on", "--quiet", "--log-folder", logs]))
                runs.append(("aria2c", n, ["aria2c", "-q", "-x", str(n), "-s", str(n), "-k", "2M", "--file-allocation=falloc",
                                           "--allow-overwrite=true", "--auto-file-renaming=false", "-d", out, "-o", name, url]))
            runs.append(("curl", 1, ["curl", "-s", "-f", "-o", os.path.join(out, name), url]))
            for tool, n, argv in runs:
                best = None
                for _ in range(max(1, args.repeat)):
                    shutil.rmtree(out, ignore_errors=True)
                    os.makedirs(out)
                    os.sync()
                    ok, wall, cpu, peak, text = timed(argv, timeout=3600)
                    target = os.path.join(out, name)
                    good = ok and os.path.exists(target) and sha256(target) == expected
                    if best is None or (good and wall < best[1]) or not good:
                        best = (ok, wall, cpu, peak, text, good)
                    if not good:
                        break
                ok, wall, cpu, peak, text, good = best
                results.append(dict(location=location, tool=tool, n=n, wall=wall, cpu=cpu, peak=peak, ok=good))
                print(f"  {location:9} {tool:10} N={n:<2} {wall:7.2f} s {mib / wall:8.1f} MiB/s  cpu {cpu:6.2f} s  "
                      f"peak {peak / 1024:7.1f} MiB  sha256 {'ok' if good else 'WRONG'}", flush=True)
                if not good:
                    print(text[-2000:])
    finally:
        nginx.terminate()
        nginx.wait(timeout=10)
        shutil.rmtree(out, ignore_errors=True)

    def find(location, tool, n):
        for r in results:
            if r["location"] == location and r["tool"] == tool and r["n"] == n:
                return r
        return None

    print()
    print(f"file {mib:.0f} MiB, segment {args.segment} bytes, throttled location {args.rate}B/s per connection")
    print(f"{'location':9} {'N':>3} {'tool':10} {'MiB/s':>8} {'/aria2c':>8} {'/curl':>7} {'cpu s':>7} {'peak MiB':>9} sha256")
    for r in results:
        aria = find(r["location"], "aria2c", r["n"])
        curl = find(r["location"], "curl", 1)
        speed = mib / r["wall"]
        ra = f"{(aria['wall'] / r['wall']):.2f}" if aria and r["tool"].startswith("engine") else ""
        rc = f"{(curl['wall'] / r['wall']):.2f}" if curl and r["tool"] != "curl" else ""
        print(f"{r['location']:9} {r['n']:>3} {r['tool']:10} {speed:8.1f} {ra:>8} {rc:>7} {r['cpu']:7.2f} "
              f"{r['peak'] / 1024:9.1f} {'ok' if r['ok'] else 'WRONG'}")
    print("targets: engine-off/aria2c >= 0.95 (throttled); engine/curl >= 0.9 (fast)")
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 0 if all(r["ok"] for r in results) else 1


if __name__ == "__main__":
    sys.exit(main())
