"""The main job, scripts/demo.sh, on the tree already built: run from a checkout below a folder closed to
other accounts (mode 0700, as a home folder often is), Install and Setup both end with "Exit Code: 0",
the product is launched as the console user, and the script leaves no run folder in /tmp. The checkout
is a folder of links to this tree's scripts and resources and to the build's programs, so every path
the script derives goes through the closed folder. And the build target the script builds holds no
test, benchmark or test-support target. Run as root from the checkout of a throwaway normal account
(copies of the same files in its own closed home), the demo does the same and leaves that account
owning everything in its checkout, which it can remove.

Runs as root only (Install's part of the demo needs root)."""

import glob
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("TAVIX_SOURCE_DIR", "")
BUILD = os.environ.get("TAVIX_BUILD_DIR", "")
RUN_FOLDERS = "/tmp/tavix-demo.*"


def run_bounded(args, env, timeout):
    """Runs args in a process group of its own; the group is ended on the time-out."""
    proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        raise AssertionError("timed out:\n" + out)
    return proc.returncode, out


def entries(top):
    """top and everything below it, links not followed."""
    return [top] + [os.path.join(folder, n) for folder, dirs, files in os.walk(top) for n in dirs + files]


@unittest.skipUnless(SOURCE and BUILD, "TAVIX_SOURCE_DIR and TAVIX_BUILD_DIR not set")
class DemoScript(unittest.TestCase):
    def make_checkout(self, parent, account=None):
        """A checkout in parent: links to this tree's scripts and resources and to the build's programs
        and keys. Given an account, the checkout is that account's own, with copies of them instead (the
        keys readable by their owner only, as its own build would have made them): this tree and its
        build may lie below a folder closed to that account, and the demo reads the checkout as its owner."""
        checkout = os.path.join(parent, "checkout")
        os.makedirs(os.path.join(checkout, "build"))
        parts = [(os.path.join(SOURCE, name), os.path.join(checkout, name)) for name in ("scripts", "resources")]
        parts += [(os.path.join(BUILD, name), os.path.join(checkout, "build", name)) for name in ("bin", "codesign")]
        for source, target in parts:
            if account:
                shutil.copytree(source, target, symlinks=True)
            else:
                os.symlink(source, target)
        if account:
            for entry in entries(checkout):
                os.lchown(entry, account.pw_uid, account.pw_gid)
        return checkout

    def run_demo(self, checkout):
        """Runs the demo on the built tree, silently; both installs end well, the product is launched and
        no run folder is left in /tmp."""
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        env.update(DEMO_PREBUILT="1", DEMO_SILENT="1")
        before = set(glob.glob(RUN_FOLDERS))

        code, out = run_bounded(["bash", os.path.join(checkout, "scripts", "demo.sh")], env, 600)

        self.assertEqual(code, 0, out)
        self.assertEqual(re.findall(r"Exit Code: (\d+)", out), ["0", "0"], out)
        self.assertNotIn("== Install failed", out)
        self.assertIn("desktop application started with:", out)
        demo = os.path.join(checkout, "build", "demo")
        for installed in ("install-root/opt/DEMO/bin/demo", "root/opt/DEMO/bin/demo"):
            self.assertTrue(os.path.exists(os.path.join(demo, installed)), installed)
        self.assertEqual(set(glob.glob(RUN_FOLDERS)) - before, set())

    @unittest.skipUnless(os.geteuid() == 0, "needs root: Install's part of the demo runs as root only")
    def test_demo_from_a_checkout_below_a_closed_folder(self):
        closed = tempfile.mkdtemp(prefix="tavix-closed-")  # mode 0700
        self.addCleanup(shutil.rmtree, closed, True)
        self.assertEqual(os.stat(closed).st_mode & 0o777, 0o700)
        self.run_demo(self.make_checkout(closed))

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("useradd") and shutil.which("userdel"),
                         "needs root: it makes an account (useradd) and runs the demo as root")
    def test_demo_as_root_in_a_normal_users_checkout(self):
        name = "tavixdemo%d" % os.getpid()
        subprocess.run(["useradd", "--create-home", "--user-group", "--shell", "/bin/sh", name], check=True,
                       capture_output=True, timeout=60)
        self.addCleanup(subprocess.run, ["userdel", "--remove", name], capture_output=True, timeout=60)
        account = pwd.getpwnam(name)
        os.chmod(account.pw_dir, 0o700)  # a home folder closed to other accounts
        checkout = self.make_checkout(account.pw_dir, account)

        self.run_demo(checkout)

        self.assertEqual([e for e in entries(checkout) if os.lstat(e).st_uid != account.pw_uid], [])
        removed = subprocess.run(["setpriv", "--reuid=%d" % account.pw_uid, "--regid=%d" % account.pw_gid,
                                  "--init-groups", "--", "rm", "-rf", checkout],
                                 capture_output=True, text=True, timeout=120)
        self.assertEqual(removed.returncode, 0, removed.stderr)
        self.assertFalse(os.path.lexists(checkout))

    @unittest.skipUnless(shutil.which("ninja") and BUILD and os.path.exists(os.path.join(BUILD, "build.ninja")),
                         "not a Ninja build")
    def test_demo_target_builds_no_test(self):
        done = subprocess.run(["ninja", "-C", BUILD, "-t", "commands", "demo"], capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        commands = done.stdout.splitlines()
        self.assertTrue(any("Install.dir" in c for c in commands))
        # Test executables and their objects, benchmarks, fuzz targets and the shared test support.
        test_parts = re.compile(r"(^|[ /])(tests|bench|fuzz|testing)/")
        self.assertEqual([c[:200] for c in commands if test_parts.search(c)], [])


if __name__ == "__main__":
    unittest.main()
