"""Shared fixture of the Setup end-to-end tests: a private copy of the built Setup with its engine and
crash reporter, a platform settings file that roots every machine folder in a temporary folder, a
scenario file for the stand-in engine, and a run helper with a time-out.

The pipe client below speaks the packet format on its own (struct, os.mkfifo), independently of the
C++ implementation, so a layout mistake on both ends cannot cancel out."""

import errno
import glob
import os
import shutil
import sqlite3
import struct
import subprocess
import tempfile
import time
import xml.etree.ElementTree as ET

BIN_DIR = os.environ.get("TAVIX_BIN_DIR", "")

HEADER = struct.Struct("<iiI")
MAX_PACKET = 409600


class SetupFixture:
    def __init__(self, engine="KSPIM.dylib", scenario=None, crash_reporter=True, settings=None):
        self.dir = tempfile.mkdtemp(prefix="setup-e2e-")
        self.app = os.path.join(self.dir, "app")
        self.root = os.path.join(self.dir, "root")
        os.makedirs(self.app)
        os.makedirs(self.root)
        self.setup = os.path.join(self.app, "Setup")
        shutil.copy2(os.path.join(BIN_DIR, "Setup"), self.setup)
        for extra in glob.glob(os.path.join(BIN_DIR, "Setup.*")):
            shutil.copy2(extra, self.app)
        if engine:
            for f in glob.glob(os.path.join(BIN_DIR, engine + "*")):
                shutil.copy2(f, os.path.join(self.app, os.path.basename(f).replace(engine, "KSPIM.dylib")))
        if crash_reporter:
            shutil.copytree(os.path.join(BIN_DIR, "OrlexCrashReporter.framework"),
                            os.path.join(self.app, "OrlexCrashReporter.framework"))
        with open(os.path.join(self.app, "platform.conf"), "w") as f:
            f.write("root=%s\n" % self.root)
            f.write("codesign_anchor=%s\n" % os.environ.get("TAVIX_CODESIGN_ANCHOR", ""))
            for key, value in (settings or {}).items():
                f.write("%s=%s\n" % (key, value))
        os.chmod(os.path.join(self.app, "platform.conf"), 0o644)
        if scenario is not None:
            self.set_scenario(scenario)

    def set_scenario(self, text):
        with open(os.path.join(self.app, "KSPIM.scenario"), "w") as f:
            f.write(text)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def log_text(self):
        found = glob.glob(os.path.join(self.root, "**", "Install.log"), recursive=True)
        return read(found[0]) if found else ""

    def installed_products(self):
        """The product rows of the engine's install database (none when it was never created)."""
        found = glob.glob(os.path.join(self.root, "**", "kspim.db"), recursive=True)
        if not found:
            return []
        with sqlite3.connect(found[0]) as conn:
            return conn.execute("SELECT QadraCode, ProductVersion, Status FROM product_installation_info").fetchall()

    def session_record_folder(self):
        found = glob.glob(os.path.join(self.root, "**", "KSPIMSession"), recursive=True)
        return found[0] if found else None

    def run(self, *args, timeout=30):
        # Bytes, decoded without newline translation: the carriage returns are part of the output.
        r = subprocess.run([self.setup, *args], capture_output=True, timeout=timeout, cwd=self.dir,
                           stdin=subprocess.DEVNULL)
        r.stdout, r.stderr = r.stdout.decode(), r.stderr.decode()
        return r

    def start(self, *args):
        return subprocess.Popen([self.setup, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                cwd=self.dir, stdin=subprocess.DEVNULL)


class PipeClient:
    """The launching side of the link: writes NAME_OUT, reads NAME_IN."""

    def __init__(self, name, create=True):
        """create: make both FIFOs now; otherwise connect() waits for Setup to make them."""
        self.name = name
        self.out_path = "/tmp/%s_OUT" % name
        self.in_path = "/tmp/%s_IN" % name
        self.rfd = self.wfd = None
        self.buffer = b""
        if create:
            for p in (self.out_path, self.in_path):
                if os.path.lexists(p):
                    os.unlink(p)
                os.mkfifo(p, 0o600)
            self.rfd = os.open(self.in_path, os.O_RDONLY | os.O_NONBLOCK)

    def connect(self, timeout=10):
        deadline = time.monotonic() + timeout
        while self.rfd is None:
            if os.path.exists(self.in_path) and os.path.exists(self.out_path):
                self.rfd = os.open(self.in_path, os.O_RDONLY | os.O_NONBLOCK)
            elif time.monotonic() > deadline:
                raise TimeoutError("Setup made no FIFOs")
            else:
                time.sleep(0.02)
        while True:
            try:
                self.wfd = os.open(self.out_path, os.O_WRONLY | os.O_NONBLOCK)
                os.set_blocking(self.wfd, True)
                return
            except OSError as e:
                if e.errno != errno.ENXIO or time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    def send(self, text, kind=10, word=0xFFFF):
        data = text.encode("utf-8") + b"\0"
        os.write(self.wfd, HEADER.pack(kind, word, len(data)) + data)

    def _read_exact(self, n, deadline):
        while len(self.buffer) < n:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no packet from Setup")
            try:
                chunk = os.read(self.rfd, 65536)
            except BlockingIOError:
                time.sleep(0.005)
                continue
            if not chunk:
                if len(self.buffer) < n:
                    time.sleep(0.005)
                    continue
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def receive(self, timeout=10):
        deadline = time.monotonic() + timeout
        kind, word, length = HEADER.unpack(self._read_exact(HEADER.size, deadline))
        assert length <= MAX_PACKET, length
        body = self._read_exact(length, deadline)
        assert kind == 10 and word == 0xFFFF, (kind, word)
        return body.split(b"\0", 1)[0].decode("utf-8")

    def receive_until(self, predicate, timeout=15):
        """Reads documents until one satisfies predicate; returns (that document, all read before)."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            text = self.receive(timeout=max(0.1, deadline - time.monotonic()))
            if predicate(text):
                return text, seen
            seen.append(text)

    def close(self):
        for fd in (self.rfd, self.wfd):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.rfd = self.wfd = None
        for p in (self.out_path, self.in_path):
            if os.path.lexists(p):
                os.unlink(p)


def entity_bomb(document, entity_bytes, uses):
    """The document with one internal entity of entity_bytes characters declared in front of it and
    referenced `uses` times at the marker "@REFS@": far more text than the document holds."""
    root = document.split("<", 2)[1].split(">", 1)[0].split()[0]
    declaration = '<!DOCTYPE %s [<!ENTITY big "%s">]>' % (root, "x" * entity_bytes)
    return declaration + document.replace("@REFS@", "&big;" * uses)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def message(name, data=""):
    return "<ROVoderMsg><MsgName>%s</MsgName><MsgData>%s</MsgData></ROVoderMsg>" % (name, data)


def parse(text):
    root = ET.fromstring(text)
    return root.findtext("MsgName"), root.find("MsgData")


def name_of(text):
    try:
        return parse(text)[0]
    except ET.ParseError:
        return None
