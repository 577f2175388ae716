#!/usr/bin/env python3
"""Zip and LZMA2 extraction against the standard tools, on the same inputs in one run.

Usage: bench/zip_extract_bench.py [--bin BUILD/bin] [--work DIR] [--runs N] [--large-mb N] [--files N]
                                  [--lzma-mb N]

Cases (each timed best of N runs, the output folder emptied between runs and not timed):
  large     one large deflated file (made with `zip`):  unzip_driver      vs  unzip -q -o
  small     many small deflated files (made with `zip`): unzip_driver      vs  unzip -q -o
  lzma2     one raw LZMA2 stream in a stored entry:      unzip_driver --lzma2  vs  xz --format=raw -d
Prints wall times, the ratio ours/theirs, the target ratio, and peak memory (GNU time) of each.
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
import zipfixture  # noqa: E402


def vocabulary(rng):
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 10))) for _ in range(30000)]
    weights = [1.0 / (rank + 1) for rank in range(len(words))]  # word frequencies as in prose
    return words, weights


def text_chunk(rng, words, weights, size):
    out = bytearray()
    while len(out) < size:
        picked = rng.choices(words, weights, k=20000)
        for i in range(0, len(picked), 12):
            out += b" ".join(picked[i:i + 12]) + b"\n"
    return bytes(out[:size])


def write_text_file(path, size, seed):
    """Prose-like text generated afresh throughout (nothing repeats beyond what word frequencies give)."""
    rng = random.Random(seed)
    words, weights = vocabulary(rng)
    with open(path, "wb") as f:
        written = 0
        while written < size:
            piece = text_chunk(rng, words, weights, min(1 << 20, size - written))
            f.write(piece)
            written += len(piece)


def make_inputs(work, large_mb, files, lzma_mb):
    big = os.path.join(work, "large.dat")
    write_text_file(big, large_mb << 20, 1)
    subprocess.run(["zip", "-q", "-j", os.path.join(work, "large.zip"), big], check=True)
    os.remove(big)

    tree = os.path.join(work, "tree")
    rng = random.Random(2)
    words, weights = vocabulary(rng)
    block = text_chunk(rng, words, weights, 4 << 20)
    for i in range(files):
        folder = os.path.join(tree, "d%03d" % (i % 200))
        os.makedirs(folder, exist_ok=True)
        size = rng.randint(200, 8000)
        start = rng.randrange(len(block) - size)
        with open(os.path.join(folder, "f%05d.txt" % i), "wb") as f:
            f.write(block[start:start + size])
    subprocess.run(["zip", "-q", "-r", os.path.join(work, "small.zip"), "tree"], cwd=work, check=True)
    shutil.rmtree(tree)

    content = os.path.join(work, "lzma.dat")
    write_text_file(content, lzma_mb << 20, 3)
    dict_size = 8 << 20
    recipe = {"entries": [{"name": "lzma.dat", "method": "store", "lzma2": True, "lzma_dict": dict_size, "lzma_preset": 2,
                         "data_file": content}]}
    data, description = zipfixture.build(recipe)
    with open(os.path.join(work, "lzma2.zip"), "wb") as f:
        f.write(data)
    entry = description["entries"][0]
    stream = data[entry["data_offset"] + 1: entry["data_offset"] + entry["data_size"]]
    with open(os.path.join(work, "lzma2.raw"), "wb") as f:
        f.write(stream)
    os.remove(content)
    return dict_size


def timed(argv, out_dir, stdout_path=None):
    """Best-of wall time is taken by the caller; this runs once under GNU time for peak memory."""
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    stdout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-v"] + argv, stdout=stdout, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if stdout_path:
        stdout.close()
    if result.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(argv), result.stderr.decode(errors="replace")[-2000:]))
    peak = re.search(rb"Maximum resident set size \(kbytes\): (\d+)", result.stderr)
    return elapsed, int(peak.group(1)) if peak else 0


def best(runs, argv, out_dir, stdout_path=None):
    results = [timed(argv, out_dir, stdout_path) for _ in range(runs)]
    return min(r[0] for r in results), max(r[1] for r in results)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bin"))
    parser.add_argument("--work", default=None)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--large-mb", type=int, default=256)
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--lzma-mb", type=int, default=64)
    args = parser.parse_args()
    driver = os.path.join(args.bin, "unzip_driver")
    if not os.access(driver, os.X_OK):
        sys.exit("no %s: build the tree first (scripts/build.sh)" % driver)
    work = args.work or tempfile.mkdtemp(prefix="zipbench.")
    try:
        print("inputs in %s ..." % work, flush=True)
        dict_size = make_inputs(work, args.large_mb, args.files, args.lzma_mb)
        out = os.path.join(work, "out")
        rows = []
        for label, ours, theirs, target in [
            ("large (%d MiB deflated file)" % args.large_mb,
             ([driver, os.path.join(work, "large.zip"), out], None),
             (["unzip", "-q", "-o", os.path.join(work, "large.zip"), "-d", out], None), 1.3),
            ("small (%d files)" % args.files,
             ([driver, os.path.join(work, "small.zip"), out], None),
             (["unzip", "-q", "-o", os.path.join(work, "small.zip"), "-d", out], None), 2.0),
            ("lzma2 (%d MiB raw stream)" % args.lzma_mb,
             ([driver, "--lzma2", os.path.join(work, "lzma2.zip"), out], None),
             (["xz", "--format=raw", "--lzma2=dict=%d" % dict_size, "-d", "-c", os.path.join(work, "lzma2.raw")],
              os.path.join(out, "xz.out")), 1.1),
        ]:
            ours_time, ours_peak = best(args.runs, ours[0], out, ours[1])
            theirs_time, theirs_peak = best(args.runs, theirs[0], out, theirs[1])
            ratio = ours_time / theirs_time
            rows.append((label, ours_time, theirs_time, ratio, target, ours_peak, theirs_peak))
            print("%-30s ours %7.3f s  theirs %7.3f s  ratio %.2f (target <= %.1f) %s  peak KiB ours %d theirs %d"
                  % (label, ours_time, theirs_time, ratio, target, "ok" if ratio <= target else "MISSED",
                     ours_peak, theirs_peak), flush=True)
        return 0
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
