#!/usr/bin/env python3
"""An independent peer for the pipe link, written from the wire format alone (struct, os.mkfifo).

Usage: pipe_peer.py NAME MODE
  The launched side of the link "/tmp/NAME": reads NAME_OUT, writes NAME_IN.
  MODE "echo":     create the FIFOs (0600) when missing, then answer each packet with "py:" + text
                   until "quit" (answered "bye"); every header is checked.
  MODE "oversize": after the first packet, send a header announcing 409,601 bytes and wait for the
                   other side to go away.
Exit 0 on success; 2 with a message on a format error; 4 when the other side never came.
"""
import errno
import os
import stat
import struct
import sys
import time

MAX_LENGTH = 409600
HEADER = struct.Struct("<iiI")


def fail(message):
    print(message, flush=True)
    sys.exit(2)


def read_exact(fd, size):
    data = b""
    while len(data) < size:
        chunk = os.read(fd, size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_packet(fd):
    header = read_exact(fd, HEADER.size)
    if header is None:
        return None
    kind, word, length = HEADER.unpack(header)
    if kind != 10 or word != 0xFFFF:
        fail("bad header words %r %r" % (kind, word))
    if length < 1 or length > MAX_LENGTH:
        fail("bad length %d" % length)
    body = read_exact(fd, length)
    if body is None:
        fail("short body")
    if body[-1] != 0 or b"\0" in body[:-1]:
        fail("body is not text with one terminating zero")
    return body[:-1]


def write_packet(fd, text):
    data = HEADER.pack(10, 0xFFFF, len(text) + 1) + text + b"\0"
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


def main():
    name, mode = sys.argv[1], sys.argv[2]
    read_path, write_path = "/tmp/%s_OUT" % name, "/tmp/%s_IN" % name
    for path in (write_path, read_path):
        try:
            os.mkfifo(path, 0o600)
        except FileExistsError:
            pass
        info = os.lstat(path)
        if not stat.S_ISFIFO(info.st_mode) or info.st_mode & 0o077:
            fail("%s is not a private FIFO" % path)
    rfd = os.open(read_path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
    wfd = -1
    deadline = time.monotonic() + 20
    while wfd < 0:
        try:
            wfd = os.open(write_path, os.O_WRONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError as error:
            if error.errno != errno.ENXIO or time.monotonic() > deadline:
                sys.exit(4)
            time.sleep(0.05)
    os.set_blocking(rfd, True)
    os.set_blocking(wfd, True)
    # Until the other side opens its write end, reads see end of file.
    while True:
        packet = read_packet(rfd)
        if packet is not None:
            break
        if time.monotonic() > deadline:
            sys.exit(4)
        time.sleep(0.01)
    if mode == "oversize":
        os.write(wfd, HEADER.pack(10, 0xFFFF, MAX_LENGTH + 1))
        while os.read(rfd, 65536):
            pass
        return
    while packet is not None:
        if packet == b"quit":
            write_packet(wfd, b"bye")
            return
        write_packet(wfd, b"py:" + packet)
        packet = read_packet(rfd)
    fail("link ended before quit")


if __name__ == "__main__":
    main()
