"""End-to-end runs of the built Install bundle: start-up checks, their dialogs and exit codes, the
relaunch of an uninstall run from a copy in the temporary folder, and mode choice from a disk image.

Each run gets a private copy of the bundle beside a "products" and "resources" folder, and a platform
settings file that roots every machine and user folder in a temporary folder. The signed member list
is made with the build's metadata signing tool and key."""

import os
import pwd
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import uuid

BUNDLE = os.environ.get("TAVIX_INSTALL_BUNDLE", "")
ANCHOR = os.environ.get("TAVIX_CODESIGN_ANCHOR", "")
KEY = os.environ.get("TAVIX_METADATA_KEY", "")
SIGNER = os.environ.get("METADATA_SIGNER", "")
SEED = os.environ.get("INSTALL_DB_SEED", "")
MKIMAGE = os.environ.get("TAVIX_MKIMAGE", "")

DRIVER = """<?xml version="1.0" encoding="UTF-8"?>
<DriverInfo>
  <ProductInfo>
    <QadraCode>DEMO</QadraCode>
    <Name>Demo Product</Name>
    <VantelVersion>1.0.0</VantelVersion>
    <Platform>osx10</Platform>
    <EsdDirectory>./DEMO/</EsdDirectory>
  </ProductInfo>
</DriverInfo>
"""
CONFIG = "<Config><UIConfig><hideProductLaunch>false</hideProductLaunch></UIConfig></Config>\n"
CORRUPT = "Installer is corrupt. Please re-download the installer and try again."
DAMAGED = ("The installation cannot continue as the installer file may be damaged. "
           "Download the installer file again.")
CANARY = "CANARY-proxy-secret-7731"


# The installer's machine-wide lock keys; a run keys them by the private root, never by "/tmp".
LOCK_KEYS = (36875944, 1133816989, 19791198, 2097308744, 1724655217, 8744545)


def settings_text(root, anchor=None):
    return "root=%s\ncodesign_anchor=%s\ninstaller_lock_key_file=%s\n" % (root, anchor or ANCHOR, root)


def remove_lock_sets(key_file):
    """Removes the semaphore sets a run left keyed by the file (a mutex's set is never removed by it)."""
    try:
        st = os.stat(key_file)
    except OSError:
        return
    for key in LOCK_KEYS:
        ipc_key = ((key & 0xff) << 24) | ((st.st_dev & 0xff) << 16) | (st.st_ino & 0xffff)
        subprocess.run(["ipcrm", "-S", "0x%08x" % ipc_key], capture_output=True, timeout=10)


def temp_entries():
    return set(os.listdir("/tmp"))


class Fixture:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="install-e2e-")
        self.temp_before = temp_entries()
        self.app = os.path.join(self.dir, "app")
        self.root = os.path.join(self.dir, "root")
        os.makedirs(self.app)
        # The user's home inside the private root: the log folder is made below it.
        os.makedirs(self.root + pwd.getpwuid(os.geteuid()).pw_dir, exist_ok=True)
        # The trust anchor the settings name is a copy in the run's folder, never the build's file: a
        # run's processes may run as another account, which need not reach the build (it may lie below
        # a folder closed to others).
        self.anchor = os.path.join(self.dir, "codesign-anchor.pem")
        shutil.copyfile(ANCHOR, self.anchor)
        os.chmod(self.anchor, 0o644)
        self.bundle = os.path.join(self.app, "Install.app")
        shutil.copytree(BUNDLE, self.bundle, symlinks=True)
        self.write_settings(self.bundle)
        self.exe = os.path.join(self.bundle, "Contents", "MacOS", "Install")

    def write_settings(self, bundle):
        path = os.path.join(bundle, "Contents", "Resources", "platform.conf")
        with open(path, "w") as f:
            f.write(settings_text(self.root, self.anchor))
        os.chmod(path, 0o644)

    def write(self, relative, text):
        path = os.path.join(self.app, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def product_layout(self):
        self.write("products/Driver.xml", DRIVER)
        self.write("products/DEMO/Application.json", '{"SupportedLanguages": {"Language": ["en_US"]}}\n')
        self.write("resources/Config.xml", CONFIG)
        self.sign("Install.app/Contents/MacOS/Install", "products/Driver.xml", "products/DEMO/Application.json",
                  "resources/Config.xml")

    def sign(self, *members):
        r = subprocess.run([SIGNER, "appinfo", "--key", KEY, "--folder", self.app, *members],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr

    def run(self, *args, timeout=60, exe=None):
        r = subprocess.run([exe or self.exe, *args], capture_output=True, timeout=timeout, cwd=self.dir,
                           stdin=subprocess.DEVNULL, text=True)
        return r

    def log_text(self):
        """Every log of the run below the private root, joined: the processes of one run may log as
        different users (the console user's home and root's), and a walk finds them in no set order."""
        texts = []
        # The log folder is below hidden folders of the home, which glob does not enter.
        for folder, _, files in sorted(os.walk(self.root)):
            if "ROZedadiror.ozu" in files:
                with open(os.path.join(folder, "ROZedadiror.ozu"), errors="replace") as f:
                    texts.append(f.read())
        return "".join(texts)

    def ui_folders(self):
        """The temporary UI folders the run's views made, as its log names them."""
        return re.findall(r"Resources directory in temp: (\S+)", self.log_text())

    def temp_leftovers(self):
        """What the runs left directly in /tmp: the entries made since the fixture began that the runs'
        logs name as "/tmp/<name>" (other processes may make entries there meanwhile)."""
        log = self.log_text()
        return sorted(name for name in temp_entries() - self.temp_before
                      if re.search(re.escape("/tmp/" + name) + r"(?![\w.-])", log))

    def cleanup(self):
        remove_lock_sets(self.root)
        # A run the test ended (terminated, or killed on a time-out) had no chance to remove its
        # temporary UI folders; the tests that check a run removes them do so before this.
        for folder in self.ui_folders():
            if os.path.dirname(folder.rstrip("/")) == tempfile.gettempdir():
                shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(self.dir, ignore_errors=True)


class InstallStartTest(unittest.TestCase):
    def setUp(self):
        self.fx = Fixture()

    def tearDown(self):
        self.fx.cleanup()

    def test_signed_product_layout_passes_the_start_up_checks(self):
        self.fx.product_layout()
        r = self.fx.run("--silent=1", "--proxyPassword=" + CANARY)
        log = self.fx.log_text()
        self.assertIn("ESD Product mode set.", log)
        self.assertIn("Install configuration read from driver xml at path", log)
        self.assertIn("Workflow start. Version: 5.7.0.1307", log)
        # The core components of the desktop application are not part of this layout.
        self.assertIn("Metadata file does not exist at path " + self.fx.app + "/common/", log)
        self.assertEqual(r.stdout, CORRUPT + "\nExit Code: 162          \n")
        self.assertEqual(r.returncode, 162)
        self.assertNotIn(CANARY, log)

    def test_tampered_driver_is_a_corrupt_installer(self):
        self.fx.product_layout()
        with open(os.path.join(self.fx.app, "products", "Driver.xml"), "a") as f:
            f.write("<!-- changed -->\n")
        r = self.fx.run("--silent=1")
        self.assertEqual(r.stdout, CORRUPT + "\nExit Code: 162          \n")
        self.assertEqual(r.returncode, 162)
        log = self.fx.log_text()
        self.assertLess(log.index("ESD Product mode set."), log.index("Verification failed for file "))
        self.assertIn("Verification failed for file " + self.fx.app + "/products/Driver.xml", log)

    def test_member_list_missing_a_file_is_a_corrupt_installer(self):
        self.fx.product_layout()
        self.fx.sign("Install.app/Contents/MacOS/Install", "products/Driver.xml", "products/DEMO/Application.json")
        r = self.fx.run("--silent=1")
        self.assertEqual(r.returncode, 162)
        self.assertIn("Metadata file does not exist at path " + self.fx.app + "/resources/Config.xml",
                      self.fx.log_text())

    def test_file_added_to_the_bundle_after_signing_is_a_damaged_installer(self):
        self.fx.product_layout()
        with open(os.path.join(self.fx.bundle, "Contents", "MacOS", "extra"), "w") as f:
            f.write("added later")
        r = self.fx.run("--silent=1")
        self.assertEqual(r.stdout, DAMAGED + "\nExit Code: 1          \n")
        self.assertEqual(r.returncode, 1)
        log = self.fx.log_text()
        self.assertIn("Installer code sign validation failed", log)
        self.assertIn("Basic sanity check failed.", log)
        # The context is gone before the exception reaches the entry: its end banner is the last line.
        self.assertIn("Workflow end. Version: 5.7.0.1307", log)

    def test_uninstall_without_its_mandatory_options(self):
        cases = [
            ([], "Mandatory argument qadraCode is empty/not-specified"),
            (["--qadraCode=DEMO", "--productPlatform=osx10"], "Mandatory argument vantelVersion/baseVersion is empty/not-specified"),
            (["--qadraCode=DEMO", "--baseVersion=1.0.0"], "Mandatory argument platform is empty/not-specified"),
            (["--qadraCode=NOPE", "--baseVersion=1.0.0", "--vantelVersion=1.0.0", "--productPlatform=osx10"],
             "Specified product is not installed on this machine"),
        ]
        for extra, text in cases:
            with self.subTest(text=text):
                r = self.fx.run("--uninstall=1", "--silent=1", *extra)
                self.assertTrue(r.stdout.startswith(text), r.stdout)
                self.assertIn("Please quit the installer and start over.\nExit Code: 1          \n", r.stdout)
                self.assertEqual(r.returncode, 1)
                self.assertIn("ESD Uninstall mode set.", self.fx.log_text())

    def test_uninstall_relaunches_from_a_copy_in_the_temporary_folder(self):
        db = os.path.join(self.fx.root, "var", "lib", "Orlex", "caps", "kspim.db")
        # The base version's row names the latest installed version; that one is installed.
        for row in (["DEMO", "1.0.0", "32Bit", "1", "LatestInstalledVersion=2.0.0"],
                    ["DEMO", "2.0.0", "32Bit", "1", "BaseVersion=1.0.0", "Name=Demo Product"]):
            r = subprocess.run([SEED, db, *row], capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
        # A trace marker in the user's log folder: the launch's argument lines are written too.
        logs = self.fx.root + pwd.getpwuid(os.geteuid()).pw_dir + "/.local/state"
        os.makedirs(logs, exist_ok=True)
        open(os.path.join(logs, "osu.trace"), "w").close()
        first = subprocess.Popen([self.fx.exe, "--uninstall=1", "--qadraCode=DEMO", "--baseVersion=1.0.0",
                                  "--productPlatform=osx10", "--silent=1", "--proxyPassword=" + CANARY],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                 cwd=self.fx.dir)
        self.assertEqual(first.wait(timeout=60), 0)
        # The copy inherits standard output: reading it to its end waits for the copy.
        out = first.stdout.read().decode()
        first.stdout.close()
        first.stderr.close()
        # The copy's own run: it knows it is the copy and removes its folder when it ends.
        log = self.fx.log_text()
        self.assertIn("Copied and launched self to run from temp location.", log)
        self.assertIn("App already running from temp location", log)
        deleted = re.search(r"Successfully deleted directory from path: (/tmp/[0-9A-F-]{36})\. ", log)
        self.assertIsNotNone(deleted, log)
        self.assertFalse(os.path.exists(deleted.group(1)))
        self.assertTrue(os.path.exists(self.fx.exe), "the original bundle stays")
        # The copy's options: every one the first process had, plus the values from the database, in
        # ascending key order.

        # (The copy's run starts its elevated helper instance too, which logs its own options.)
        xml = [x for x in re.findall(r"<CommandLineArguments>(.*?)</CommandLineArguments>", log, re.S)
               if "<uninstall>" in x][-1]
        keys = re.findall(r"<([A-Za-z]+)>", xml)
        self.assertEqual(keys, ["baseVersion", "productName", "productPlatform", "proxyPassword", "qadraCode",
                                "silent", "uninstall", "vantelVersion"])
        self.assertIn("<vantelVersion>2.0.0</vantelVersion>", xml)
        # The first process started the copy with "--key=value" in ascending key order, the secret masked.
        launch = re.findall(r"Launch Process With Arg \d+ : --([A-Za-z]+)=(.*)", log)
        self.assertEqual([k for k, _ in launch], keys)
        self.assertIn(("vantelVersion", "2.0.0"), launch)

        # The first process prints nothing; the copy's own run, whose silent view reports its end, may
        # add its exit line.
        self.assertRegex(out, r"^(\n?\r?Exit Code: \d+ {10}\n)?$")
        self.assertNotIn(CANARY, log)

    def test_relaunched_copy_failing_its_start_up_checks_deletes_itself(self):
        # A copy laid out as the relaunch makes it, "/tmp/<GUID>/Install.app", that fails the uninstall
        # run's checks (no product named): it is the copy all the same, and goes.
        folder = os.path.join("/tmp", str(uuid.uuid4()).upper())
        os.mkdir(folder, 0o700)
        self.addCleanup(shutil.rmtree, folder, True)
        shutil.copytree(self.fx.bundle, os.path.join(folder, "Install.app"), symlinks=True)
        r = self.fx.run("--uninstall=1", "--silent=1",
                        exe=os.path.join(folder, "Install.app", "Contents", "MacOS", "Install"))
        self.assertEqual(r.returncode, 1, r.stdout)
        log = self.fx.log_text()
        self.assertIn("Mandatory argument qadraCode is empty/not-specified", log)
        self.assertIn("Successfully deleted directory from path: %s." % folder, log)
        self.assertFalse(os.path.exists(folder))

    @unittest.skipUnless(os.geteuid() == 0, "needs root: attaching disk images (loop devices, /dev/fuse)")
    def test_run_from_a_disk_image_with_package_data_chooses_package_download(self):
        tree = os.path.join(self.fx.dir, "tree")
        shutil.copytree(self.fx.bundle, os.path.join(tree, "Install.app"), symlinks=True)
        package = self.fx.write("package.json", '{"packageName": "Demo"}')
        image = os.path.join(self.fx.dir, "demo.img")
        r = subprocess.run([MKIMAGE, tree, image, "--package-data", package], capture_output=True, text=True,
                           timeout=120)
        if r.returncode != 0:
            self.skipTest("cannot make images here: " + r.stderr)
        mount_point = os.path.join(self.fx.dir, "mnt")
        os.makedirs(mount_point)
        m = subprocess.run(["mount", "-o", "loop,ro", "-t", "squashfs", image, mount_point], capture_output=True,
                           text=True, timeout=60)
        if m.returncode != 0:
            self.skipTest("cannot attach images here: " + m.stderr)
        try:
            r = self.fx.run("--silent=1", exe=os.path.join(mount_point, "Install.app", "Contents", "MacOS", "Install"))
        finally:
            subprocess.run(["umount", mount_point], timeout=60)
        log = self.fx.log_text()
        self.assertIn("PELLAR Package Download mode is set.", log)
        self.assertIn('Embedded data for package download is {"packageName": "Demo"}', log)


if __name__ == "__main__":
    unittest.main()
