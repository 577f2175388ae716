"""The message gateway over real FIFOs against an independent peer.

The peer below is written from the packet format alone (a 12-byte header of three little-endian 32-bit
words: kind, second word, length = text bytes + 1; then the text and a zero byte) and builds and reads
the BootStrapMsg envelope with ElementTree, so a layout mistake shared by both ends of the C++ link
cannot hide here. The other end is gateway_probe, one MessageGateway in its own process."""

import errno
import os
import select
import shutil
import struct
import subprocess
import tempfile
import time
import unittest
import uuid
import xml.etree.ElementTree as ET

PROBE = os.environ.get("GATEWAY_PROBE", "")
HEADER = struct.Struct("<iiI")


def envelope(name, data):
    root = ET.Element("BootStrapMsg")
    ET.SubElement(root, "MsgName").text = name
    ET.SubElement(root, "MsgData").text = data
    return ET.tostring(root, encoding="unicode")


class Peer:
    """One side of the link: reads one FIFO, writes the other."""

    def __init__(self, name, reads, writes):
        self.read_path = "/tmp/%s_%s" % (name, reads)
        self.write_path = "/tmp/%s_%s" % (name, writes)
        self.rfd = self.wfd = None
        self.buffer = b""

    def make_fifos(self):
        for path in (self.read_path, self.write_path):
            os.mkfifo(path, 0o600)

    def open(self, timeout=20):
        self.rfd = os.open(self.read_path, os.O_RDONLY | os.O_NONBLOCK)
        deadline = time.time() + timeout
        while True:
            try:
                self.wfd = os.open(self.write_path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as e:
                if e.errno != errno.ENXIO or time.time() > deadline:
                    raise
                time.sleep(0.01)
        os.set_blocking(self.wfd, True)

    def send(self, text, kind=10, second=0xFFFF):
        body = text.encode() + b"\0"
        os.write(self.wfd, HEADER.pack(kind, second, len(body)) + body)

    def receive(self, timeout=20):
        deadline = time.time() + timeout
        while True:
            if len(self.buffer) >= HEADER.size:
                kind, second, length = HEADER.unpack(self.buffer[:HEADER.size])
                if len(self.buffer) >= HEADER.size + length:
                    body = self.buffer[HEADER.size:HEADER.size + length]
                    self.buffer = self.buffer[HEADER.size + length:]
                    return kind, second, length, body
            left = deadline - time.time()
            if left <= 0:
                raise TimeoutError("no packet")
            ready, _, _ = select.select([self.rfd], [], [], left)
            if ready:
                chunk = os.read(self.rfd, 65536)
                if not chunk:
                    raise EOFError("link closed")
                self.buffer += chunk

    def close(self):
        for fd in (self.rfd, self.wfd):
            if fd is not None:
                os.close(fd)
        self.rfd = self.wfd = None

    def remove(self):
        self.close()
        for path in (self.read_path, self.write_path):
            if os.path.lexists(path):
                os.unlink(path)


class GatewayPeerTest(unittest.TestCase):
    def setUp(self):
        self.name = str(uuid.uuid4()).upper()
        self.procs = []
        self.peers = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=10)
            p.stdout.close()
            p.stderr.close()
        for peer in self.peers:
            peer.remove()

    def start_probe(self, side):
        p = subprocess.Popen([PROBE, side, self.name], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, text=True)
        self.procs.append(p)
        return p

    def finish(self, p):
        out, err = p.communicate(timeout=40)
        return p.returncode, out, err

    def check_hello(self, peer):
        kind, second, length, body = peer.receive()
        self.assertEqual((kind, second), (10, 0xFFFF))
        self.assertEqual(body[-1:], b"\0")
        text = body[:-1].decode()
        self.assertEqual(length, len(text.encode()) + 1)
        doc = ET.fromstring(text)
        self.assertEqual(doc.tag, "BootStrapMsg")
        self.assertEqual([c.tag for c in doc], ["MsgName", "MsgData"])
        self.assertEqual(doc.find("MsgName").text, "hello")
        # The data's markup travels escaped and comes back unchanged.
        self.assertEqual(doc.find("MsgData").text, "<messageData><a>1&amp;2</a></messageData>")

    def test_parent_side_routes_and_turns_a_terminated_link_into_generic_error(self):
        peer = Peer(self.name, reads="OUT", writes="IN")  # the helper's side
        self.peers.append(peer)
        peer.make_fifos()
        p = self.start_probe("parent")
        peer.open()
        self.check_hello(peer)
        peer.send(envelope("echo", "<x a=\"1\">y &amp; z</x>"))
        kind, second, _, body = peer.receive()
        doc = ET.fromstring(body[:-1].decode())
        self.assertEqual(doc.find("MsgName").text, "echoed")
        self.assertEqual(doc.find("MsgData").text, "<x a=\"1\">y &amp; z</x>")
        # A text that is no envelope is dropped on the listener thread; the process goes on.
        peer.send("not an envelope")
        peer.send("Terminate channel")
        code, out, err = self.finish(p)
        self.assertEqual(code, 0, err)
        lines = out.splitlines()
        self.assertIn("DELIVER 1 echo <x a=\"1\">y &amp; z</x>", lines)
        self.assertIn("DELIVER 0 genericError ", lines)
        self.assertIn("Dropped a message from the pipe", err)
        self.assertIn("readPacket: Failed to ReadPacket", err)

    def test_helper_side_quits_when_the_parent_goes_away(self):
        peer = Peer(self.name, reads="IN", writes="OUT")  # the parent's side
        self.peers.append(peer)
        peer.make_fifos()
        p = self.start_probe("helper")
        peer.open()
        self.check_hello(peer)
        peer.close()
        code, out, err = self.finish(p)
        self.assertEqual(code, 0, err)
        self.assertIn("DELIVER 1 quit ", out.splitlines())

    @unittest.skipUnless(os.geteuid() == 0, "needs root: makes a FIFO of another user")
    def test_fifo_of_another_user_is_refused(self):
        peer = Peer(self.name, reads="OUT", writes="IN")
        self.peers.append(peer)
        peer.make_fifos()
        os.chown(peer.read_path, 65534, 65534)
        p = self.start_probe("parent")
        code, out, err = self.finish(p)
        self.assertEqual(code, 3, err)
        self.assertIn("CONNECT FAILED", out)
        self.assertIn("Error initializing IPC", err)


if __name__ == "__main__":
    unittest.main()
