"""End-to-end silent installs by a desktop user who is not root, against the system's real polkit daemon.

The test starts a system bus and polkitd of its own, in a private mount namespace where it can (a
tmpfs over /run/dbus and over /tmp, the system's polkit actions plus the helper tool's policy bound over
the actions folder, and a rules folder bound over /etc/polkit-1/rules.d whose one rule names the test's
account as the only administrator), else on the machine itself, adding and afterwards removing only
what it added. The entries of /tmp that hold the checkout, the build or the Python the test runs with
are bound back over the private /tmp at their own paths, unchanged (a checkout or a build may lie in
/tmp, CI's do).

A throwaway administrator account (group sudo, a random password) owns the installer folder (a
download) and is the layout's console user; it runs `Install --silent=1` held back until a text
authentication agent (pkttyagent, run as that account under a pseudo-terminal) has registered for the
process. A second throwaway account in group sudo stands for the machine's other administrators, on
whom the test never depends. The agent's terminal is answered by the test: at "Choose identity to
authenticate as" the number of the test's account (asked only where polkit sees other administrators:
outside the private namespace, or where polkit has no /etc/polkit-1/rules.d), the password at each
"Password:" once the agent has turned the echo off (or a refusal), and the action id of each prompt is
recorded. Without a session (no logind), polkit's allow_any defaults apply.

Every file the account's processes read is the run's own copy in the fixture's folder (reachable by
every account): the bundle with its settings and trust anchor, the programs, the product's icons. The
checkout and the build may lie below folders closed to other accounts.

Runs as root only: it adds and removes accounts and starts the daemons."""

import ctypes
import os
import pty
import pwd
import re
import secrets
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

import test_install_product as product
import test_install_start as start

POLICY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "outside", "helper_tool",
                      "com.orlex.LVHelperTool.policy")
IMAGES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "page", "images")
SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
ACTIONS = "/usr/share/polkit-1/actions"
RULES = "/etc/polkit-1/rules.d"
# Rules files are run in the order of their names: this one's administrator rule comes first.
ADMIN_RULE = "00-tavix-desktop-user-test.rules"
BUS_FOLDER = "/run/dbus"
BUS_SOCKET = os.path.join(BUS_FOLDER, "system_bus_socket")
POLKITD = "/usr/lib/polkit-1/polkitd"
PROGRAMS = ("dbus-daemon", "dbus-send", POLKITD, "pkttyagent", "pkcheck", "pkexec", "setsid", "useradd",
            "userdel", "chpasswd")
# The machine settings file that a root instance reads when its own settings file is the user's, and the
# folder the test lays its own over.
MACHINE_SETTINGS = "/etc/opt/orlex/platform.conf"
MACHINE_SETTINGS_OVER = "/etc/opt"
RUN_SECONDS = 180  # one run, prompts included; a run that hangs fails the case after this

libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS = 0x00020000
MS_BIND, MS_REC, MS_PRIVATE = 0x1000, 0x4000, 0x40000
MNT_DETACH = 2


def mount(source, target, fstype, flags, data=None):
    encode = lambda text: text.encode() if text is not None else None  # noqa: E731
    if libc.mount(encode(source), encode(target), encode(fstype), ctypes.c_ulong(flags), encode(data)) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "mount over %s: %s" % (target, os.strerror(err)))


def wait_until(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return bool(condition())


def end_process(proc, seconds=10):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def kept_paths():
    """What the test reads from the checkout, the build and its own Python once /tmp is private."""
    paths = [SOURCE, os.getcwd(), product.BIN, start.BUNDLE, start.ANCHOR, start.KEY, start.SIGNER, start.SEED,
             start.MKIMAGE, sys.executable, sys.prefix, sys.exec_prefix] + sys.path
    return sorted({os.path.realpath(p) for p in paths if p})


def entries_holding(folder, paths):
    """The names of the entries directly in the folder that hold any of the paths (all real paths)."""
    names = set()
    for path in paths:
        relative = os.path.relpath(path, folder)
        if relative not in (".", "..") and not relative.startswith("../"):
            names.add(relative.split("/")[0])
    return sorted(names)


def missing_programs():
    return [p for p in PROGRAMS if not (shutil.which(p) if "/" not in p else os.access(p, os.X_OK))]


class PrivateAuthority:
    """A system bus and polkitd for the test alone. In a private mount namespace of this process (its
    later children share it) the machine stays as it is, the test's /tmp is a tmpfs of its own (with
    the checkout and the build still at their paths) and polkit knows the given account as the only
    administrator; where no namespace can be made, the bus and the policy file are added to the machine
    and exactly these are removed again (refused when a system bus already runs), and polkit offers the
    machine's administrators."""

    def __init__(self, admin):
        self.admin = admin  # the only administrator polkit knows in the private namespace
        self.mounts = []
        self.added_files = []
        self.added_folder = None
        self.daemons = []
        self.private = False
        self.folder = None

    def start(self):
        if libc.unshare(CLONE_NEWNS) == 0:
            mount(None, "/", None, MS_REC | MS_PRIVATE)
            self.private = True
            self.private_tmp()
            os.makedirs(BUS_FOLDER, exist_ok=True)
            mount("tmpfs", BUS_FOLDER, "tmpfs", 0, "mode=0755")
            self.mounts.append(BUS_FOLDER)
            self.folder = tempfile.mkdtemp(prefix="polkit-private-")
            os.chmod(self.folder, 0o755)
            actions = os.path.join(self.folder, "actions")
            shutil.copytree(ACTIONS, actions)
            shutil.copy(POLICY, actions)
            mount(actions, ACTIONS, None, MS_BIND)
            self.mounts.append(ACTIONS)
            self.admin_rule()
        else:
            if os.path.exists(BUS_SOCKET):
                raise unittest.SkipTest("no private mount namespace here, and a system bus already runs")
            if not os.path.isdir(BUS_FOLDER):
                os.makedirs(BUS_FOLDER, 0o755)
                self.added_folder = BUS_FOLDER
            policy = os.path.join(ACTIONS, os.path.basename(POLICY))
            if not os.path.exists(policy):
                shutil.copy(POLICY, policy)
                self.added_files.append(policy)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
        self.daemons.append(subprocess.Popen(["dbus-daemon", "--system", "--nofork", "--nopidfile"], env=env,
                                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL))
        if not wait_until(lambda: os.path.exists(BUS_SOCKET) or self.daemons[0].poll() is not None, 20):
            raise AssertionError("the system bus did not start")
        self.added_files.append(BUS_SOCKET)
        self.daemons.append(subprocess.Popen([POLKITD, "--no-debug"], env=env, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        if not wait_until(self.polkit_on_bus, 20):
            raise AssertionError("polkitd did not take its name on the bus")

    def private_tmp(self):
        """Lays a tmpfs over /tmp and binds the entries of the machine's /tmp that hold the checkout, the
        build or the test's Python back at their own paths (the entries themselves, with their owners and
        modes, and whatever is mounted below them), reached through a descriptor of the folder the tmpfs
        hides."""
        tmp = os.path.realpath("/tmp")
        kept = entries_holding(tmp, kept_paths())
        hidden = os.open(tmp, os.O_PATH | os.O_DIRECTORY)
        try:
            mount("tmpfs", tmp, "tmpfs", 0, "mode=1777")
            self.mounts.append(tmp)
            for name in kept:
                source = "/proc/self/fd/%d/%s" % (hidden, name)
                target = os.path.join(tmp, name)
                if os.path.isdir(source):
                    os.mkdir(target, 0o700)
                else:
                    os.close(os.open(target, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600))
                mount(source, target, None, MS_BIND | MS_REC)
                self.mounts.append(target)
        finally:
            os.close(hidden)

    def machine_settings(self, text):
        """Lays a tmpfs over the folder of the machine settings file (/etc/opt) in the private namespace
        and writes the file there, root's and read-only to others as the machine's would be; the
        returned function removes it again. Skips the test where there is no private namespace: the
        machine's own settings are never changed."""
        if not self.private:
            raise unittest.SkipTest("no private mount namespace here to lay the machine settings file over %s"
                                    % MACHINE_SETTINGS_OVER)
        mount("tmpfs", MACHINE_SETTINGS_OVER, "tmpfs", 0, "mode=0755")
        os.makedirs(os.path.dirname(MACHINE_SETTINGS), 0o755)
        with open(MACHINE_SETTINGS, "w") as f:
            f.write(text)
        os.chmod(MACHINE_SETTINGS, 0o644)
        return lambda: libc.umount2(MACHINE_SETTINGS_OVER.encode(), MNT_DETACH)

    def admin_rule(self):
        """Binds a rules folder over the machine's local rules whose rule names the test's account as the
        only administrator, so that polkit offers no other identity to authenticate as. The folder has the
        owner and mode of the one it covers (polkitd reads it as its own user)."""
        if not os.path.isdir(RULES):
            return  # older polkit: the agent chooses the account among the administrators instead
        rules = os.path.join(self.folder, "rules.d")
        os.mkdir(rules)
        rule = os.path.join(rules, ADMIN_RULE)
        with open(rule, "w") as f:
            f.write("polkit.addAdminRule(function(action, subject) {\n    return [\"unix-user:%s\"];\n});\n"
                    % self.admin)
        os.chmod(rule, 0o644)
        st = os.stat(RULES)
        os.chown(rules, st.st_uid, st.st_gid)
        os.chmod(rules, stat.S_IMODE(st.st_mode))
        mount(rules, RULES, None, MS_BIND)
        self.mounts.append(RULES)

    def polkit_on_bus(self):
        if self.daemons[-1].poll() is not None:
            return False
        r = subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                            "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.PolicyKit1"],
                           capture_output=True, text=True, timeout=10)
        return "boolean true" in r.stdout

    def stop(self):
        for proc in reversed(self.daemons):
            end_process(proc)
        if not self.private:
            for path in self.added_files:
                if os.path.lexists(path):
                    os.unlink(path)
            if self.added_folder:
                os.rmdir(self.added_folder)
        # What the runs left in the private /tmp goes with its tmpfs.
        for target in reversed(self.mounts):
            libc.umount2(target.encode(), MNT_DETACH)


class Account:
    """A throwaway administrator (group sudo) with a random password and a home of its own."""

    def __init__(self, prefix="tvxdesk"):
        self.name = prefix + secrets.token_hex(4)
        self.password = secrets.token_urlsafe(18)
        subprocess.run(["useradd", "--create-home", "--groups", "sudo", "--shell", "/bin/sh", self.name],
                       check=True, capture_output=True, timeout=60)
        self.pw = pwd.getpwnam(self.name)
        try:
            subprocess.run(["chpasswd"], input="%s:%s\n" % (self.name, self.password), text=True, check=True,
                           capture_output=True, timeout=60)
        except BaseException:
            self.remove()
            raise

    def popen_options(self):
        """What a process started as the account gets: its ids, its groups and a plain environment."""
        return dict(user=self.pw.pw_uid, group=self.pw.pw_gid,
                    extra_groups=os.getgrouplist(self.name, self.pw.pw_gid),
                    env={"PATH": "/usr/bin:/bin", "HOME": self.pw.pw_dir, "USER": self.name, "LOGNAME": self.name,
                         "LANG": "C"})

    def processes(self):
        found = []
        for pid in os.listdir("/proc"):
            try:
                with open("/proc/%s/status" % pid) as f:
                    uids = next(line for line in f if line.startswith("Uid:")).split()[1:]
            except (OSError, StopIteration):
                continue
            if str(self.pw.pw_uid) in uids:
                found.append(int(pid))
        return found

    def end_processes(self):
        """Kills what the test's runs left running as the account (one by one, by process id)."""
        for _ in range(50):
            pids = self.processes()
            if not pids:
                return
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.1)

    def remove(self):
        self.end_processes()
        subprocess.run(["userdel", "--remove", "--force", self.name], capture_output=True, timeout=60)


class Agent:
    """pkttyagent registered for one process, run as the account under a pseudo-terminal whose other
    end is read here. At each "Password:" the answer (the password, or the given text) is typed once
    the agent has turned the terminal's echo off; the action id of each prompt is kept in order. When
    polkit offers several administrators, the agent asks which one authenticates: the account's number
    is typed (an invalid choice, which fails the authentication, when it is not offered), and the
    identities offered are kept."""

    PROMPT = "Password:"
    CHOICE = "Choose identity to authenticate as (1-"

    def __init__(self, account, pid, answer=None):
        self.account = account
        self.answer = (account.password + "\n") if answer is None else answer
        self.text = ""
        self.prompts = []
        self.choices = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.master, self.slave = pty.openpty()
        os.fchown(self.slave, account.pw.pw_uid, -1)
        ready_read, ready_write = os.pipe()
        # The agent reads the password from its controlling terminal: the pseudo-terminal, made so by
        # setsid in a session of the agent's own (setsid execs the agent in the same process).
        try:
            self.proc = subprocess.Popen(["setsid", "--ctty", "pkttyagent", "--process", str(pid), "--notify-fd",
                                          str(ready_write)],
                                         stdin=self.slave, stdout=self.slave, stderr=self.slave,
                                         pass_fds=(ready_write,), **account.popen_options())
        except BaseException:
            for fd in (ready_read, ready_write, self.master, self.slave):
                os.close(fd)
            raise
        os.close(ready_write)
        # The agent closes its end of the pipe once it is registered.
        ready, _, _ = select.select([ready_read], [], [], 20)
        self.registered = bool(ready) and os.read(ready_read, 1) == b""
        os.close(ready_read)
        self.reader = threading.Thread(target=self._answer)
        self.reader.start()

    def _answer(self):
        owed = 0
        while not self.stopping.is_set():
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                try:
                    data = os.read(self.master, 4096)
                except OSError:
                    return
                if not data:
                    return
                with self.lock:
                    self.text += data.decode(errors="replace")
                    while self.text.count(self.CHOICE) > len(self.choices):
                        os.write(self.master, self._choose().encode())
                    while self.text.count(self.PROMPT) > len(self.prompts):
                        ids = re.findall(r"AUTHENTICATING FOR (\S+) ====", self.text)
                        self.prompts.append(ids[-1] if ids else "?")
                        owed += 1
            # Typed before the echo is off, the answer would be flushed by the agent and never read.
            if owed and not termios.tcgetattr(self.slave)[3] & termios.ECHO:
                os.write(self.master, self.answer.encode())
                owed -= 1

    def _choose(self):
        """The answer to the next identity choice: the number of the account in the list before it."""
        before = self.text.split(self.CHOICE)[len(self.choices)].replace("\r", "")
        listed = re.findall(r"^ *(\d+)\. +(.*?) *$", before.rsplit("Multiple identities", 1)[-1], re.M)
        self.choices.append([who for _, who in listed])
        # An identity is shown as the user name, or as "Real Name (name)" when the account has one.
        name = self.account.name
        mine = [number for number, who in listed if who == name or who.endswith("(%s)" % name)]
        return (mine[0] if len(mine) == 1 else "0") + "\n"

    def identity_choices(self):
        with self.lock:
            return list(self.choices)

    def seen(self):
        with self.lock:
            return list(self.prompts)

    def close(self):
        end_process(self.proc)
        self.stopping.set()
        self.reader.join()
        os.close(self.master)
        os.close(self.slave)


def files_named(folder, name):
    return [os.path.join(path, name) for path, _, files in os.walk(folder) if name in files]


@unittest.skipUnless(os.geteuid() == 0, "needs root: it adds an account and starts a system bus and polkitd")
class DesktopUserInstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        missing = missing_programs()
        if missing:
            raise unittest.SkipTest("missing program(s): " + ", ".join(missing))
        # Another administrator of the machine (listed before the test's account in group sudo), whom
        # polkit could offer too: the runs must not depend on who else administers the machine.
        cls.other_admin = Account("tvxadm")
        cls.addClassCleanup(cls.other_admin.remove)
        cls.account = Account()
        cls.addClassCleanup(cls.account.remove)
        cls.authority = PrivateAuthority(cls.account.name)
        cls.addClassCleanup(cls.authority.stop)
        cls.authority.start()

    def layout(self):
        """The product layout with the account as console user and owner of the installer folder. The
        layout's short wait for the helper's link bounds a lost helper."""
        fx = product.ProductLayout(start.CONFIG, console_user=self.account.name)
        self.addCleanup(fx.cleanup)
        # The product's icons, which the installer copies into the shared folders.
        icons = os.path.join(fx.app, "resources", "content", "images")
        os.makedirs(icons)
        for name in ("appIcon.png", "appIcon2x.png"):
            shutil.copy(os.path.join(IMAGES, name), icons)
        before = product.fifos()
        self.addCleanup(lambda: product.remove_run_leftovers(fx, before, fx.log_text()))
        self.addCleanup(self.account.end_processes)
        for path, folders, files in os.walk(fx.app):
            for name in [path] + [os.path.join(path, n) for n in folders + files]:
                os.lchown(name, self.account.pw.pw_uid, self.account.pw.pw_gid)
        # The machine's shared users' folder, as the system's set-up makes it (root's, 1777).
        shared = os.path.join(fx.root, "home", "Shared")
        os.makedirs(shared, exist_ok=True)
        os.chmod(shared, 0o1777)
        return fx

    def install(self, fx, answer=None):
        """Runs `Install --silent=1` as the account, released once the agent is registered for it; the
        run's output (None when it did not end in time) and the prompts' action ids."""
        release_read, release_write = os.pipe()
        # The shell reads its release from standard input and becomes the installer (same process id).
        held = 'read _ && exec "$0" "$@" </dev/null'
        try:
            run = product.BackgroundRun(self, fx, command=["/bin/sh", "-c", held, fx.exe, "--silent=1"],
                                        stdin=release_read, **self.account.popen_options())
        finally:
            os.close(release_read)
        try:
            agent = Agent(self.account, run.proc.pid, answer)
            self.addCleanup(agent.close)
            self.assertTrue(agent.registered, "the agent did not register (status %s)" % agent.proc.poll())
            os.write(release_write, b"\n")
        finally:
            os.close(release_write)
        out = run.finish(RUN_SECONDS)
        prompts = agent.seen()
        choices = agent.identity_choices()
        sys.stderr.write("%s: exit %s, prompts %s%s\n" % (
            self.id().rsplit(".", 1)[-1], run.proc.returncode if out is not None else "none", prompts,
            ", identities offered %s" % choices if choices else ""))
        self.assertIsNotNone(out, "the run did not end in %d s; prompts %s\n%s" % (
            RUN_SECONDS, prompts, fx.log_text()[-3000:]))
        return out, prompts

    def assert_installed_by_the_user(self, fx, out, prompts):
        log = fx.log_text()
        self.assertRegex(out, r"Exit Code: 0 *\n$", "prompts %s\n%s" % (prompts, log[-3000:]))
        self.assertEqual(len(prompts), 1, prompts)
        product.assert_installed(self, fx)
        # The icons go to a folder named after the product and its version (the installer's own bundle
        # carries an appIcon.png of its pages too).
        icons = [path for path in files_named(fx.root, "appIcon.png")
                 if os.path.basename(os.path.dirname(path)) == "DEMO_1.0.0"]
        self.assertTrue(icons, "the product's icons were not copied")
        copy_errors = [line for line in log.splitlines() if "ERROR" in line and re.search(r"(?i)cop(y|ie)", line)]
        self.assertFalse(copy_errors, "\n".join(copy_errors))

    def test_tool_installed_and_not_running(self):
        fx = self.layout()
        self.assert_installed_by_the_user(fx, *self.install(fx))

    def test_tool_already_running(self):
        fx = self.layout()
        # Started by root beforehand, and kept from its idle exit while the run starts.
        with open(os.path.join(os.path.dirname(fx.tool), "platform.conf"), "a") as f:
            f.write("helper_tool_idle_ms=120000\n")
        tool = subprocess.Popen([fx.tool], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(end_process, tool)

        def listens():
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                return s.connect_ex(fx.tool_socket) == 0

        self.assertTrue(wait_until(lambda: tool.poll() is None and listens(), 20), "the helper tool did not listen")
        self.assert_installed_by_the_user(fx, *self.install(fx))

    def test_no_tool_installed(self):
        # A fresh machine: the tool's root-owned folder holds its settings but not the tool, which the
        # installer installs from its own bundle.
        fx = self.layout()
        os.remove(fx.tool)
        self.assert_installed_by_the_user(fx, *self.install(fx))
        with open(fx.tool, "rb") as installed, open(os.path.join(fx.app, "Install.app", "Contents", "Library",
                                                                 "LaunchServices", os.path.basename(fx.tool)),
                                                    "rb") as bundled:
            self.assertEqual(installed.read(), bundled.read())
        st = os.lstat(fx.tool)
        self.assertEqual((st.st_uid, st.st_mode & 0o7777), (0, 0o755))

    def test_tool_unusable_installer_wholly_the_users(self):
        # The helper tool cannot be installed (its folder may be written by others, so the bundle's tool
        # refuses to install itself there) and the installer folder, its settings file included, is the
        # user's download: the installer falls back to starting itself through pkexec. The root instance
        # ignores the user's settings and takes the machine's, runs its helper from a checked root-owned
        # copy and logs below the machine's root folder. Two prompts: the tool's installation, then
        # pkexec of the installer.
        fx = self.layout()
        os.remove(fx.tool)
        os.chmod(os.path.dirname(fx.tool), 0o777)
        settings = os.path.join(fx.bundle, "Contents", "Resources", "platform.conf")
        self.assertEqual(os.lstat(settings).st_uid, self.account.pw.pw_uid)
        with open(os.path.join(os.path.dirname(fx.tool), "helper_platform.conf")) as f:
            self.addCleanup(self.authority.machine_settings(f.read()))
        out, prompts = self.install(fx)
        log = fx.log_text()
        self.assertRegex(out, r"Exit Code: 0 *\n$", "prompts %s\n%s" % (prompts, log[-3000:]))
        self.assertEqual(prompts, ["org.freedesktop.policykit.exec"] * 2)
        product.assert_installed(self, fx)
        self.assertFalse(os.path.exists(fx.tool))
        self.assertIn("Failed to bless helper tool.", log)
        self.assertRegex(log, r"The helper's bundle \S*Install\.app is not root's alone .*: running a checked copy")
        self.assertIn("The helper's copy ended with 0", log)

    def test_prompt_dismissed(self):
        # An empty answer: the text agent has no other way to decline, and it stays up to show any
        # further prompt. Its ways to decline (an empty or wrong password, end of input, an interrupt)
        # all reach polkit as a refusal, never as a dismissal (a graphical agent's Cancel gives
        # "Authorization cancelled by user"): the run ends on the refused authorization, without a
        # second prompt and without a helper.
        fx = self.layout()
        out, prompts = self.install(fx, answer="\n")
        log = fx.log_text()
        self.assertRegex(out, r"Exit Code: [1-9]\d* *\n$", log[-3000:])
        self.assertEqual(len(prompts), 1, prompts)
        self.assertTrue("Authorization cancelled by user" in log or "Unable to create authorization (-60005)" in log,
                        "\n".join(line for line in log.splitlines() if "uthoriz" in line))
        self.assertNotIn("In elevateAndLaunchProcessFallback now", log)
        self.assertNotIn("Launch process was successful", log)


if __name__ == "__main__":
    unittest.main()
