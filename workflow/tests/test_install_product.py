"""End-to-end silent product install (application mode 0) with the built Install bundle: the parent
instance starts the privileged helper tool and has it start the elevated helper instance, takes the
installer locks, finds no services (the offline path), has the helper install the desktop application
from the installer's own runtime payload with the OrlexPIM stand-in, moves to the installer copy in the
shared runtime folder, installs the demo product with the KSIM stand-in, starts the desktop application
and launches the product as the console user. With the local services up (over HTTPS, certified by a
test authority of the run) and the console user signed in with the local broker, the run reports its
events (start, desktop application and product installs) to both analytics services in order and asks for the feature flags with its key and the user's token.

Each run gets a private bundle, machine root, helper tool and lock key file (see test_install_start.py).
Runs as root only: the elevation of a non-root user needs the system's prompt."""

import os
import pwd
import re
import shutil
import signal
import socket
import ctypes
import errno
import json
import sqlite3
import ssl
import stat
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

import test_install_start as start

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import squidfixture  # noqa: E402

BIN = os.environ.get("TAVIX_BIN", "")
DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "demo")


class ProductLayout(start.Fixture):
    def __init__(self, config, ksim_scenario=None, settings="", console_user="nobody"):
        super().__init__()
        with open(os.path.join(DEMO, "Driver.xml")) as f:
            driver = f.read().replace("@PAYLOAD@", "./DEMO/")
        driver = driver.replace("</EsdDirectory>", "</EsdDirectory>\n    <MinimumSupportedRuntimeVersion>1.0"
                                                   "</MinimumSupportedRuntimeVersion>")
        self.write("products/Driver.xml", driver)
        shutil.copytree(os.path.join(DEMO, "payload"), os.path.join(self.app, "products", "DEMO"))
        self.write("products/DEMO/Application.json", '{"SupportedLanguages": {"Language": ["en_US"]}}\n')
        self.write("resources/Config.xml", config)
        self.write("common/osx10/packages/ApplicationInfo.xml", "<ApplicationInfo/>\n")
        pim = os.path.join(self.app, "resources", "osx10")
        os.makedirs(pim, exist_ok=True)
        shutil.copy(os.path.join(BIN, "OrlexPIM.dylib"), pim)
        # The runtime payload the desktop application's installer lays out: KSBox with the engines and a
        # copy of the installer, and the desktop application itself (a stub that notes its arguments).
        box = os.path.join(self.app, "common", "osx10", "Orlex Desktop Common", "KSBox")
        os.makedirs(box)
        for lib in ("KSIM.dylib", "KSPIM.dylib"):
            shutil.copy(os.path.join(BIN, lib), box)
        if ksim_scenario:
            with open(os.path.join(box, "KSIM.scenario"), "w") as f:
                f.write(ksim_scenario)
        # Locks on a key file of this run, short waits, and the console user the product is launched as;
        # the shared runtime's copy of the installer and the helper tool's staged copy keep the same
        # settings.
        open(os.path.join(self.dir, "lock.key"), "w").close()
        conf = os.path.join(self.bundle, "Contents", "Resources", "platform.conf")
        with open(conf, "a") as f:
            f.write("installer_lock_key_file=%s\nhelper_link_connect_ms=20000\nworkflow_launch_pause_ms=100\n"
                    "console_user=%s\n%s" % (os.path.join(self.dir, "lock.key"), console_user, settings))
        shutil.copytree(self.bundle, os.path.join(box, "Install.app"), symlinks=True)
        # The privileged helper tool, installed into root-owned folders of this run; the installer
        # starts (blesses) it and has it start the elevated helper instance. It ends itself when idle.
        os.chmod(self.dir, 0o755)
        # The log goes below the console user's home, which the private root holds too.
        user = pwd.getpwnam(console_user)
        os.makedirs(self.root + user.pw_dir, exist_ok=True)
        os.chown(self.root + user.pw_dir, user.pw_uid, user.pw_gid)
        tool_dir = os.path.join(self.dir, "tool")
        os.makedirs(tool_dir)
        self.tool = os.path.join(tool_dir, "com.orlex.LVHelperTool")
        shutil.copy(os.path.join(BIN, "helper_tool", "com.orlex.LVHelperTool"), self.tool)
        self.tool_socket = os.path.join(self.dir, "tool.sock")
        with open(os.path.join(tool_dir, "platform.conf"), "w") as f:
            f.write("helper_tool_socket=%s\ncodesign_anchor=%s\nhelper_tool_staging=%s\nhelper_tool_idle_ms=3000\n"
                    "console_user=%s\n" % (self.tool_socket, self.anchor, os.path.join(self.dir, "staging"), console_user))
        shutil.copy(conf, os.path.join(tool_dir, "helper_platform.conf"))
        with open(conf, "a") as f:
            f.write("helper_tool=%s\nhelper_tool_socket=%s\nhelper_poll_ms=50\nhelper_tool_reply_ms=20000\n"
                    % (self.tool, self.tool_socket))
        self.started = os.path.join(self.dir, "desktop-app-started")
        olv = self.write("common/osx10/OLV/Lumivex.app/Contents/MacOS/Lumivex",
                         '#!/bin/sh\necho "$@" > "%s"\n' % self.started)
        os.chmod(olv, 0o755)
        # The product's program notes who started it; the product is launched as the console user of the
        # settings, who can reach the private root and the note's folder.
        self.launched = os.path.join(self.dir, "launched")
        os.makedirs(self.launched)
        os.chmod(self.launched, 0o777)
        program = os.path.join(self.app, "products", "DEMO", "bin", "demo")
        with open(program, "w") as f:
            f.write('#!/bin/sh\nid -u > "%s/uid"\n' % self.launched)
        os.chmod(program, 0o755)
        self.sign("Install.app/Contents/MacOS/Install", "products/Driver.xml", "products/DEMO/Application.json",
                  "resources/Config.xml", "common/osx10/packages/ApplicationInfo.xml")

    def stop_tool(self):
        """Ends the helper tool of this run if it still listens (it is root's, found by its socket's peer)."""
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(5)
                s.connect(self.tool_socket)
                pid, _, _ = struct.unpack("3i", s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
        except OSError:
            return
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 10
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
            time.sleep(0.02)

    def cleanup(self):
        self.stop_tool()
        super().cleanup()

    def launched_uid(self, timeout=10):
        """The user id the product was started as; None when it did not start within the time-out."""
        note = os.path.join(self.launched, "uid")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(note):
                with open(note) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            time.sleep(0.05)
        return None


class SuiteLayout(ProductLayout):
    """Three products of a suite, the second one not selected; the first may name a conflicting
    process."""

    def __init__(self, conflicting=""):
        super().__init__(SKIP_LAUNCH)
        os.remove(os.path.join(self.app, "products", "Driver.xml"))
        conflict = ("<ConflictingProcesses><ConflictingProcess>%s</ConflictingProcess></ConflictingProcesses>"
                    % conflicting) if conflicting else ""
        products = "".join(
            "<ProductInfo><Name>%s</Name><IsSelected>%s</IsSelected><InstallerType>KS</InstallerType>%s"
            "<InstallData><KSData><QADRACode>%s</QADRACode><VantelVersion>1.0.0</VantelVersion>"
            "<Platform>osx10</Platform><EsdDirectory>./products/%s/</EsdDirectory></KSData></InstallData>"
            "</ProductInfo>" % (code, selected, conflict if code == "ONE" else "", code, code)
            for code, selected in (("ONE", "true"), ("TWO", "false"), ("THREE", "true")))
        self.write("products/SuiteInfo.xml",
                   "<SuiteInfo><SuiteName>Demo Suite</SuiteName><VantelVersion>1.0</VantelVersion>"
                   "<MinimumSupportedRuntimeVersion>1.0</MinimumSupportedRuntimeVersion><ProductInfos>%s"
                   "</ProductInfos></SuiteInfo>\n" % products)
        members = ["Install.app/Contents/MacOS/Install", "products/SuiteInfo.xml", "resources/Config.xml",
                   "common/osx10/packages/ApplicationInfo.xml"]
        for code in ("ONE", "TWO", "THREE"):
            shutil.copytree(os.path.join(DEMO, "payload"), os.path.join(self.app, "products", code))
            self.write("products/%s/Application.json" % code, '{"SupportedLanguages": {"Language": ["en_US"]}}\n')
            members.append("products/%s/Application.json" % code)
        self.sign(*members)


SKIP_LAUNCH = "<Config><UIConfig><SkipLaunch>true</SkipLaunch></UIConfig></Config>\n"
# The data-collection notice is not shown either (a silent run that shows it turns analytics off).
QUIET_CONFIG = ("<Config><UIConfig><SkipLaunch>true</SkipLaunch><HidePIIScreen>true</HidePIIScreen></UIConfig>"
                "</Config>\n")
LOCK_IDS = (36875944, 1133816989, 19791198)  # bootstrapper, Brek and installation locks


def fifos():
    names = set()
    for name in os.listdir("/tmp"):
        try:
            if stat.S_ISFIFO(os.lstat(os.path.join("/tmp", name)).st_mode):
                names.add(name)
        except OSError:
            pass
    return names


def run_fifos(before, log):
    """The FIFOs in /tmp made since `before` that belong to the pipe links named in this run's log."""
    return sorted(name for name in fifos() - before if name.split("_")[0] in log)


def remove_run_leftovers(fixture, before, log):
    """Whatever a failed run left of its pipe links' FIFOs, and the semaphore sets keyed by its lock key
    file (the machine-wide mutex keeps its set for other installers)."""
    for name in run_fifos(before, log):
        os.unlink(os.path.join("/tmp", name))
    st = os.stat(os.path.join(fixture.dir, "lock.key"))
    for lock in LOCK_IDS:
        key = ((lock & 0xFF) << 24) | ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF)
        subprocess.run(["ipcrm", "-S", hex(key)], capture_output=True, timeout=30)


def of_the_run(fx, program):
    """Whether an Install program belongs to this run: it lies in the run's folder (the helper's staged
    copy and the shared runtime's copy are there too), or its bundle's settings name the run's private
    root (the relaunched copy in the temporary folder)."""
    if not program.endswith("/Install"):
        return False
    if program.startswith(fx.dir + "/"):
        return True
    conf = os.path.join(os.path.dirname(os.path.dirname(program)), "Resources", "platform.conf")
    try:
        with open(conf) as f:
            return fx.root in f.read()
    except OSError:
        return False


def install_processes(fx):
    """(pid, argv) of the Install processes of this run still alive."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                argv = [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
            with open("/proc/%s/stat" % pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    continue
        except (OSError, IndexError):
            continue
        if argv and of_the_run(fx, argv[0]):
            found.append((int(pid), argv))
    return found


def helper_processes(fx):
    return [(pid, argv) for pid, argv in install_processes(fx) if any(a.startswith("--pipename=") for a in argv)]


class BackgroundRun:
    """A run of the installer whose standard output is read while it runs; whatever of the run is still
    alive at the end of the test is killed."""

    def __init__(self, test, fx, *args, command=None, **popen):
        """Runs the layout's installer with the arguments, or the command given instead (with further
        arguments of subprocess.Popen)."""
        self.fx = fx
        popen.setdefault("stdin", subprocess.DEVNULL)
        self.proc = subprocess.Popen(command or [fx.exe, *args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     cwd=fx.dir, **popen)
        self.chunks = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        test.addCleanup(self._end)

    def _read(self):
        for chunk in iter(lambda: os.read(self.proc.stdout.fileno(), 4096), b""):
            self.chunks.append(chunk)

    def out(self):
        return b"".join(self.chunks).decode(errors="replace")

    def progress(self):
        return [int(p) for p in re.findall(r"Progress: (\d+)%", self.out())]

    def wait_for(self, condition, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = condition()
            if value:
                return value
            time.sleep(0.05)
        return condition()

    def finish(self, timeout):
        """The run's output once it has ended (its output closed and the first process gone); None when
        it is still running after the time-out."""
        self.reader.join(timeout)
        if self.reader.is_alive():
            return None
        try:
            self.proc.wait(timeout=max(1, timeout))
        except subprocess.TimeoutExpired:
            return None
        return self.out()

    def _end(self):
        for pid, argv in install_processes(self.fx):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
            # A relaunched copy left running leaves its folder in the temporary folder.
            if not argv[0].startswith(self.fx.dir + "/"):
                shutil.rmtree(os.path.dirname(argv[0].rsplit("/Install.app/", 1)[0] + "/Install.app"), True)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(10)
        self.proc.stdout.close()


class HeldMutex:
    """Holds a machine-wide installer mutex (one System V semaphore: 1 free, 0 held) the way another
    installer would, on the run's key file; the set is removed again afterwards."""

    def __init__(self, key_file, lock_id):
        self.libc = ctypes.CDLL(None, use_errno=True)
        key = self.libc.ftok(key_file.encode(), lock_id)
        self.set = self.libc.semget(key, 1, 0o1000 | 0o666)  # IPC_CREAT
        assert self.set != -1, os.strerror(ctypes.get_errno())
        assert self.libc.semctl(self.set, 0, 16, ctypes.c_int(1)) == 0  # SETVAL
        # struct sembuf {sem_num 0, sem_op -1, sem_flg SEM_UNDO | IPC_NOWAIT}
        buf = (ctypes.c_short * 3)(0, -1, 0x1000 | 0o4000)
        assert self.libc.semop(self.set, buf, 1) == 0, os.strerror(ctypes.get_errno())

    def release(self):
        self.libc.semctl(self.set, 0, 0)  # IPC_RMID


def set_exists(key_file, lock_id):
    libc = ctypes.CDLL(None, use_errno=True)
    key = libc.ftok(key_file.encode(), lock_id)
    if libc.semget(key, 0, 0) != -1:
        return True
    return ctypes.get_errno() != errno.ENOENT


class Services:
    """The local web services on loopback, over HTTPS with a certificate of a test authority made for
    this run, or over plain HTTP (for the local sign-in broker, which trusts only the system's
    authorities); `settings` points the installer at them."""

    def __init__(self, folder, tls=True):
        self.folder = folder
        data = os.path.join(folder, "data")
        os.makedirs(data)
        port_file = os.path.join(folder, "port")
        command = [os.path.join(BIN, "services"), "--data", data, "--port-file", port_file]
        self.ca = None
        self.context = None
        if tls:
            ca_key, ca, key, csr, cert, ext = (os.path.join(folder, n) for n in (
                "ca.key", "ca.pem", "leaf.key", "leaf.csr", "leaf.pem", "leaf.ext"))
            with open(ext, "w") as f:
                f.write("subjectAltName=IP:127.0.0.1\n")
            curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
            for cmd in (["req", "-x509", *curve, "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Test CA"],
                        ["req", *curve, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"],
                        ["x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
                         "-days", "2", "-extfile", ext]):
                subprocess.run(["openssl", *cmd], check=True, capture_output=True, timeout=30)
            self.ca = ca
            self.context = ssl.create_default_context(cafile=ca)
            command += ["--tls-cert", cert, "--tls-key", key]
        self.proc = subprocess.Popen(command, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(port_file) and time.monotonic() < deadline:
            time.sleep(0.02)
        with open(port_file) as f:
            self.origin = "%s://127.0.0.1:%d" % ("https" if tls else "http", int(f.read().strip()))

    def settings(self, broker):
        origins = "".join("%s=%s\n" % (key, self.origin) for key in (
            "ondra_url_PROD", "ondra_cdn_url_PROD", "ets_base_url", "ingest_base_url", "identity_url_PROD",
            "delegation_url_PROD"))
        return ("ca_bundle=%s\nwebsite_url=%s/\nsignin_broker_path=%s\nsignin_broker_url_PROD=%s\n"
                "signin_wait_profile_ms=10000\n%s"
                % (self.ca, self.origin, os.path.join(BIN, "Zorvik.framework", "Zorvik"), broker.origin, origins))

    def control(self, path):
        request = urllib.request.Request(self.origin + "/_control/" + path, data=b"", method="POST")
        with urllib.request.urlopen(request, context=self.context, timeout=10) as r:
            return r.read().decode()

    def received(self, control):
        with urllib.request.urlopen(self.origin + "/_control/%s/received" % control, context=self.context,
                                    timeout=10) as r:
            return json.load(r)

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def assert_installed(test, fx):
    """The shared runtime, the demo product's files and its database row are in the run's root."""
    common = os.path.join(fx.root, "var", "lib", "Orlex", "Orlex Desktop Common", "KSBox")
    test.assertTrue(os.path.exists(os.path.join(common, "KSIM.dylib")))
    test.assertTrue(os.path.exists(os.path.join(fx.root, "opt", "DEMO", "bin", "demo")))
    db = sqlite3.connect(os.path.join(fx.root, "var", "lib", "Orlex", "caps", "kspim.db"))
    try:
        tables = [t for (t,) in db.execute("SELECT name FROM sqlite_master WHERE type='table'")]
        rows = [row for t in tables for row in db.execute('SELECT * FROM "%s"' % t.replace('"', '""'))]
    finally:
        db.close()
    test.assertTrue(any("DEMO" in str(row) for row in rows), rows)
    # Both helpers were ended by the parent's "quit", not by the end of its link.
    test.assertNotIn("The link to the parent instance is lost", fx.log_text())


@unittest.skipUnless(os.geteuid() == 0, "needs root: the helper instance is started directly only by root")
class InstallProductTest(unittest.TestCase):
    def run_install(self, config, before_run=None, ksim_scenario=None):
        self.fx = ProductLayout(config, ksim_scenario)
        self.addCleanup(self.fx.cleanup)
        before = self.fifos_before = fifos()
        fx = self.fx
        self.addCleanup(lambda: remove_run_leftovers(fx, before, fx.log_text()))
        if before_run:
            before_run(self.fx)
        return self.fx.run("--silent=1", "--proxyPassword=" + start.CANARY, timeout=300)

    def test_engine_errors_end_the_run_with_their_code(self):
        for code, expected in ((77, 77), (130, 0)):
            with self.subTest(code=code):
                r = self.run_install(SKIP_LAUNCH, ksim_scenario="fail_at=40\nerror_code=%d\n" % code)
                log = self.fx.log_text()
                self.assertEqual(r.returncode, expected, r.stdout + log[-3000:])
                self.assertTrue(r.stdout.endswith("Exit Code: %d          \n" % expected), r.stdout)
                progress = [int(p) for p in re.findall(r"Progress: (\d+)%", r.stdout)]
                self.assertEqual(progress, sorted(progress), "progress never goes down")

    def run_suite(self, conflicting=""):
        self.fx = SuiteLayout(conflicting)
        self.addCleanup(self.fx.cleanup)
        before = fifos()
        fx = self.fx
        self.addCleanup(lambda: remove_run_leftovers(fx, before, fx.log_text()))
        return self.fx.run("--silent=1", timeout=300)

    def test_suite_installs_the_selected_products(self):
        r = self.run_suite()
        log = self.fx.log_text()
        self.assertEqual(r.returncode, 0, r.stdout + log[-3000:])
        progress = [int(p) for p in re.findall(r"Progress: (\d+)%", r.stdout)]
        self.assertEqual(progress, sorted(progress), "progress never goes down")
        self.assertEqual(progress[-1], 100, "the selected products share the suite's progress")
        installed = sorted(os.listdir(os.path.join(self.fx.root, "opt")))
        self.assertIn("ONE", installed)
        self.assertIn("THREE", installed)
        self.assertNotIn("TWO", installed)

    def test_suite_with_a_conflicting_process_running_ends_instead_of_waiting(self):
        blocker = os.path.join(self.dir_for_blocker(), "wfconflict")
        shutil.copy("/bin/sleep", blocker)
        proc = subprocess.Popen([blocker, "120"])
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        r = self.run_suite("wfconflict")
        self.assertNotEqual(r.returncode, 0)
        self.assertRegex(r.stdout, r"Exit Code: [1-9]\d* {10}\n$")
        self.assertFalse(os.path.exists(os.path.join(self.fx.root, "opt", "ONE")))

    def dir_for_blocker(self):
        folder = start.tempfile.mkdtemp(prefix="install-e2e-blocker-")
        self.addCleanup(shutil.rmtree, folder, True)
        return folder

    def test_another_installer_holding_a_lock_ends_the_run_with_81(self):
        held = []

        def hold(fx):
            held.append(HeldMutex(os.path.join(fx.dir, "lock.key"), 36875944))
            self.addCleanup(held[0].release)

        r = self.run_install(start.CONFIG, hold)
        log = self.fx.log_text()
        self.assertEqual(r.returncode, 81, r.stdout + log[-3000:])
        self.assertTrue(r.stdout.endswith("Exit Code: 81          \n"), r.stdout)
        self.assertIn("Failed to acquire Bootstrapper Lock", log)
        # Nothing was installed, and the run's own locks are gone with it.
        self.assertFalse(os.path.exists(os.path.join(self.fx.root, "opt", "DEMO")))
        self.assertFalse(set_exists(os.path.join(self.fx.dir, "lock.key"), 1133816989))

    def test_silent_install_without_services(self):
        r = self.run_install(start.CONFIG)
        log = self.fx.log_text()
        self.assertEqual(r.returncode, 0, r.stdout + log[-3000:])
        self.assertTrue(r.stdout.endswith("Exit Code: 0          \n"), r.stdout)
        progress = [int(p) for p in re.findall(r"Progress: (\d+)%", r.stdout)]
        self.assertEqual(progress[-1], 100)
        self.assertEqual(progress, sorted(progress), "progress never goes down")
        # Both pipe links (to the helper instance and to its shared runtime copy) left no FIFO behind.
        self.assertEqual(run_fifos(self.fifos_before, log), [])
        assert_installed(self, self.fx)
        # The desktop application was started without its window.
        with open(self.fx.started) as f:
            self.assertEqual(f.read().strip(), "--showwindow=false")
        # The product was launched as the console user.
        self.assertEqual(self.fx.launched_uid(), pwd.getpwnam("nobody").pw_uid, log[-3000:])
        # The helper instance was started through the helper tool, from its staged copy, whose run
        # folder goes when the helper instance ends.
        staging = os.path.join(self.fx.dir, "staging")
        self.assertIn("Loaded PIM successfully from path: " + os.path.join(staging, "run-"), log)
        for _ in range(200):
            if not os.listdir(staging):
                break
            time.sleep(0.05)
        self.assertEqual(os.listdir(staging), [])
        self.assertIn("Bootstrapper Lock acquired", log)
        self.assertNotIn(start.CANARY, log)
        # The run's temporary UI folder went with it.
        folders = self.fx.ui_folders()
        self.assertTrue(folders, log[-3000:])
        self.assertEqual([f for f in folders if os.path.exists(f)], [])



def assert_ended_after_lost_helper(test, fx, out, killed_at=None):
    """A run whose helper died: ended with a non-zero code, within the link's time-out of the death,
    its locks released, nothing of it left running, its temporary UI folder gone and nothing else of
    it left in the temporary folder."""
    test.assertIsNotNone(out, "the run did not end")
    if killed_at is not None:
        test.assertLess(time.monotonic() - killed_at, 20, "the run ended later than the link's time-out")
    test.assertRegex(out, r"Exit Code: [1-9]\d* {10}\n$", fx.log_text()[-3000:])
    log = fx.log_text()
    test.assertIn("The link to the helper instance is lost", log)
    for lock in (1133816989, 19791198):  # Brek and installation locks
        test.assertFalse(set_exists(os.path.join(fx.dir, "lock.key"), lock), lock)
    deadline = time.monotonic() + 10
    while install_processes(fx) and time.monotonic() < deadline:
        time.sleep(0.05)
    test.assertEqual(install_processes(fx), [])
    folders = fx.ui_folders()
    test.assertTrue(folders, "the run names its temporary UI folder")
    test.assertEqual([f for f in folders if os.path.exists(f)], [])
    test.assertEqual(fx.temp_leftovers(), [])


@unittest.skipUnless(os.geteuid() == 0, "needs root: the helper instance is started directly only by root")
class LostHelperTest(unittest.TestCase):
    """The helper copy in the shared runtime folder dies during the product install: the run ends."""

    def layout(self, ksim_scenario):
        fx = ProductLayout(SKIP_LAUNCH, ksim_scenario)
        self.addCleanup(fx.cleanup)
        before = fifos()
        self.addCleanup(lambda: remove_run_leftovers(fx, before, fx.log_text()))
        return fx

    def test_helper_killed_mid_install_ends_the_run(self):
        fx = self.layout("steps=200\nstep_delay_ms=200\n")
        run = BackgroundRun(self, fx, "--silent=1")
        shared = os.path.join(fx.root, "var", "lib", "Orlex", "Orlex Desktop Common", "KSBox") + "/"
        copies = run.wait_for(lambda: [p for p, argv in helper_processes(fx) if argv[0].startswith(shared)], 120)
        self.assertTrue(copies, run.out() + fx.log_text()[-3000:])
        # The product's install is under way: its progress moves on.
        start = (run.progress() or [0])[-1]
        self.assertTrue(run.wait_for(lambda: (run.progress() or [0])[-1] >= start + 2, 60), run.out())
        for pid in copies:
            os.kill(pid, signal.SIGKILL)
        killed_at = time.monotonic()
        out = run.finish(30)
        assert_ended_after_lost_helper(self, fx, out, killed_at)
        self.assertFalse(os.path.exists(os.path.join(fx.root, "opt", "DEMO", "bin", "demo")))

    def test_helper_dying_at_the_install_request_ends_the_run(self):
        fx = self.layout("die_at_start=1\n")
        run = BackgroundRun(self, fx, "--silent=1")
        out = run.finish(120)
        assert_ended_after_lost_helper(self, fx, out)
        # The helper copy had taken the request to its engine.
        self.assertIn("Starting the install engine's workflow", fx.log_text())


@unittest.skipUnless(os.geteuid() == 0, "needs root: the helper instance is started directly only by root")
class LostParentTest(unittest.TestCase):
    """The parent instance dies while the helper copy waits for its answer to an engine error (retry,
    skip or cancel): the helper cancels the engine's operation and ends, leaving no process."""

    def test_parent_killed_while_the_helper_waits_for_its_answer(self):
        fx = ProductLayout(SKIP_LAUNCH, "steps=50\nstep_delay_ms=100\nfail_at=60\nerror_code=77\n")
        self.addCleanup(fx.cleanup)
        before = fifos()
        self.addCleanup(lambda: remove_run_leftovers(fx, before, fx.log_text()))
        run = BackgroundRun(self, fx, "--silent=1")
        shared = os.path.join(fx.root, "var", "lib", "Orlex", "Orlex Desktop Common", "KSBox") + "/"
        copies = run.wait_for(lambda: [p for p, argv in helper_processes(fx) if argv[0].startswith(shared)], 120)
        self.assertTrue(copies, run.out() + fx.log_text()[-3000:])
        self.assertTrue(run.wait_for(lambda: "Starting the install engine's workflow" in fx.log_text(), 60),
                        fx.log_text()[-3000:])
        # The parent is held before the error arrives, so it never answers, and dies once the helper has
        # passed the resumable error on and waits.
        parents = [pid for pid, argv in install_processes(fx) if not any(a.startswith("--pipename=") for a in argv)]
        self.assertTrue(parents)
        for pid in parents:
            os.kill(pid, signal.SIGSTOP)
        self.assertTrue(run.wait_for(lambda: "Received ERROR" in fx.log_text(), 60), fx.log_text()[-3000:])
        for pid in parents:
            os.kill(pid, signal.SIGKILL)
        deadline = time.monotonic() + 30
        while install_processes(fx) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(install_processes(fx), [], fx.log_text()[-3000:])
        log = fx.log_text()
        self.assertIn("The link to the parent instance is lost", log)
        # The waiting operation was cancelled: nothing was installed.
        self.assertFalse(os.path.exists(os.path.join(fx.root, "opt", "DEMO", "bin", "demo")))


# The hosted-services events of a product install in the order the workflow sends them: the workflow's
# start and the desktop application's and the product's installs.
INSTALL_EVENTS = ["RORIV_INSTALL_START", "RORIV_INSTALL_OLV_INSTALL_START", "RORIV_INSTALL_OLV_INSTALL_END",
                  "RORIV_INSTALL_PRODUCT_INSTALL_START", "RORIV_INSTALL_PRODUCT_INSTALL_END"]
BROKER_USER = "7A1C2E90-4B3D-4F6A-9E21-00C0FFEE0001"  # the identity service's built-in user


# The data-collection notice is not shown (a silent run that shows it turns analytics off).


def signed_in_layout(test, config, settings=""):
    """A product layout of a test with the local services up over HTTPS and the console user signed in
    with the local broker; the layout and the services are cleaned up with the test."""
    folder = start.tempfile.mkdtemp(prefix="install-e2e-services-")
    test.addCleanup(shutil.rmtree, folder, True)
    services = Services(os.path.join(folder, "tls"))
    test.addCleanup(services.stop)
    broker = Services(os.path.join(folder, "broker"), tls=False)
    test.addCleanup(broker.stop)
    fx = ProductLayout(config, settings=services.settings(broker) + settings)
    test.addCleanup(fx.cleanup)
    before = fifos()
    test.addCleanup(lambda: remove_run_leftovers(fx, before, fx.log_text()))
    sign_in(fx, broker)
    return fx, services


def sign_in(fx, broker):
    """The console user is signed in with the local broker: its state file holds a device token."""
    nobody = pwd.getpwnam("nobody")
    state = fx.root + nobody.pw_dir
    for part in (".local", "share", "Orlex", "Zorvik"):
        state = os.path.join(state, part)
        os.makedirs(state, 0o700, exist_ok=True)
        os.chown(state, nobody.pw_uid, nobody.pw_gid)
    token = broker.control("identity/device_token")
    state = os.path.join(state, "state.json")
    with open(state, "w") as f:
        json.dump({"userId": BROKER_USER, "deviceToken": token}, f)
    os.chmod(state, 0o600)
    os.chown(state, nobody.pw_uid, nobody.pw_gid)


@unittest.skipUnless(os.geteuid() == 0, "needs root: the helper instance is started directly only by root")
class InstallWithServicesTest(unittest.TestCase):
    def test_signed_in_install_reports_its_usage_and_asks_for_the_features(self):
        fx, services = signed_in_layout(self, QUIET_CONFIG)
        r = fx.run("--silent=1", timeout=300)
        log = fx.log_text()
        self.assertEqual(r.returncode, 0, r.stdout + log[-3000:])
        self.assertTrue(r.stdout.endswith("Exit Code: 0          \n"), r.stdout)
        # The workflow's events reach both analytics services, in order.
        received = services.received("analytics")
        codes = [code for q in received if q["path"] == "/hsmessaging/rest"
                 for code in re.findall(r"<eventCode>([^<]*)</eventCode>", q["body"])]
        self.assertEqual([c for c in codes if c in INSTALL_EVENTS], INSTALL_EVENTS, codes)
        # The silent view closes the finish screen: a finished run, whose end event comes last.
        self.assertEqual(codes[-1], "RORIV_INSTALL_END", codes)
        self.assertEqual(codes.count("RORIV_INSTALL_END"), 1, codes)
        ingested = [q for q in received if q["path"] == "/ingest/"]
        self.assertGreaterEqual(len(ingested), len(INSTALL_EVENTS), codes)
        last = json.loads(ingested[-1]["body"])["events"][-1]["data"]
        self.assertEqual((last["event.type"], last["event.subtype"]), ("install", "end"), last)
        # The features request carries the key and the signed-in user's access token.
        features = services.received("features")
        self.assertEqual(len(features), 1, features)
        headers = {k.lower(): v for k, v in features[0]["headers"].items()}
        self.assertTrue(headers.get("x-api-key"), headers)
        self.assertTrue(headers.get("authorization", "").startswith("Bearer "), headers)


def files_holding(folder, text):
    """The files below the folder (relative names) whose bytes contain the text."""
    needle = text.encode()
    found = []
    for path, _, files in os.walk(folder):
        for name in files:
            full = os.path.join(path, name)
            try:
                if not stat.S_ISREG(os.lstat(full).st_mode):
                    continue
                with open(full, "rb") as f:
                    if needle in f.read():
                        found.append(os.path.relpath(full, folder))
            except OSError:
                pass
    return found


def service_settings(ca, addresses):
    """Settings that point the installer's services at the given addresses (key -> origin)."""
    text = "ca_bundle=%s\n" % ca
    for key, origin in addresses.items():
        text += "%s=%s%s\n" % (key, origin, "/" if key == "website_url" else "")
    return text



@unittest.skipUnless(os.geteuid() == 0, "needs root: the helper instance is started directly only by root")
class InstallThroughProxyTest(unittest.TestCase):
    """The run's traffic goes through a squid on loopback that asks for Basic authentication; the
    account's password is the canary secret."""

    def setUp(self):
        folder = start.tempfile.mkdtemp(prefix="install-e2e-proxy-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.proxy = squidfixture.SquidProxy(user="alice", password=start.CANARY)
        self.addCleanup(self.proxy.stop)
        if self.proxy.skip_reason:
            self.skipTest(self.proxy.skip_reason)
        self.assertTrue(self.proxy.ok(), self.proxy.cache_log()[-3000:])
        self.services = Services(os.path.join(folder, "tls"))
        self.addCleanup(self.services.stop)

    def run_install(self, *credentials):
        origin = self.services.origin
        settings = service_settings(self.services.ca, {key: origin for key in (
            "website_url", "ondra_url_PROD", "ets_base_url", "ingest_base_url")})
        fx = ProductLayout(QUIET_CONFIG, settings=settings + "proxy=%s\n" % self.proxy.address())
        self.addCleanup(fx.cleanup)
        # Every log of the run at the trace level: the most a log can hold of the credentials' way.
        for user in (pwd.getpwuid(0), pwd.getpwnam("nobody")):
            logs = fx.root + user.pw_dir
            for part in (".local", "state"):
                logs = os.path.join(logs, part)
                os.makedirs(logs, exist_ok=True)
                os.chown(logs, user.pw_uid, user.pw_gid)
            open(os.path.join(logs, "osu.trace"), "w").close()
        before = fifos()
        self.addCleanup(lambda: remove_run_leftovers(fx, before, fx.log_text()))
        return fx, fx.run("--silent=1", *credentials, timeout=300)

    def tunnels(self, result):
        """The proxy's CONNECT lines to the services with the given result ("TCP_TUNNEL/200", "TCP_DENIED/407")."""
        target = "CONNECT " + self.services.origin[len("https://"):]
        return [line for line in self.proxy.access_log() if target in line and result in line]

    def test_install_through_the_proxy_with_its_credentials(self):
        fx, r = self.run_install("--proxyUserName=alice", "--proxyPassword=" + start.CANARY)
        log = fx.log_text()
        self.assertEqual(r.returncode, 0, r.stdout + log[-3000:])
        self.assertTrue(r.stdout.endswith("Exit Code: 0          \n"), r.stdout)
        assert_installed(self, fx)
        # The services were reached through the proxy as its user: the probe, the features request
        # and both analytics services.
        self.assertEqual(len(self.services.received("features")), 1)
        self.assertTrue(self.services.received("analytics"))
        tunnels = []
        deadline = time.monotonic() + 10  # squid logs a tunnel once it closes
        while len(tunnels) < 4 and time.monotonic() < deadline:
            time.sleep(0.1)
            tunnels = self.tunnels("TCP_TUNNEL/200")
        self.assertGreaterEqual(len(tunnels), 4, self.proxy.access_log())
        self.assertTrue(all(" alice " in line for line in tunnels), tunnels)
        # The password is in no log or file of the run, nor in its output, though the logs hold the
        # trace lines of the credentials' way (masked).
        self.assertIn("Network check result: 0", log)
        self.assertIn("<proxyPassword>****</proxyPassword>", log)
        self.assertEqual(files_holding(fx.dir, start.CANARY), [])
        self.assertNotIn(start.CANARY, r.stdout)

    def test_install_through_the_proxy_without_credentials_ends_with_124(self):
        fx, r = self.run_install()
        log = fx.log_text()
        self.assertEqual(r.returncode, 124, r.stdout + log[-3000:])
        self.assertTrue(r.stdout.endswith("Exit Code: 124          \n"), r.stdout)
        self.assertTrue(self.tunnels("TCP_DENIED/407"), self.proxy.access_log())
        self.assertEqual(self.tunnels("TCP_TUNNEL/200"), [])
        self.assertFalse(os.path.exists(os.path.join(fx.root, "opt", "DEMO")))
        self.assertEqual(self.services.received("features"), [])


@unittest.skipUnless(os.geteuid() == 0, "needs root: the helper instance is started directly only by root")
class InstallWithServicesDownTest(unittest.TestCase):
    """The offline path: the network check finds nothing, the run installs without sign-in, features or
    usage events and without waiting on any service."""

    def test_install_with_the_services_down_completes_without_analytics(self):
        folder = start.tempfile.mkdtemp(prefix="install-e2e-down-")
        self.addCleanup(shutil.rmtree, folder, True)
        witness = Services(os.path.join(folder, "witness"))
        self.addCleanup(witness.stop)
        closed = "https://127.0.0.1:1"  # nothing listens there
        down = {key: closed for key in ("website_url", "ondra_url_PROD", "identity_url_PROD", "delegation_url_PROD",
                                        "signin_broker_url_PROD", "ets_base_url", "ingest_base_url")}
        # Every service the run asks is down; in the second run the analytics endpoints go to a live
        # witness, which sees what the run still sends. The workflow's start event leaves before the
        # network check (when the workflow leaves its first state); nothing may follow it once the run
        # found itself offline.
        cases = (("every service down", down, None),
                 ("analytics to a witness", dict(down, ets_base_url=witness.origin, ingest_base_url=witness.origin),
                  witness))
        for name, addresses, observer in cases:
            with self.subTest(name):
                fx = ProductLayout(QUIET_CONFIG, settings=service_settings(witness.ca, addresses))
                self.addCleanup(fx.cleanup)
                before = fifos()
                self.addCleanup(lambda fx=fx, before=before: remove_run_leftovers(fx, before, fx.log_text()))
                r = fx.run("--silent=1", timeout=300)
                log = fx.log_text()
                self.assertEqual(r.returncode, 0, r.stdout + log[-3000:])
                self.assertTrue(r.stdout.endswith("Exit Code: 0          \n"), r.stdout)
                assert_installed(self, fx)
                if observer:
                    received = observer.received("analytics")
                    codes = [code for q in received if q["path"] == "/hsmessaging/rest"
                             for code in re.findall(r"<eventCode>([^<]*)</eventCode>", q["body"])]
                    self.assertEqual(codes, ["RORIV_INSTALL_START"], codes)
                    ingested = [(e["data"]["event.type"], e["data"]["event.subtype"]) for q in received
                                if q["path"] == "/ingest/" for e in json.loads(q["body"])["events"]]
                    self.assertEqual(ingested, [("install", "start")], ingested)

if __name__ == "__main__":
    unittest.main()
