"""End-to-end silent runs of the built Install bundle in its download modes against the local web
services: the package-download mode (6) with a customised package described by "--embeddedData", and
the web-download install (5), which finds its product version in the catalogue and has the helper
instance download a newer desktop-application library, checked before it is loaded.

Package download: the package lands in the download folder under its own name, or under "name(1).ext"
when that is taken; a package outside the allowed storage origins is refused at start-up (exit 1); an
expired package ends the run without a download; a connection that keeps dropping gets three forced
retries, one new attempt with three more, and then ends with error 119.

Web download: after a mode-0 install has laid out the desktop application, the installer finds the
newest of two catalogue versions, downloads the offered desktop-application library (newer than the
installed one), checks and loads it and installs the product with the engine in its mode 4; a tampered
library ends the run with code 72 before anything is loaded.

Each run gets a private bundle and machine root (see test_install_start.py); runs as root only."""

import json
import os
import pwd
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request

import test_install_product as product
import test_maintenance_modes as maintenance
import test_install_start as start

PACKAGE_SIZE = 3 * 1024 * 1024 + 11
FAR_FUTURE_MS = 4102444800000


def post(origin, path, body):
    request = urllib.request.Request(origin + "/_control/" + path, data=body.encode(), method="POST")
    with urllib.request.urlopen(request, timeout=10) as r:
        return r.read().decode()


@unittest.skipUnless(os.geteuid() == 0, "needs root: the runs keep their logs below a private root made for root")
class PackageDownloadModeTest(unittest.TestCase):
    def setUp(self):
        self.fx = start.Fixture()
        self.addCleanup(self.fx.cleanup)
        self.services = product.Services(os.path.join(self.fx.dir, "services"), tls=False)
        self.addCleanup(self.services.stop)
        data = os.path.join(self.services.folder, "data", "pkg")
        os.makedirs(data)
        self.content = os.urandom(PACKAGE_SIZE)
        with open(os.path.join(data, "Design Pack.zip"), "wb") as f:
            f.write(self.content)
        # A debug marker in the user's log folder: the download's retry lines are written too.
        logs = self.fx.root + pwd.getpwuid(os.geteuid()).pw_dir + "/.local/state"
        os.makedirs(logs, exist_ok=True)
        open(os.path.join(logs, "osu.debug"), "w").close()
        self.downloads = os.path.join(self.fx.dir, "downloads")
        os.makedirs(self.downloads)
        with open(os.path.join(self.fx.bundle, "Contents", "Resources", "platform.conf"), "a") as f:
            f.write("package_storage_origins=%s\nadmin_console_origins=%s\nwebsite_url=%s/\n"
                    "workflow_package_poll_ms=100\nworkflow_force_retry_step_ms=200\ndle_dropped_connection_pause_ms=50\n"
                    % (self.services.origin, self.services.origin, self.services.origin))

    def package(self, origin=None, expiry=FAR_FUTURE_MS):
        url = "%s/pkg/Design%%20Pack.zip" % (origin or self.services.origin)
        return self.fx.write("package.json", json.dumps({
            "packageName": "Design Pack", "packageId": "p-1", "expiryTimestamp": str(expiry),
            "downloadUrl": url, "headUrl": url, "downloadFileSize": str(PACKAGE_SIZE),
            "downloadFileName": "Design Pack.zip", "adminConsoleUrl": self.services.origin + "/console"}))

    def run_mode6(self, package):
        return self.fx.run("--embeddedData=" + package, "--silent=1", "--downloadDir=" + self.downloads,
                           "--proxyPassword=" + start.CANARY, timeout=300)

    def downloaded(self):
        return sorted(os.listdir(self.downloads))

    def assert_exit(self, r, code):
        self.assertEqual(r.returncode, code, r.stdout + self.fx.log_text()[-3000:])
        self.assertTrue(r.stdout.endswith("Exit Code: %d          \n" % code), r.stdout)

    def test_allowed_package_lands_in_the_download_folder_under_a_free_name(self):
        package = self.package()
        r = self.run_mode6(package)
        self.assert_exit(r, 0)
        self.assertEqual(self.downloaded(), ["Design Pack.zip"])
        with open(os.path.join(self.downloads, "Design Pack.zip"), "rb") as f:
            self.assertTrue(f.read() == self.content)
        log = self.fx.log_text()
        self.assertIn("PELLAR Package Download mode is set via command line", log)
        self.assertIn("Starting the download for package Design Pack.zip", log)
        self.assertIn("Package download completed", log)
        self.assertIn("Progress: ", r.stdout)
        self.assertNotIn(start.CANARY, log)

        # The name is taken now: the second download gets the next free name, the first stays as it was.
        with open(os.path.join(self.downloads, "Design Pack.zip"), "wb") as f:
            f.write(b"the user's own file")
        r = self.run_mode6(package)
        self.assert_exit(r, 0)
        self.assertEqual(self.downloaded(), ["Design Pack(1).zip", "Design Pack.zip"])
        with open(os.path.join(self.downloads, "Design Pack.zip"), "rb") as f:
            self.assertEqual(f.read(), b"the user's own file")
        with open(os.path.join(self.downloads, "Design Pack(1).zip"), "rb") as f:
            self.assertTrue(f.read() == self.content)
        self.assertIn("Package saved at %s/Design Pack(1).zip" % self.downloads, self.fx.log_text())

    def test_package_outside_the_storage_origins_is_refused(self):
        r = self.run_mode6(self.package(origin="http://127.0.0.2:%s" % self.services.origin.rsplit(":", 1)[1]))
        self.assertEqual(r.returncode, 1, r.stdout)
        log = self.fx.log_text()
        self.assertIn("Sanity check failed as head download url is not allowlisted", log)
        self.assertIn("Sanity failed on configuration files.", log)
        self.assertEqual(self.downloaded(), [])

    def test_expired_package_is_not_downloaded(self):
        r = self.run_mode6(self.package(expiry=int(time.time() - 60) * 1000))
        # Nothing was downloaded: the run ends with the expiry's error, never as a success.
        self.assert_exit(r, 125)
        log = self.fx.log_text()
        self.assertIn("The package expired at", log)
        self.assertNotIn("Starting the download for package", log)
        self.assertEqual(self.downloaded(), [])
        folders = self.fx.ui_folders()
        self.assertTrue(folders, log[-3000:])
        self.assertEqual([f for f in folders if os.path.exists(f)], [])

    def test_dropped_connections_get_forced_retries_then_one_new_attempt(self):
        post(self.services.origin, "faults", "drop=0,path=/pkg/\n")
        r = self.run_mode6(self.package())
        self.assert_exit(r, 119)
        log = self.fx.log_text()
        self.assertEqual(log.count("Retryable error '119' occurred while download"), 6, log[-4000:])
        for n in (1, 2, 3):
            self.assertEqual(log.count("Attempting a force retry for the '%d' time" % n), 2)
        self.assertEqual(log.count("Download for current package failed with error 119, retrying once more with "
                                   "single stream"), 1)
        self.assertEqual(log.count("Starting the download for package Design Pack.zip"), 2)
        self.assertEqual(log.count("Fatal Error '119' occurred while download"), 2)
        # Nothing of either attempt is left behind.
        self.assertEqual(self.downloaded(), [])


PDMFIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "pdmfixture.py")
CODESIGN_DIR = os.path.dirname(start.ANCHOR)
# The web-download installer's product: code, version and platform are looked up in the catalogue.
ZELT_DRIVER = """<?xml version="1.0" encoding="UTF-8"?>
<DriverInfo>
  <ProductInfo>
    <QadraCode>DEMO</QadraCode>
    <Name>Demo Product</Name>
    <VantelVersion>1.0</VantelVersion>
    <BaseVersion>1.0</BaseVersion>
    <Platform>osx10</Platform>
    <EsdDirectory>%s</EsdDirectory>
  </ProductInfo>
</DriverInfo>
"""


@unittest.skipUnless(os.geteuid() == 0, "needs root: the helper instance is started directly only by root")
class WebDownloadModeTest(unittest.TestCase):
    def web_download_layout(self, library):
        """A machine with the desktop application installed by a mode-0 run and its installer library
        in the shared runtime, then the web-download installer (its driver inside the bundle, signed
        again) with the services offering two catalogue versions and a newer library."""
        fx, services = product.signed_in_layout(self, product.QUIET_CONFIG)
        r = fx.run("--silent=1", timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + fx.log_text()[-3000:])
        core = os.path.join(fx.root, "var", "lib", "Orlex", "Orlex Desktop Common", "Core")
        os.makedirs(core, exist_ok=True)
        shutil.copy(os.path.join(product.BIN, "OrlexPIM.dylib"), core)

        payload = os.path.join(fx.dir, "payload")
        shutil.copytree(os.path.join(fx.app, "products", "DEMO"), payload)
        shutil.rmtree(os.path.join(fx.app, "products"))
        resources = os.path.join(fx.bundle, "Contents", "Resources")
        with open(os.path.join(resources, "Driver.xml"), "w") as f:
            f.write(ZELT_DRIVER % payload)
        with open(os.path.join(resources, "Config.xml"), "w") as f:
            f.write(product.QUIET_CONFIG)
        signed = subprocess.run([os.path.join(product.BIN, "codesign-sign"), "--cert",
                                 os.path.join(CODESIGN_DIR, "dev-signer.pem"), "--key",
                                 os.path.join(CODESIGN_DIR, "dev-signer.key"), "--chain",
                                 os.path.join(CODESIGN_DIR, "dev-chain.pem"), fx.bundle],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(signed.returncode, 0, signed.stderr)

        data = os.path.join(services.folder, "data")
        recipe = {"data": data, "base": services.origin,
                  "packages": [{"name": "pim", "zip": {"entries": [
                      {"name": "lib/OrlexPIM.dylib", "data_file": library},
                      {"name": "lib/OrlexPIM.pimx", "data": "mark"}]}}],
                  "applications": {"products": [{"name": name, "version": "99.0.0", "package": "pim"}
                                                for name in ("ZODIRO", "Lumivex")]},
                  "catalogue": {"channel": "main", "products": [
                      {"id": "DEMO", "version": version, "platform": "osx10-64", "baseVersion": "1.0",
                       "buildGuid": guid, "productVersion": version + ".1"}
                      for version, guid in (("9.9", "G99"), ("10.0", "G100"))]}}
        recipe_file = os.path.join(fx.dir, "recipe.json")
        with open(recipe_file, "w") as f:
            json.dump(recipe, f)
        written = subprocess.run([sys.executable, PDMFIXTURE, recipe_file], capture_output=True, text=True,
                                 timeout=120)
        self.assertEqual(written.returncode, 0, written.stderr)
        return fx

    def test_newest_catalogue_version_with_the_downloaded_library(self):
        fx = self.web_download_layout(os.path.join(product.BIN, "OrlexPIM.dylib"))
        r = fx.run("--silent=1", timeout=300)
        log = fx.log_text()
        self.assertEqual(r.returncode, 0, r.stdout + log[-4000:])
        self.assertTrue(r.stdout.endswith("Exit Code: 0          \n"), r.stdout)
        self.assertIn("ZELT Install configuration read from driver xml", log)
        self.assertIn("PDM completed with error in downloading PIM with error 0", log)
        self.assertNotIn("Sign-check failed for PIM", log)
        self.assertIn("Starting the install engine's workflow in mode 4", log)
        rows = maintenance.db_rows(fx.root)
        self.assertTrue(any("10.0" in str(row) for row in rows), rows)
        self.assertFalse(any("9.9" in str(row) for row in rows), rows)
        # The engine was given the chosen version's build and platform.
        self.assertTrue(any("G100" in str(row) for row in rows), rows)
        self.assertTrue(any("osx10-64" in str(row) for row in rows), rows)
        # The catalogue's, the applications list's and the library's folders are all gone.
        self.assertEqual(log.count("Working folder: /tmp/"), 3, log[-4000:])
        self.assertEqual(fx.temp_leftovers(), [])

    def test_tampered_downloaded_library_is_never_loaded(self):
        tampered = os.path.join(start.tempfile.mkdtemp(prefix="install-e2e-pim-"), "OrlexPIM.dylib")
        self.addCleanup(shutil.rmtree, os.path.dirname(tampered), True)
        shutil.copy(os.path.join(product.BIN, "OrlexPIM.dylib"), tampered)
        with open(tampered, "r+b") as f:
            f.seek(4096)
            byte = f.read(1)
            f.seek(4096)
            f.write(bytes([byte[0] ^ 0xFF]))
        fx = self.web_download_layout(tampered)
        r = fx.run("--silent=1", timeout=300)
        log = fx.log_text()
        self.assertEqual(r.returncode, 72, r.stdout + log[-4000:])
        self.assertIn("Sign-check failed for PIM at path: ", log)
        self.assertNotIn("Starting the install engine's workflow in mode 4", log)
        self.assertFalse(any("10.0" in str(row) for row in maintenance.db_rows(fx.root)))
        # The refused library went with its folder.
        self.assertIn("Working folder: /tmp/", log)
        self.assertEqual(fx.temp_leftovers(), [])


if __name__ == "__main__":
    unittest.main()
