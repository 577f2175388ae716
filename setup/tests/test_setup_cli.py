"""End-to-end tests of the built Setup in command-line mode, with the stand-in engine."""

import glob
import os
import re
import sqlite3
import unittest
import xml.etree.ElementTree as ET

from setup_fixture import SetupFixture, entity_bomb

EXIT_LINE = re.compile(r"Exit Code: (-?\d+) {10}\n\Z")
PRODUCT = ["--qadraCode=DEMO", "--productVersion=1.0", "--platform=osx10"]


def exit_code(stdout):
    m = EXIT_LINE.search(stdout)
    assert m, repr(stdout)
    return int(m.group(1))


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.fx = SetupFixture(scenario="steps=4\nstep_delay_ms=5\n")

    def tearDown(self):
        self.fx.cleanup()

    def test_help_alone_exits_quietly(self):
        r = self.fx.run("--help")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "", ""))
        r = self.fx.run("--helpme")
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        # With another option the run is a normal one (here: no product, so 103).
        r = self.fx.run("--help", "--install=1")
        self.assertEqual(r.returncode, 103)
        self.assertEqual(exit_code(r.stdout), 103)

    def test_option_errors_end_with_103(self):
        cases = {
            "no options": [],
            "no mode": PRODUCT,
            "mode value not 1": PRODUCT + ["--install=true"],
            "download refused": PRODUCT + ["--download=1"],
            "no platform": ["--qadraCode=DEMO", "--productVersion=1.0", "--install=1"],
            "no version": ["--qadraCode=DEMO", "--platform=osx10", "--install=1"],
            "no product code": ["--productVersion=1.0", "--platform=osx10", "--install=1"],
            "driver file missing": ["--driverXML=%s/missing.xml" % self.fx.dir, "--install=1"],
        }
        for what, args in cases.items():
            with self.subTest(what):
                r = self.fx.run(*args)
                self.assertEqual(r.returncode, 103, r.stdout)
                self.assertEqual(r.stdout, "Exit Code: 103          \n")
        log = self.fx.log_text()
        self.assertIn("Download from command line is not allowed", log)
        self.assertIn("No valid mode has been specified", log)

    def test_operations_print_progress_and_exit_code(self):
        for mode in ("--install=1", "--uninstall=1", "--partialRepair=1", "--update=1", "--Install=1"):
            with self.subTest(mode):
                r = self.fx.run(*PRODUCT, mode)
                self.assertEqual(r.returncode, 0, r.stdout)
                parts = r.stdout.split("\r")
                self.assertEqual(parts[0], "Progress: 0%")
                # One line per record (the final record included), then a carriage return and the exit line.
                self.assertEqual(parts[1:-1], ["Progress: %d%%" % p for p in (0, 25, 50, 75, 100, 100)])
                self.assertEqual(parts[-1], "Exit Code: 0          \n")

    def test_download_loses_to_a_real_mode_and_uninstall_wins(self):
        r = self.fx.run(*PRODUCT, "--download=1", "--install=1")
        self.assertEqual(r.returncode, 0)
        r = self.fx.run(*PRODUCT, "--install=1", "--uninstall=1")
        self.assertEqual(r.returncode, 0)
        self.assertIn("operation uninstall", self.fx.log_text())

    def test_no_engine_gives_196(self):
        fx = SetupFixture(engine=None)
        try:
            r = fx.run(*PRODUCT, "--install=1")
            self.assertEqual(r.returncode, 196)
            self.assertEqual(r.stdout, "Exit Code: 196          \n")
            self.assertEqual(fx.log_text().count("failed to load KSPIM dll"), 3)
        finally:
            fx.cleanup()

    def test_engine_without_set_logger_is_unbound(self):
        fx = SetupFixture(engine="KSPIM_nologger.dylib")
        try:
            r = fx.run(*PRODUCT, "--install=1")
            self.assertEqual(r.returncode, 196, r.stdout)
        finally:
            fx.cleanup()

    def test_engine_that_fails_its_checks_is_not_loaded(self):
        engine = os.path.join(self.fx.app, "KSPIM.dylib")
        with open(engine, "r+b") as f:
            f.seek(100)
            byte = f.read(1)
            f.seek(100)
            f.write(bytes([byte[0] ^ 0xFF]))
        r = self.fx.run(*PRODUCT, "--install=1")
        self.assertEqual(r.returncode, 196)
        self.assertIn("Refusing to load", self.fx.log_text())

    @unittest.skipUnless(os.geteuid() == 0, "needs root: the place check applies to root processes")
    def test_root_refuses_engine_in_a_folder_others_can_write(self):
        os.chmod(self.fx.app, 0o777)
        r = self.fx.run(*PRODUCT, "--install=1")
        self.assertEqual(r.returncode, 196)
        self.assertIn("writable by group or others", self.fx.log_text())

    def test_error_record_writes_error_file_and_cancels(self):
        self.fx.set_scenario("steps=4\nstep_delay_ms=5\nfail_at=50\nerror_code=5\n"
                             "error_message=<errors><item>disk full</item></errors>\n")
        info = os.path.join(self.fx.dir, "error.xml")
        r = self.fx.run(*PRODUCT, "--install=1", "--outErrorInfoFile=" + info)
        # The engine ends the cancelled operation with its error code in the final record.
        self.assertEqual(r.returncode, 5, r.stdout)
        root = ET.parse(info).getroot()
        self.assertEqual(root.tag, "KSErrorInfo")
        self.assertEqual(root.findtext("Code"), "5")
        self.assertEqual(root.find("Description/errors/item").text, "disk full")
        self.assertIn("control 2", self.fx.log_text())

    @unittest.skipUnless(os.geteuid() == 0, "needs root: another account's link matters to root processes")
    def test_error_file_never_follows_another_users_link(self):
        # A folder everyone may write, like /tmp, where another account put a link to a root-only file
        # under the name given: root neither writes through it nor replaces it.
        self.fx.set_scenario("steps=4\nstep_delay_ms=5\nfail_at=50\nerror_code=5\nerror_message=boom\n")
        os.chmod(self.fx.dir, 0o755)
        shared = os.path.join(self.fx.dir, "shared")
        os.makedirs(shared)
        os.chmod(shared, 0o1777)
        victim = os.path.join(self.fx.dir, "root-only")
        with open(victim, "w") as f:
            f.write("precious")
        os.chmod(victim, 0o600)
        info = os.path.join(shared, "setup-errorinfo.xml")
        os.symlink(victim, info)
        os.lchown(info, 65534, 65534)
        r = self.fx.run(*PRODUCT, "--install=1", "--outErrorInfoFile=" + info)
        self.assertEqual(r.returncode, 5, r.stdout)
        with open(victim) as f:
            self.assertEqual(f.read(), "precious")
        self.assertTrue(os.path.islink(info))
        self.assertIn("Error information file not written", self.fx.log_text())
        # Without the link the same run leaves its file there.
        os.unlink(info)
        r = self.fx.run(*PRODUCT, "--install=1", "--outErrorInfoFile=" + info)
        self.assertEqual(r.returncode, 5, r.stdout)
        self.assertEqual(ET.parse(info).getroot().findtext("Code"), "5")

    def test_plain_text_error_message_and_last_record_wins(self):
        self.fx.set_scenario("steps=2\nfail_at=50\nerror_code=5\nerror_message=plain words\n"
                             "final_error_code=0\n")
        info = os.path.join(self.fx.dir, "error.xml")
        r = self.fx.run(*PRODUCT, "--install=1", "--outErrorInfoFile=" + info)
        self.assertEqual(r.returncode, 0, r.stdout)
        root = ET.parse(info).getroot()
        self.assertEqual(root.findtext("Description/errorData/Error_Subcode_Details"), "plain words")
        # The operation was cancelled after its error: whatever its final code, nothing was installed.
        self.assertEqual(self.fx.installed_products(), [])

    def test_driver_file_that_cannot_be_used_is_refused_with_a_reason(self):
        malformed = os.path.join(self.fx.dir, "Malformed.xml")
        with open(malformed, "w") as f:
            f.write("<DriverInfo><ProductInfo><QadraCode>DEMO</QadraCode>")
        folder = os.path.join(self.fx.dir, "a-folder.xml")
        os.makedirs(folder)
        cases = {
            "not XML": (malformed, 101, "Invalid driverXML '%s': the file is not a well-formed XML document." % malformed),
            "not a file": (folder, 103, "Invalid driverXML '%s' parameter specified." % folder),
        }
        for what, (path, code, line) in cases.items():
            with self.subTest(what):
                r = self.fx.run("--driverXML=" + path, "--install=1")
                self.assertEqual(r.returncode, code, r.stdout)
                self.assertEqual(r.stdout, "Exit Code: %d          \n" % code)
                self.assertIn(line, self.fx.log_text())
        # The engine was never asked.
        self.assertNotIn("operation install", self.fx.log_text())

    def test_driver_file_relative_folders_are_rebased(self):
        drivers = os.path.join(self.fx.dir, "drivers")
        os.makedirs(os.path.join(drivers, "payload"))
        path = os.path.join(drivers, "Driver.xml")
        with open(path, "w") as f:
            f.write("<DriverInfo><ProductInfo><EsdDirectory>payload</EsdDirectory><QadraCode>DEMO</QadraCode><VantelVersion>2.0</VantelVersion>"
                    "<Dependencies><Dependency><EsdDirectory>dep</EsdDirectory><Name>x</Name></Dependency>"
                    "</Dependencies></ProductInfo></DriverInfo>")
        r = self.fx.run("--driverXML=" + path, "--install=1")
        self.assertEqual(r.returncode, 0, r.stdout)
        log = self.fx.log_text()
        self.assertIn("Converted to: %s/payload" % drivers, log)
        self.assertIn("Converted to: %s/dep" % drivers, log)

    def test_install_then_uninstall_changes_the_machine(self):
        payload = os.path.join(self.fx.dir, "payload")
        os.makedirs(os.path.join(payload, "bin"))
        with open(os.path.join(payload, "bin", "demo"), "w") as f:
            f.write("demo program")
        path = os.path.join(self.fx.dir, "Driver.xml")
        with open(path, "w") as f:
            f.write("<DriverInfo><ProductInfo><QadraCode>DEMO</QadraCode><VantelVersion>3.1</VantelVersion>"
                    "<Platform>osx10</Platform><Name>Demo Product</Name><EsdDirectory>payload</EsdDirectory>"
                    "</ProductInfo></DriverInfo>")
        r = self.fx.run("--driverXML=" + path, "--install=1")
        self.assertEqual(r.returncode, 0, r.stdout)
        installed = glob.glob(os.path.join(self.fx.root, "**", "DEMO", "bin", "demo"), recursive=True)
        self.assertEqual(len(installed), 1)
        db = glob.glob(os.path.join(self.fx.root, "**", "kspim.db"), recursive=True)
        self.assertEqual(len(db), 1)
        with sqlite3.connect(db[0]) as conn:
            rows = conn.execute("SELECT QadraCode, ProductVersion, Status FROM product_installation_info").fetchall()
            folder = conn.execute("SELECT Value FROM product_installation_meta_info WHERE Key='InstallDir'").fetchone()
        self.assertEqual(rows, [("DEMO", "3.1", 1)])
        self.assertEqual(folder[0], os.path.dirname(os.path.dirname(installed[0])))

        r = self.fx.run("--driverXML=" + path, "--uninstall=1")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertFalse(os.path.exists(installed[0]))
        with sqlite3.connect(db[0]) as conn:
            self.assertEqual(conn.execute("SELECT COUNT(*) FROM product_installation_info").fetchone()[0], 0)

    def test_driver_file_with_entity_bomb_is_refused(self):
        # The document's entities stand for 8 MB and 1 GB of text; neither Setup nor the engine reads it.
        product = ("<ProductInfo><QadraCode>DEMO</QadraCode><VantelVersion>1.0</VantelVersion>"
                   "<Platform>osx10</Platform><Name>%s</Name></ProductInfo>")
        cases = {
            "in the product name": (("<DriverInfo>" + product + "</DriverInfo>") % "@REFS@", 8 * 1024, 1000),
            "in an attribute": (('<DriverInfo note="@REFS@">' + product + "</DriverInfo>") % "Demo", 50 * 1024, 20000),
        }
        for what, (document, entity_bytes, uses) in cases.items():
            with self.subTest(what):
                path = os.path.join(self.fx.dir, "Driver.xml")
                with open(path, "w") as f:
                    f.write(entity_bomb(document, entity_bytes, uses))
                r = self.fx.run("--driverXML=" + path, "--install=1")
                self.assertEqual(r.returncode, 101, r.stdout)
                self.assertEqual(glob.glob(os.path.join(self.fx.root, "**", "DEMO"), recursive=True), [])

    def test_operation_refused_by_engine(self):
        self.fx.set_scenario("operation_result=42\n")
        r = self.fx.run(*PRODUCT, "--install=1")
        self.assertEqual(r.returncode, 42)
        self.fx.set_scenario("create_result=108\n")
        r = self.fx.run(*PRODUCT, "--install=1")
        self.assertEqual(r.returncode, 108)


if __name__ == "__main__":
    unittest.main()
