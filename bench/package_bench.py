#!/usr/bin/env python3
"""A zip package downloaded with overlapped extraction, against download-then-extract and against curl
followed by unzip, on a throttled and an unthrottled location, in one run.

Usage: bench/package_bench.py [--bin BUILD/bin] [--work DIR] [--size-mb 256] [--rate 4m] [--threads 8]
                              [--runs 1] [--locations throttled,fast]

The package is a zip archive of 1 MiB files (a quarter deflated, the rest stored) with its validation
data (SHA-256, 2 MiB segments) and a manifest per location. The servers are those of
download_bench.py: "throttled", a small server of our own limiting every connection (token bucket),
and "fast", nginx without a limit. Cases, each timed with /usr/bin/time -v from start to the last
file on disk:
  overlapped      pdm_driver --type 3: the archive is unpacked while it downloads (no actions)
  then-extract    pdm_driver --type 2 with the "extract" action: download, check, then unzip
  curl+unzip      curl (one connection) then unzip -q
Every unpacked tree is compared with the source files by SHA-256; a wrong tree fails the benchmark.
The report gives the median wall time of each case and the ratios overlapped / then-extract and
overlapped / curl+unzip (below 1: overlapped is faster).
"""
import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
import download_bench  # noqa: E402
import pdmfixture  # noqa: E402

SEGMENT = 2 * 1024 * 1024


def make_package(www, size_mb):
    """Writes asset.zip and validation.xml into www; returns {name: sha256} of the packed files."""
    expected = {}
    archive = os.path.join(www, "asset.zip")
    with zipfile.ZipFile(archive, "w") as z:
        for i in range(size_mb):
            data = os.urandom(1 << 20)
            name = "folder%d/file%04d.bin" % (i % 16, i)
            expected[name] = hashlib.sha256(data).hexdigest()
            z.writestr(name, data, compress_type=zipfile.ZIP_DEFLATED if i % 4 == 0 else zipfile.ZIP_STORED)
    with open(archive, "rb") as f:
        content = f.read()
    with open(os.path.join(www, "validation.xml"), "w") as f:
        f.write(pdmfixture.validation_xml(content, "TYPE2", SEGMENT))
    for path in (archive, os.path.join(www, "validation.xml")):
        os.chmod(path, 0o644)
    return expected, len(content)


def manifest(base, size, actions):
    asset = pdmfixture.asset_xml({"actions": actions}, "ZIP", size, base + "/asset.zip", "asset.zip",
                                 base + "/validation.xml", "validation.xml")
    return "<manifest><version>1.0</version><asset_list>%s</asset_list></manifest>" % asset


def tree_matches(folder, expected):
    for name, digest in expected.items():
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            return False
        h = hashlib.sha256()
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
        if h.hexdigest() != digest:
            return False
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bin"))
    ap.add_argument("--work")
    ap.add_argument("--size-mb", type=int, default=256)
    ap.add_argument("--rate", default="4m", help="limit of each connection on the throttled location")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--locations", default="throttled,fast")
    args = ap.parse_args()
    driver, work, www = download_bench.prepare(args, "pdm_driver", ("nginx", "curl", "unzip", "/usr/bin/time"),
                                               "package-bench-")
    print(f"making a {args.size_mb} MiB package in {www} ...", flush=True)
    expected, size = make_package(www, args.size_mb)
    port = download_bench.free_port()
    nginx = download_bench.start_nginx(work, port)
    throttled = download_bench.start_throttled(www, download_bench.parse_rate(args.rate))
    bases = {"throttled": f"http://127.0.0.1:{throttled.server_address[1]}", "fast": f"http://127.0.0.1:{port}/fast"}
    logs = os.path.join(work, "logs")
    results = {}
    failed = False
    try:
        for run in range(args.runs):
            for location in args.locations.split(","):
                base = bases[location]
                cases = {}
                for name, actions, kind in (("overlapped", [], 3), ("then-extract", None, 2)):
                    text = manifest(base, size, actions if actions is not None else
                                    [{"name": "extract", "type": "1", "sequence_no": 1}])
                    path = os.path.join(work, f"manifest-{location}-{name}.xml")
                    with open(path, "w") as f:
                        f.write(text)
                    folder = os.path.join(work, "out", name)
                    tree = os.path.join(work, "tree", name)
                    argv = [driver, "--type", str(kind), "--manifest-file", path, "--folder", folder,
                            "--threads", str(args.threads), "--segment-size", str(SEGMENT), "--log-folder", logs,
                            "--timeout-seconds", "3600"]
                    if kind == 3:
                        argv += ["--extract-folder", tree]
                    cases[name] = (argv, folder, tree if kind == 3 else folder)
                archive = os.path.join(work, "out", "curl", "asset.zip")
                tree = os.path.join(work, "tree", "curl")
                cases["curl+unzip"] = (["/bin/sh", "-c", 'curl -s -f -o "$1" "$2" && mkdir -p "$3" && unzip -q -o "$1" -d "$3"', "sh",
                                        archive, base + "/asset.zip", tree], os.path.dirname(archive), tree)
                for name, (argv, folder, tree) in cases.items():
                    for path in (folder, tree, os.path.join(work, "tree")):
                        shutil.rmtree(path, ignore_errors=True)
                    os.makedirs(folder, exist_ok=True)
                    os.sync()
                    ok, wall, cpu, peak, output = download_bench.timed(argv, 3600)
                    good = ok and tree_matches(tree, expected)
                    if not good:
                        failed = True
                        print(f"{location} {name}: FAILED\n{output[-2000:]}", flush=True)
                    results.setdefault((location, name), []).append(wall)
                    print(f"run {run + 1} {location:9} {name:12} {wall:7.2f} s  cpu {cpu:6.2f} s  peak {peak // 1024} MiB",
                          flush=True)
    finally:
        nginx.kill()
        nginx.wait()
        throttled.shutdown()
    print(f"\npackage {size / 1048576:.1f} MiB, {len(expected)} files, {args.threads} connections, rate {args.rate}")
    for location in args.locations.split(","):
        median = {name: statistics.median(results[(location, name)]) for name in ("overlapped", "then-extract", "curl+unzip")}
        print(f"{location:9} overlapped {median['overlapped']:.2f} s, download-then-extract {median['then-extract']:.2f} s, "
              f"curl+unzip {median['curl+unzip']:.2f} s; ratio overlapped/then-extract "
              f"{median['overlapped'] / median['then-extract']:.2f}, overlapped/curl+unzip "
              f"{median['overlapped'] / median['curl+unzip']:.2f}")
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
