#!/usr/bin/env python3
"""Writes zip archives byte by byte for the extraction tests, fuzz seeds and benchmarks.

Usage: zipfixture.py OUTPUT.zip [RECIPE.json]   (the recipe is read from standard input when not given)

Prints a JSON description of what it wrote: for every entry its name, local-header offset, data offset
and data size, plus the central-directory offset and the archive size.

Recipe (JSON object; every key optional):
  entries: list of entries, each an object with
    name       entry name as stored (any text; "\\" and ".." are written as given)
    kind       "file" (default; "dir" when the name ends with "/"), "dir", "symlink", "appledouble"
    data       file content as text;  data_hex: content as hex;  data_file: a file's content;
               random: {"size": N, "seed": S, "text": bool}
    target     link target (kind "symlink")
    method     "deflate" (default for files) or "store"
    lzma2      true: the stored data is one LZMA2 property byte and the raw LZMA2 stream of the content,
               the local extra field holds the content's size in decimal; CRC and sizes describe the
               stored data (the payload). lzma_dict: dictionary size (default 1 MiB); lzma_preset: encoder preset (default 6);
               lzma_size: the extra field's text in place of the size; lzma_cut: bytes cut from the
               stream's end (before the CRC is computed); lzma_property: property byte to write
    mode       Unix mode (default 0o100644 file, 0o40755 dir, 0o120777 link); no_unix: true writes
               version-made-by 0 and external attributes 0
    attrs      (appledouble) {name: text value}; finder_info_hex: 32 bytes; resource_fork: text
    crc        CRC-32 to write in place of the real one
    size       uncompressed size to write in place of the real one (both headers)
    stored_size compressed size to write in place of the real one (both headers; the data is written as is)
    same_record_as  index of an earlier entry: no local record of its own; the central record points at
               that entry's local record (with its method, CRC and sizes) under this entry's name
    extra      local extra field text in place of the usual one
  truncate: keep only the first N bytes (negative: drop -N bytes from the end)
  flip: list of {"entry": i, "offset": k}: invert the k-th byte of entry i's stored data (after the CRC
        was computed)
  flip_abs: list of absolute file offsets whose bytes are inverted (any record)
  prefix: text written before the archive
  comment: archive comment
"""
import json
import lzma
import random
import struct
import sys
import zlib

S_IFREG, S_IFDIR, S_IFLNK = 0o100000, 0o040000, 0o120000
DOS_TIME, DOS_DATE = 0x6000, 0x5A21  # 12:00:00, 2025-01-01


def lzma2_property(dict_size):
    """Smallest LZMA2 dictionary property byte whose size is at least dict_size."""
    for prop in range(40):
        if (2 | (prop & 1)) << (prop // 2 + 11) >= dict_size:
            return prop
    return 40


def content_of(entry):
    if "data_hex" in entry:
        return bytes.fromhex(entry["data_hex"])
    if "data_file" in entry:
        with open(entry["data_file"], "rb") as f:
            return f.read()
    if "random" in entry:
        wanted = entry["random"]
        rng = random.Random(wanted.get("seed", 1))
        size = wanted["size"]
        if wanted.get("text"):
            words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
                     for _ in range(4000)]
            out = bytearray()
            while len(out) < size:
                out += rng.choice(words) + (b"\n" if rng.random() < 0.1 else b" ")
            return bytes(out[:size])
        return rng.randbytes(size)
    return entry.get("data", "").encode("utf-8")


def apple_double(entry):
    """An AppleDouble file: finder information with an attribute block, then the resource fork."""
    finder = bytes.fromhex(entry.get("finder_info_hex", "00" * 32))
    assert len(finder) == 32
    attrs = [(k.encode() + b"\0", v.encode()) for k, v in entry.get("attrs", {}).items()]
    fork = entry.get("resource_fork", "").encode()
    finder_offset = 26 + 2 * 12
    block = finder_offset + 32 + 2          # attribute header, 4-aligned
    position = block + 36
    table = bytearray()
    for name, _ in attrs:
        size = 11 + len(name)
        position += (size + 3) & ~3
    data_start = position
    values = bytearray()
    for name, value in attrs:
        record = struct.pack(">IIHB", data_start + len(values), len(value), 0, len(name)) + name
        record += b"\0" * (((len(record) + 3) & ~3) - len(record))
        table += record
        values += value
    finder_end = data_start + len(values)
    header = struct.pack(">4sIIIIIIIHH", b"ATTR", 0, finder_end + len(fork), data_start, len(values), 0, 0, 0, 0,
                         len(attrs))
    body = finder + b"\0\0" + header + table + values
    fork_offset = finder_offset + len(body)
    out = struct.pack(">II16sH", 0x00051607, 0x00020000, b"\0" * 16, 2)
    out += struct.pack(">III", 9, finder_offset, len(body))
    out += struct.pack(">III", 2, fork_offset, len(fork))
    return out + body + fork


def build(recipe):
    out = bytearray(recipe.get("prefix", "").encode())
    base = len(out)
    central = bytearray()
    described = []
    entries = recipe.get("entries", [])
    records = []
    for index, entry in enumerate(entries):
        name = entry["name"].encode("utf-8")
        if "same_record_as" in entry:
            method, crc, csize, usize, local_offset, external = records[entry["same_record_as"]]
            central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, (3 << 8) | 30, 20, 0, method, DOS_TIME,
                                   DOS_DATE, crc, csize, usize, len(name), 0, 0, 0, 0, external, local_offset)
            central += name
            described.append({"name": entry["name"], "local_offset": local_offset + base,
                              "data_offset": None, "data_size": csize})
            records.append(records[entry["same_record_as"]])
            continue
        kind = entry.get("kind", "dir" if entry["name"].endswith("/") else "file")
        extra = b""
        method = 0
        if kind == "dir":
            payload, mode = b"", entry.get("mode", S_IFDIR | 0o755)
            usize = 0
        elif kind == "symlink":
            payload, mode = entry["target"].encode("utf-8"), entry.get("mode", S_IFLNK | 0o777)
            usize = len(payload)
        else:
            content = apple_double(entry) if kind == "appledouble" else content_of(entry)
            mode = entry.get("mode", S_IFREG | 0o644)
            if entry.get("lzma2"):
                dict_size = entry.get("lzma_dict", 1 << 20)
                stream = lzma.compress(content, format=lzma.FORMAT_RAW,
                                       filters=[{"id": lzma.FILTER_LZMA2, "dict_size": dict_size,
                                                                    "preset": entry.get("lzma_preset", 6)}])
                stream = stream[:len(stream) - entry.get("lzma_cut", 0)]
                prop = entry.get("lzma_property", lzma2_property(dict_size))
                payload = bytes([prop]) + stream
                extra = str(entry.get("lzma_size", str(len(content)))).encode()
            else:
                payload = content
            usize = len(payload)
            if entry.get("method", "deflate") == "deflate":
                method = 8
        crc = entry.get("crc", zlib.crc32(payload) & 0xFFFFFFFF)
        if method == 8:
            packer = zlib.compressobj(6, zlib.DEFLATED, -15)
            stored = packer.compress(payload) + packer.flush()
        else:
            stored = payload
        if "extra" in entry:
            extra = entry["extra"].encode()
        stored = bytearray(stored)
        for flip in recipe.get("flip", []):
            if flip["entry"] == index:
                stored[flip["offset"]] ^= 0xFF
        local_offset = len(out) - base
        usize = entry.get("size", usize)
        csize = entry.get("stored_size", len(stored))
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, DOS_TIME, DOS_DATE, crc, csize, usize,
                           len(name), len(extra))
        out += name + extra
        data_offset = len(out)
        out += stored
        if entry.get("no_unix"):
            made_by, external = 20, 0x10 if kind == "dir" else 0
        else:
            made_by, external = (3 << 8) | 30, (mode << 16) | (0x10 if kind == "dir" else 0)
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, made_by, 20, 0, method, DOS_TIME, DOS_DATE, crc,
                               csize, usize, len(name), 0, 0, 0, 0, external, local_offset)
        records.append((method, crc, csize, usize, local_offset, external))
        central += name
        described.append({"name": entry["name"], "local_offset": local_offset + base, "data_offset": data_offset,
                          "data_size": len(stored)})
    central_offset = len(out)
    comment = recipe.get("comment", "").encode()
    out += central
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central),
                       central_offset - base, len(comment)) + comment
    for offset in recipe.get("flip_abs", []):
        out[offset] ^= 0xFF
    truncate = recipe.get("truncate")
    if truncate is not None:
        out = out[:truncate] if truncate >= 0 else out[:len(out) + truncate]
    return bytes(out), {"entries": described, "central_offset": central_offset, "size": len(out)}


def main():
    if len(sys.argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    recipe = json.load(open(sys.argv[2]) if len(sys.argv) > 2 else sys.stdin)
    data, description = build(recipe)
    with open(sys.argv[1], "wb") as f:
        f.write(data)
    json.dump(description, sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
