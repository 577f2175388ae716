"""A squid proxy on a free loopback port for Python tests (standard library only), the counterpart of
SquidProxy.cpp: Basic authentication through basic_ncsa_auth with one account, or no authentication;
its files in a temporary folder of its own; its access log shows each request with the user it
authenticated.

    with SquidProxy(user="alice", password=secret) as proxy:
        if proxy.skip_reason: raise unittest.SkipTest(proxy.skip_reason)
        ... "127.0.0.1:%d" % proxy.port ...
        lines = proxy.access_log()

The proxy is ready once squid says it accepts connections and the kernel lists its listening socket
(squid logs the first before it calls listen()). A squid that ends before that is started again on
another port (another test may take the free port first). Each proxy has its own service name, so its
shared-memory segments never meet another squid's. stop() (also on leaving the with block) ends squid
and its helpers and removes the folder."""

import os
import pwd
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

SQUID = "/usr/sbin/squid"
HELPERS = "/usr/lib/squid/"
START_TIMEOUT = 30  # seconds until squid listens
STOP_TIMEOUT = 10   # seconds between SIGTERM and SIGKILL


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def folder_closed_to(path, account):
    """The topmost folder on the way to path (path included) that the account may not pass, going by the
    permission bits (not the account's other groups); "" when none."""
    closed = ""
    folder = os.path.abspath(path)
    while True:
        st = os.stat(folder)
        bit = stat.S_IXUSR if st.st_uid == account.pw_uid else stat.S_IXGRP if st.st_gid == account.pw_gid else stat.S_IXOTH
        if not st.st_mode & bit:
            closed = folder
        if folder == os.path.dirname(folder):
            return closed
        folder = os.path.dirname(folder)


def listening_on_loopback(port):
    wanted = "0100007F:%04X" % port
    try:
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if len(fields) > 3 and fields[1] == wanted and fields[3] == "0A":
                    return True
    except OSError:
        pass
    return False


class SquidProxy:
    def __init__(self, user=None, password=None):
        """With a user, every request must authenticate with Basic as that user and password."""
        self.port = -1
        self.skip_reason = ""
        self.folder = None
        self.proc = None
        self.service = None
        if not os.access(SQUID, os.X_OK):
            self.skip_reason = "squid is not installed"
            return
        helper = HELPERS + "basic_ncsa_auth"
        if user is not None and not os.access(helper, os.X_OK):
            self.skip_reason = "squid helper basic_ncsa_auth is not installed"
            return
        self.folder = tempfile.mkdtemp(prefix="squid-")
        # Squid started as root drops to its own user, which must reach its folder.
        proxy_user = self._proxy_user()
        closed = folder_closed_to(os.path.dirname(self.folder), proxy_user) if proxy_user else ""
        if closed:
            self.skip_reason = "squid runs as the account proxy, which cannot reach its folder %s (%s is closed to it)" % (
                self.folder, closed)
            self.stop()
            return
        if user is not None:
            # The password goes in on standard input, never on a command line.
            try:
                r = subprocess.run(["/usr/bin/htpasswd", "-c", "-i", os.path.join(self.folder, "passwd"), user],
                                   input=password, capture_output=True, text=True, timeout=20)
            except (OSError, subprocess.TimeoutExpired) as e:
                r = None
                error = str(e)
            if r is None or r.returncode != 0:
                self.skip_reason = "htpasswd (apache2-utils) is missing or failed: %s" % (
                    error if r is None else r.stderr)
                self.stop()
                return
        for _ in range(3):
            if self._start_on_free_port(helper if user is not None else None):
                return
            self._end_process()
        self.port = -1  # squid is there but would not serve: the caller's test fails on it

    @staticmethod
    def _proxy_user():
        """The account squid drops to when root starts it; None otherwise."""
        if os.geteuid() != 0:
            return None
        try:
            return pwd.getpwnam("proxy")
        except KeyError:
            return None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def ok(self):
        return self.port > 0

    def address(self):
        """The proxy as the platform settings name it: "127.0.0.1:PORT"."""
        return "127.0.0.1:%d" % self.port

    def _start_on_free_port(self, helper):
        cache_log = os.path.join(self.folder, "cache.log")
        if os.path.exists(cache_log):
            os.remove(cache_log)
        self.port = free_loopback_port()
        conf = ["http_port 127.0.0.1:%d" % self.port,
                "pid_filename %s/squid.pid" % self.folder,
                "access_log stdio:%s/access.log" % self.folder,
                "cache_log %s" % cache_log,
                "cache_store_log none", "cache deny all", "coredump_dir %s" % self.folder,
                "dns_nameservers 127.0.0.1", "shutdown_lifetime 0 seconds"]
        if helper:
            conf += ["auth_param basic program %s %s/passwd" % (helper, self.folder),
                     "auth_param basic realm tavix-test",
                     "acl authed proxy_auth REQUIRED", "http_access allow authed", "http_access deny all"]
        else:
            conf.append("http_access allow all")
        with open(os.path.join(self.folder, "squid.conf"), "w") as f:
            f.write("\n".join(conf) + "\n")
        # Squid started as root drops to its own user: it must write its folder.
        proxy_user = self._proxy_user()
        if proxy_user:
            os.chmod(self.folder, 0o750)
            for name in os.listdir(self.folder) + [""]:
                os.chown(os.path.join(self.folder, name), proxy_user.pw_uid, proxy_user.pw_gid)
        self.service = "tavix%dpy%d" % (os.getpid(), self.port)
        out = open(os.path.join(self.folder, "squid.out"), "w")
        try:
            self.proc = subprocess.Popen([SQUID, "-N", "-n", self.service, "-f", os.path.join(self.folder, "squid.conf")],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        except OSError:
            self.skip_reason = "squid cannot be started"
            self.port = -1
            return False
        finally:
            out.close()
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if "Accepting HTTP Socket connections" in self.cache_log() and listening_on_loopback(self.port):
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        self.port = -1
        return False

    def _end_process(self):
        if not self.proc:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        # Squid removes its segments when it ends cleanly; a killed one leaves them behind.
        if self.service:
            try:
                for name in os.listdir("/dev/shm"):
                    if name.startswith(self.service + "-") or name.startswith("squid-" + self.service + "-"):
                        os.unlink(os.path.join("/dev/shm", name))
            except OSError:
                pass

    def stop(self):
        self._end_process()
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None
        self.port = -1

    def _read(self, name):
        if not self.folder:
            return ""
        try:
            with open(os.path.join(self.folder, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def access_log(self):
        """Lines of the access log (time, elapsed, client, result/status, bytes, method, URL, user, ...)."""
        return [line for line in self._read("access.log").splitlines() if line]

    def cache_log(self):
        return self._read("cache.log")
