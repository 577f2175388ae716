#!/usr/bin/env python3
"""Download engine against aria2c and curl over loopback, in one run.

Usage: bench/download_bench.py [--bin BUILD/bin] [--work DIR] [--size-mb 64] [--rate 1m]
                               [--connections 4,8,16] [--segment 2097152] [--runs 5]

Two servers serve one file made by this script. "throttled": a small server of our own (Python,
standard library) that limits every TCP connection with a token bucket from its first byte on, across
all the requests the connection carries (nginx's limit_rate lets about one second's worth through at
the start of each request, so a 2 MiB segment per request was never throttled). "fast": nginx
(Debian's) without a limit. For each location and each connection count N the tools run
  engine-default  download_driver with its defaults (8 workers, adaptive control on, 2 MiB segments)
  engine-off      download_driver --threads N --segment-size SEG --adaptive off
  aria2c          aria2c -x N -s N -k 2M
and curl (one connection) once per location and round. The tools run interleaved: every round runs
each case once, in turn, and the report gives the median of the rounds (at least five). Every
downloaded file is checked by SHA-256; a wrong file fails the benchmark. Each run is measured with
/usr/bin/time -v (wall time, CPU seconds, peak resident memory); each starts after a sync, so that the
write-back of the previous run's file does not count against the next.

Targets (medians): engine-off >= 0.95 x aria2c at the same N on the throttled location; engine-off
>= 0.9 x curl on the fast location. The exit status is 1 when a file is wrong or a target is missed.
"""
import argparse
import hashlib
import http.server
import os
import re
import statistics
import threading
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
        location /fast/ {{ alias {work}/www/; }}
    }}
}}
"""


def parse_rate(text):
    m = re.fullmatch(r"(\d+)([kmg]?)", text.lower())
    if not m:
        sys.exit(f"bad rate: {text}")
    return int(m.group(1)) * {"": 1, "k": 1024, "m": 1024 * 1024, "g": 1024 ** 3}[m.group(2)]


class ThrottledHandler(http.server.BaseHTTPRequestHandler):
    """GET and HEAD of the files in the server's folder, with single byte ranges. Every connection owns
    one token bucket (rate bytes a second, at most a twentieth of a second's worth saved up), empty at
    its first byte and kept across the requests of the connection."""

    protocol_version = "HTTP/1.1"
    folder = ""
    rate = 1024 * 1024

    def setup(self):
        super().setup()
        self.tokens = 0.0
        self.stamp = time.monotonic()

    def log_message(self, *args):
        pass

    def take(self, want):
        burst = max(1.0, self.rate / 20)
        while True:
            now = time.monotonic()
            self.tokens = min(burst, self.tokens + (now - self.stamp) * self.rate)
            self.stamp = now
            if self.tokens >= 1:
                n = int(min(want, self.tokens))
                self.tokens -= n
                return n
            time.sleep((1 - self.tokens) / self.rate + 0.001)

    def answer(self, body):
        path = os.path.join(self.folder, os.path.basename(self.path.split("?")[0]))
        if not os.path.isfile(path):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        first, last, status = 0, size - 1, 200
        m = re.fullmatch(r"bytes=(\d*)-(\d*)", self.headers.get("Range", ""))
        if m and (m.group(1) or m.group(2)):
            if m.group(1):
                first = int(m.group(1))
                last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
            else:
                first = max(0, size - int(m.group(2)))
            if first > last or first >= size:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        self.send_response(status)
        self.send_header("Content-Length", str(last - first + 1))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", '"%x-%x"' % (size, int(os.path.getmtime(path))))
        if status == 206:
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        self.end_headers()
        if not body:
            return
        with open(path, "rb") as f:
            f.seek(first)
            left = last - first + 1
            while left > 0:
                n = self.take(min(left, 65536))
                data = f.read(n)
                if not data:
                    break
                self.wfile.write(data)
                left -= len(data)

    def do_GET(self):
        self.answer(True)

    def do_HEAD(self):
        self.answer(False)


def start_throttled(folder, rate):
    handler = type("Handler", (ThrottledHandler,), {"folder": folder, "rate": rate})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def start_nginx(work, port):
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(work=work, port=port))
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


def prepare(args, driver_name, tools, prefix):
    """Checks the outside tools and the built driver, and makes the work folder with the folder nginx
    serves; returns (driver, work, www)."""
    for tool in tools:
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing (scripts/install-deps.sh installs it)")
    driver = os.path.abspath(os.path.join(args.bin, driver_name))
    if not os.access(driver, os.X_OK):
        sys.exit(f"{driver} is missing: build the tree first")
    work = args.work or tempfile.mkdtemp(prefix=prefix)
    os.chmod(work, 0o755)  # nginx's workers read the files as another user
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    os.chmod(www, 0o755)
    return driver, work, www


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bin"))
    ap.add_argument("--work")
    ap.add_argument("--size-mb", type=int, default=64)
    ap.add_argument("--rate", default="1m", help="limit of each connection on the throttled location (bytes/s, k, m)")
    ap.add_argument("--connections", default="4,8,16")
    ap.add_argument("--segment", type=int, default=2 * 1024 * 1024)
    ap.add_argument("--locations", default="throttled,fast")
    ap.add_argument("--runs", type=int, default=5, help="rounds; the report gives the median (at least 5)")
    args = ap.parse_args()
    if args.runs < 5:
        sys.exit("--runs must be at least 5: the report gives medians")

    driver, work, www = prepare(args, "download_driver", ("nginx", "aria2c", "curl", "/usr/bin/time"),
                                "download-bench-")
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
    nginx = start_nginx(work, port)
    throttled = start_throttled(www, parse_rate(args.rate))
    bases = {"throttled": f"http://127.0.0.1:{throttled.server_address[1]}", "fast": f"http://127.0.0.1:{port}/fast"}
    counts = [int(n) for n in args.connections.split(",")]
    mib = size / (1024 * 1024)

    cases = []  # (location, tool, n, argv)
    for location in args.locations.split(","):
        url = f"{bases[location]}/{name}"
        cases.append((location, "engine-default", 8, [driver, "--url", url, "--folder", out, "--quiet", "--log-folder", logs]))
        for n in counts:
            cases.append((location, "engine-off", n, [driver, "--url", url, "--folder", out, "--threads", str(n),
                                                     "--segment-size", str(args.segment), "--adaptive", "off", "--quiet",
                                                     "--log-folder", logs]))
            cases.append((location, "aria2c", n, ["aria2c", "-q", "-x", str(n), "-s", str(n), "-k", "2M",
                                                 "--file-allocation=falloc", "--allow-overwrite=true",
                                                 "--auto-file-renaming=false", "-d", out, "-o", name, url]))
        cases.append((location, "curl", 1, ["curl", "-s", "-f", "-o", os.path.join(out, name), url]))

    samples = {}  # (location, tool, n) -> list of (wall, cpu, peak)
    wrong = []
    try:
        for round_ in range(args.runs):
            for location, tool, n, argv in cases:  # interleaved: every case once per round
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                os.sync()
                ok, wall, cpu, peak, text = timed(argv, timeout=3600)
                target = os.path.join(out, name)
                good = ok and os.path.exists(target) and sha256(target) == expected
                print(f"  round {round_ + 1} {location:9} {tool:14} N={n:<2} {wall:7.2f} s {mib / wall:8.1f} MiB/s  "
                      f"cpu {cpu:6.2f} s  peak {peak / 1024:7.1f} MiB  sha256 {'ok' if good else 'WRONG'}", flush=True)
                if not good:
                    wrong.append((location, tool, n))
                    print(text[-2000:])
                samples.setdefault((location, tool, n), []).append((wall, cpu, peak))
    finally:
        nginx.terminate()
        nginx.wait(timeout=10)
        throttled.shutdown()
        shutil.rmtree(out, ignore_errors=True)

    def median(key, i=0):
        runs = samples.get(key)
        return statistics.median(r[i] for r in runs) if runs else None

    print()
    print(f"file {mib:.0f} MiB, segment {args.segment} bytes, throttled location {args.rate}B/s per connection "
          f"from its first byte, medians of {args.runs} interleaved rounds")
    print(f"{'location':9} {'N':>3} {'tool':14} {'MiB/s':>8} {'/aria2c':>8} {'/curl':>7} {'cpu s':>7} {'peak MiB':>9}")
    missed = []
    for (location, tool, n) in samples:
        wall = median((location, tool, n))
        aria = median((location, "aria2c", n))
        curl = median((location, "curl", 1))
        ra = aria / wall if aria and tool.startswith("engine") else None
        rc = curl / wall if curl and tool != "curl" else None
        print(f"{location:9} {n:>3} {tool:14} {mib / wall:8.1f} {f'{ra:.2f}' if ra else '':>8} "
              f"{f'{rc:.2f}' if rc else '':>7} {median((location, tool, n), 1):7.2f} "
              f"{median((location, tool, n), 2) / 1024:9.1f}")
        if tool == "engine-off" and location == "throttled" and ra is not None and ra < 0.95:
            missed.append(f"throttled N={n}: engine-off/aria2c {ra:.2f} < 0.95")
        if tool == "engine-off" and location == "fast" and rc is not None and rc < 0.9:
            missed.append(f"fast N={n}: engine-off/curl {rc:.2f} < 0.9")
    print("targets: engine-off/aria2c >= 0.95 (throttled); engine-off/curl >= 0.9 (fast)")
    for line in missed:
        print("MISSED " + line)
    for location, tool, n in wrong:
        print(f"WRONG FILE {location} {tool} N={n}")
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if missed or wrong else 0


if __name__ == "__main__":
    sys.exit(main())
