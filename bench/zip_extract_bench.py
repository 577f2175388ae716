#!/usr/bin/env python3
"""Zip and LZMA2 extraction against the standard tools, on the same inputs in one run.

Usage: bench/zip_extract_bench.py [--bin BUILD/bin] [--work DIR] [--runs N] [--large-mb N] [--binary-mb N]
                                  [--files N] [--lzma-mb N]

Cases, text and binary inputs alike:
  large-text    one large deflated text file (made with `zip`):     unzip_driver          vs  unzip -q -o
  large-binary  one large deflated binary file (made with `zip`):   unzip_driver          vs  unzip -q -o
  small         many small deflated text files (made with `zip`):   unzip_driver          vs  unzip -q -o
  lzma2-text    a raw LZMA2 stream of text in a stored entry:       unzip_driver --lzma2  vs  xz --format=raw -d
  lzma2-binary  a raw LZMA2 stream of binary data in a stored entry: unzip_driver --lzma2 vs  xz --format=raw -d
The binary inputs look like program files: runs of random bytes, tables of small integers, zero padding
and repeats of earlier stretches with a few bytes changed.

Each case runs ours and theirs interleaved, N rounds (at least 5; the order within a round alternates),
each into an emptied output folder (emptying is not timed), under GNU time for peak memory. Every
output is compared with the expected one (the tree unzip made, or the file xz made: names, sizes and
SHA-256 of every file); a difference ends the run with exit code 1. Printed per case: the medians of
the wall times, the ratio ours/theirs against the target ratio, and the peak memory of each. Exit code
2 when a target is missed, 0 when all are met.

An LZMA2 entry's size must stay below the extractor's memory limit (1 GiB unless the platform settings
say otherwise), though it is decoded as it streams. Before the cases, the read calls (read, pread64)
of one extraction of the small files are counted with strace and printed (aim: at most 3 a file).
"""
import argparse
import hashlib
import os
import random
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "testing"))
import zipfixture  # noqa: E402

MIN_RUNS = 5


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


def write_binary_file(path, size, seed):
    """Program-like binary data: random runs, integer tables, zero padding and altered repeats."""
    rng = random.Random(seed)
    window = bytearray()
    with open(path, "wb") as f:
        written = 0
        while written < size:
            chunk = bytearray()
            while len(chunk) < (1 << 20):
                pick = rng.random()
                if pick < 0.35:
                    chunk += rng.randbytes(rng.randint(16, 512))
                elif pick < 0.55:
                    count = rng.randint(8, 256)
                    chunk += struct.pack("<%dI" % count, *(rng.randrange(4096) for _ in range(count)))
                elif pick < 0.65:
                    chunk += bytes(rng.randint(16, 1024))
                elif len(window) > 4096:
                    length = rng.randint(32, 2048)
                    start = rng.randrange(len(window) - length)
                    piece = bytearray(window[start:start + length])
                    for _ in range(rng.randint(0, 4)):
                        piece[rng.randrange(length)] = rng.randrange(256)
                    chunk += piece
            piece = bytes(chunk[:min(1 << 20, size - written)])
            f.write(piece)
            window = (window + piece)[-(4 << 20):]
            written += len(piece)


def zip_one(work, name, writer, size_mb, seed):
    content = os.path.join(work, name + ".dat")
    writer(content, size_mb << 20, seed)
    subprocess.run(["zip", "-q", "-j", os.path.join(work, name + ".zip"), content], check=True)
    os.remove(content)


def lzma_one(work, name, writer, size_mb, seed, dict_size):
    content = os.path.join(work, name + ".dat")
    writer(content, size_mb << 20, seed)
    recipe = {"entries": [{"name": name + ".dat", "method": "store", "lzma2": True, "lzma_dict": dict_size,
                           "lzma_preset": 2, "data_file": content}]}
    data, description = zipfixture.build(recipe)
    with open(os.path.join(work, name + ".zip"), "wb") as f:
        f.write(data)
    entry = description["entries"][0]
    stream = data[entry["data_offset"] + 1: entry["data_offset"] + entry["data_size"]]
    with open(os.path.join(work, name + ".raw"), "wb") as f:
        f.write(stream)
    os.remove(content)


def make_inputs(work, large_mb, binary_mb, files, lzma_mb, dict_size):
    zip_one(work, "large-text", write_text_file, large_mb, 1)
    zip_one(work, "large-binary", write_binary_file, binary_mb, 4)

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

    lzma_one(work, "lzma2-text", write_text_file, lzma_mb, 3, dict_size)
    lzma_one(work, "lzma2-binary", write_binary_file, lzma_mb, 5, dict_size)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def tree_digest(root):
    """(relative name, size, SHA-256) of every file below root, sorted; links by their target."""
    found = []
    for folder, dirs, names in os.walk(root):
        dirs.sort()
        for name in names:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if os.path.islink(path):
                found.append((relative, -1, os.readlink(path)))
            else:
                found.append((relative, os.path.getsize(path), sha256(path)))
    return sorted(found)


def timed(argv, out_dir, stdout_path=None):
    """One run into an emptied output folder, under GNU time: wall time and peak memory (KiB)."""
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


def read_calls(argv, out_dir):
    """read and pread64 calls of one run, counted with strace (None when strace is missing)."""
    strace = shutil.which("strace")
    if strace is None:
        print("read calls: strace not found, not counted")
        return None
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    with tempfile.NamedTemporaryFile(prefix="strace.") as log:
        result = subprocess.run([strace, "-f", "-c", "-e", "trace=read,pread64,readv,preadv", "-o", log.name] + argv,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if result.returncode != 0:
            sys.exit("failed under strace: %s" % " ".join(argv))
        summary = open(log.name).read()
    return sum(int(m.group(1)) for m in re.finditer(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(?:read|pread64|readv|preadv)$",
                                                    summary, re.M))


def describe_difference(expected, got):
    expected_map = {name: (size, digest) for name, size, digest in expected}
    got_map = {name: (size, digest) for name, size, digest in got}
    for name in sorted(set(expected_map) | set(got_map)):
        if expected_map.get(name) != got_map.get(name):
            return "%s: expected %s, got %s" % (name, expected_map.get(name), got_map.get(name))
    return "no difference"


def run_case(runs, ours, theirs, out, check):
    """Interleaved runs of ours and theirs; every output checked. Median times and peak memories."""
    times = {"ours": [], "theirs": []}
    peaks = {"ours": 0, "theirs": 0}
    expected = None
    for round_index in range(runs):
        order = [("ours", ours), ("theirs", theirs)]
        if round_index % 2:
            order.reverse()
        for who, (argv, stdout_path) in order:
            elapsed, peak = timed(argv, out, stdout_path)
            times[who].append(elapsed)
            peaks[who] = max(peaks[who], peak)
            digest = check(who)
            if expected is None:
                expected = digest
            elif digest != expected:
                sys.stderr.write("output of %s differs in round %d: %s\n"
                                 % (" ".join(argv), round_index + 1, describe_difference(expected, digest)))
                sys.exit(1)
    return statistics.median(times["ours"]), statistics.median(times["theirs"]), peaks["ours"], peaks["theirs"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(HERE, "..", "build", "bin"))
    parser.add_argument("--work", default=None)
    parser.add_argument("--runs", type=int, default=MIN_RUNS)
    parser.add_argument("--large-mb", type=int, default=256)
    parser.add_argument("--binary-mb", type=int, default=128)
    parser.add_argument("--files", type=int, default=20000)
    parser.add_argument("--lzma-mb", type=int, default=64)
    args = parser.parse_args()
    if args.runs < MIN_RUNS:
        sys.exit("--runs must be at least %d (medians of fewer runs say little)" % MIN_RUNS)
    driver = os.path.join(args.bin, "unzip_driver")
    if not os.access(driver, os.X_OK):
        sys.exit("no %s: build the tree first (scripts/build.sh)" % driver)
    work = args.work or tempfile.mkdtemp(prefix="zipbench.")
    dict_size = 8 << 20
    try:
        print("inputs in %s ..." % work, flush=True)
        make_inputs(work, args.large_mb, args.binary_mb, args.files, args.lzma_mb, dict_size)
        out = os.path.join(work, "out")

        def unzip_case(name):
            archive = os.path.join(work, name + ".zip")
            return (([driver, archive, out], None), (["unzip", "-q", "-o", archive, "-d", out], None),
                    lambda who: tree_digest(out))

        def lzma_case(name):
            xz_out = os.path.join(work, "xz.out")
            ours_file = os.path.join(out, name + ".dat")

            def check(who):
                path = ours_file if who == "ours" else xz_out
                return [(name + ".dat", os.path.getsize(path), sha256(path))] if os.path.exists(path) else []
            return (([driver, "--lzma2", os.path.join(work, name + ".zip"), out], None),
                    (["xz", "--format=raw", "--lzma2=dict=%d" % dict_size, "-d", "-c",
                      os.path.join(work, name + ".raw")], xz_out), check)

        cases = [
            ("large text (%d MiB deflated)" % args.large_mb, unzip_case("large-text"), 1.3),
            ("large binary (%d MiB deflated)" % args.binary_mb, unzip_case("large-binary"), 1.3),
            ("small (%d text files)" % args.files, unzip_case("small"), 1.0),
            ("lzma2 text (%d MiB raw stream)" % args.lzma_mb, lzma_case("lzma2-text"), 1.1),
            ("lzma2 binary (%d MiB raw stream)" % args.lzma_mb, lzma_case("lzma2-binary"), 1.1),
        ]
        calls = read_calls([driver, os.path.join(work, "small.zip"), out], out)
        if calls is not None:
            print("read calls extracting %d small files: %d (%.2f a file; aim <= 3)"
                  % (args.files, calls, calls / args.files), flush=True)
        missed = 0
        for label, (ours, theirs, check), target in cases:
            ours_time, theirs_time, ours_peak, theirs_peak = run_case(args.runs, ours, theirs, out, check)
            ratio = ours_time / theirs_time
            missed += ratio > target
            print("%-34s median ours %7.3f s  theirs %7.3f s  ratio %.2f (target <= %.1f) %s  peak KiB ours %d theirs %d"
                  % (label, ours_time, theirs_time, ratio, target, "ok" if ratio <= target else "MISSED",
                     ours_peak, theirs_peak), flush=True)
        print("%d of %d targets met (%d runs each, interleaved; every output compared)"
              % (len(cases) - missed, len(cases), args.runs))
        return 2 if missed else 0
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
