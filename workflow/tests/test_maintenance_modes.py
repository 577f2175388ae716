"""End-to-end silent uninstall (application mode 1) and update (mode 2) runs of the built Install bundle
after a silent product install (mode 0) in the same private machine root: the run relaunches itself from
a temporary copy, the helper instance removes or updates the product with the KSIM stand-in, and the
copy is gone when the run ends. Runs as root only (see test_install_product.py)."""

import os
import http.server
import sqlite3
import shutil
import signal
import threading
import time
import unittest

import test_install_product as product

UPDATE_DRIVER = ("<DriverInfo><ProductInfo><QadraCode>DEMO</QadraCode><VantelVersion>1.1.0</VantelVersion>"
                 "<Platform>osx10</Platform></ProductInfo></DriverInfo>")
PRODUCT_ARGS = ("--qadraCode=DEMO", "--baseVersion=1.0.0", "--productPlatform=osx10", "--silent=1")


def db_rows(root):
    path = os.path.join(root, "var", "lib", "Orlex", "caps", "kspim.db")
    db = sqlite3.connect(path)
    try:
        tables = [t for (t,) in db.execute("SELECT name FROM sqlite_master WHERE type='table'")]
        return [row for t in tables for row in db.execute('SELECT * FROM "%s"' % t.replace('"', '""'))]
    finally:
        db.close()


@unittest.skipUnless(os.geteuid() == 0, "needs root: the helper instance is started directly only by root")
class MaintenanceModesTest(unittest.TestCase):
    def installed(self, ksim_scenario=None):
        """A fixture with the demo product installed by a silent mode-0 run; the scenario, when given,
        is for the engine of the later runs."""
        fx = product.ProductLayout(product.SKIP_LAUNCH)
        self.addCleanup(fx.cleanup)
        before = product.fifos()
        self.addCleanup(lambda: product.remove_run_leftovers(fx, before, fx.log_text()))
        r = fx.run("--silent=1", timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + fx.log_text()[-3000:])
        self.assertTrue(os.path.exists(os.path.join(fx.root, "opt", "DEMO", "bin", "demo")))
        if ksim_scenario:
            for box in (os.path.join(fx.app, "common", "osx10", "Orlex Desktop Common", "KSBox"),
                        os.path.join(fx.root, "var", "lib", "Orlex", "Orlex Desktop Common", "KSBox")):
                with open(os.path.join(box, "KSIM.scenario"), "w") as f:
                    f.write(ksim_scenario)
        return fx

    def desktop_app(self, fx):
        return os.path.join(fx.root, "opt", "Utilities", "Orlex Lumivex", "OLV", "Lumivex.app")

    def relaunch_copies(self, fx):
        """Copies of this fixture's bundle left in /tmp ("/tmp/<GUID>/Install.app", known by the private
        root its settings name)."""
        found = []
        for name in os.listdir("/tmp"):
            conf = os.path.join("/tmp", name, "Install.app", "Contents", "Resources", "platform.conf")
            try:
                with open(conf) as f:
                    if fx.root in f.read():
                        found.append(os.path.dirname(os.path.dirname(os.path.dirname(conf))))
            except OSError:
                pass
        return found

    def assert_ended_with_zero(self, fx, r):
        self.assertEqual(r.returncode, 0, r.stdout + fx.log_text()[-4000:])
        self.assertTrue(r.stdout.endswith("Exit Code: 0          \n"), r.stdout)

    def test_uninstall_keeps_or_removes_the_desktop_application_by_its_rule(self):
        for present in (True, False):
            with self.subTest(desktop_app_present=present):
                fx = self.installed()
                if not present:
                    shutil.rmtree(self.desktop_app(fx))
                    # The desktop application's installer leaves its library in the shared folder,
                    # where the removal loads it from; the stand-in installer does not.
                    core = os.path.join(fx.root, "var", "lib", "Orlex", "Orlex Desktop Common", "Core")
                    os.makedirs(core, exist_ok=True)
                    shutil.copy(os.path.join(product.BIN, "OrlexPIM.dylib"), core)
                r = fx.run("--uninstall=1", *PRODUCT_ARGS, timeout=300)
                log = fx.log_text()
                self.assert_ended_with_zero(fx, r)
                self.assertIn("Copied and launched self to run from temp location.", log)
                self.assertIn("App already running from temp location", log)
                self.assertFalse(os.path.exists(os.path.join(fx.root, "opt", "DEMO", "bin", "demo")))
                self.assertFalse(any("DEMO" in str(row) for row in db_rows(fx.root)))
                if present:
                    self.assertIn("hence we cannot uninstall Yaru", log)
                    self.assertNotIn("Starting OLV uninstall", log)
                else:
                    self.assertIn("Completed OLV uninstall", log)
                    # The removal loaded a private copy of the library, gone with its folder.
                    self.assertIn("Working folder: /tmp/", log)
                self.assertEqual(self.relaunch_copies(fx), [])
                self.assertEqual(fx.temp_leftovers(), [])

    def test_helper_killed_during_the_uninstall_ends_the_run(self):
        fx = self.installed("steps=200\nstep_delay_ms=200\n")
        engine_started = "Starting the install engine's workflow"
        before = fx.log_text().count(engine_started)
        run = product.BackgroundRun(self, fx, "--uninstall=1", *PRODUCT_ARGS)
        # The helper has the request and the engine works on it (40 s at this pace).
        self.assertTrue(run.wait_for(lambda: fx.log_text().count(engine_started) > before, 120),
                        fx.log_text()[-3000:])
        time.sleep(1)
        helpers = product.helper_processes(fx)
        self.assertTrue(helpers, fx.log_text()[-3000:])
        for pid, _ in helpers:
            os.kill(pid, signal.SIGKILL)
        killed_at = time.monotonic()
        out = run.finish(30)
        product.assert_ended_after_lost_helper(self, fx, out, killed_at)
        # The product stays; the relaunched copy is gone.
        self.assertTrue(os.path.exists(os.path.join(fx.root, "opt", "DEMO", "bin", "demo")))
        self.assertEqual(self.relaunch_copies(fx), [])

    def website(self, fx):
        """A loopback web site answering every request, so the update run's network check finds the
        machine online; the run's settings point at it."""
        class Answer(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_HEAD = do_GET

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(thread.join, 10)
        self.addCleanup(server.shutdown)
        with open(os.path.join(fx.bundle, "Contents", "Resources", "platform.conf"), "a") as f:
            f.write("website_url=http://127.0.0.1:%d\n" % server.server_address[1])

    def test_update_with_and_without_an_available_update(self):
        for offered in (True, False):
            with self.subTest(update_offered=offered):
                scenario = "update_enabled=%s\n" % ("true" if offered else "false")
                if offered:
                    scenario += "update_info=%s\n" % UPDATE_DRIVER
                fx = self.installed(scenario)
                self.website(fx)
                r = fx.run("--update=1", *PRODUCT_ARGS, timeout=300)
                self.assert_ended_with_zero(fx, r)
                self.assertIn("Checking for update...", r.stdout)
                if offered:
                    self.assertIn("Update is available", r.stdout)
                    self.assertTrue(any("1.1.0" in str(row) for row in db_rows(fx.root)), db_rows(fx.root))
                else:
                    self.assertIn("No update is available", r.stdout)
                self.assertEqual(self.relaunch_copies(fx), [])


if __name__ == "__main__":
    unittest.main()
