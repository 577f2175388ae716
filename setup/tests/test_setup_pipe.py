"""End-to-end tests of the built Setup in pipe mode, driven by an independent client."""

import os
import time
import unittest
import uuid
import xml.etree.ElementTree as ET

from setup_fixture import HEADER, PipeClient, SetupFixture, entity_bomb, message, name_of, parse, read

# The stand-in engine's result for an operation ended by cancel.
CANCELLED = "190"

DRIVER = ("<DeployInfo><DriverInfo><ProductInfo><QadraCode>DEMO</QadraCode><VantelVersion>1.0</VantelVersion></ProductInfo>"
          "<RequestInfo><ClientWorkingDirectory>%s</ClientWorkingDirectory></RequestInfo>"
          "</DriverInfo></DeployInfo>")


class PipeModeTest(unittest.TestCase):
    def setUp(self):
        self.backlog = []

    def start(self, engine="KSPIM.dylib", scenario="steps=4\nstep_delay_ms=5\n"):
        self.backlog = []
        self.fx = SetupFixture(engine=engine, scenario=scenario)
        self.pipe = PipeClient(str(uuid.uuid4()).upper())
        self.proc = self.fx.start("--pipeName=" + self.pipe.name)
        self.pipe.connect()

    def tearDown(self):
        if getattr(self, "proc", None) and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if getattr(self, "pipe", None):
            self.pipe.close()
        if getattr(self, "fx", None):
            self.fx.cleanup()

    def request(self, name, data=""):
        self.pipe.send(message(name, data))
        text, pushed = self.pipe.receive_until(lambda t: name_of(t) == name + "Response")
        # Callbacks can overtake a response on a slow machine: keep them for pushed_until.
        self.backlog += pushed
        return parse(text)[1], pushed

    def pushed_until(self, predicate):
        """The first pushed document satisfying predicate, whether it came before a response or after
        it; returns (that document, every pushed document before it)."""
        backlog, self.backlog = self.backlog, []
        for i, text in enumerate(backlog):
            if predicate(text):
                self.backlog = backlog[i + 1:]
                return text, backlog[:i]
        text, seen = self.pipe.receive_until(predicate)
        return text, backlog + seen

    def finish(self, timeout=5):
        out, _ = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out.decode()

    def create_session(self):
        data, _ = self.request("kspimCreateSession")
        self.assertEqual(data.findtext("status"), "success")
        return data.findtext("sessionID")

    def test_install_with_pushed_progress_terminate_and_quit(self):
        self.start()
        sid = self.create_session()
        self.assertTrue(sid)
        data, _ = self.request("kspimInstallProduct",
                               "<sessionID>%s</sessionID>%s" % (sid, DRIVER % self.fx.dir))
        self.assertEqual([c.tag for c in data], ["status", "errorCode", "sessionID"])
        self.assertEqual((data.findtext("status"), data.findtext("errorCode"), data.findtext("sessionID")),
                         ("success", "0", sid))
        final, pushed = self.pushed_until(
            lambda t: name_of(t) == "kspimProgressCallback" and parse(t)[1].findtext("progressType") == "2")
        analytics = [parse(t)[1] for t in pushed if name_of(t) == "kspimSendAnalyticsCallback"]
        self.assertEqual(len(analytics), 1)
        self.assertEqual(analytics[0].findtext("isDebugEvent"), "true")
        self.assertEqual([c.tag for c in analytics[0].find("eventAttributes")], ["engine", "event"])
        progress = [parse(t)[1] for t in pushed if name_of(t) == "kspimProgressCallback"]
        self.assertEqual([p.findtext("overallProgressPercentage") for p in progress],
                         ["%f" % v for v in (0, 25, 50, 75, 100)])
        first = progress[0]
        self.assertEqual([c.tag for c in first][:10],
                         ["sessionID", "progressType", "errorCode", "overallProgressPercentage",
                          "downloadPercentage", "installPercentage", "downloadSpeed", "sizeDownloaded",
                          "timeElapsed", "isBaselineInstalled"])
        self.assertIsNone(first.find("totalDownloadTime"))
        self.assertIsNone(first.find("baseline"))
        package = first.find("packages/package")
        self.assertEqual(package.findtext("packageID"), "StandInProduct_1.0")
        final_data = parse(final)[1]
        self.assertEqual(final_data.findtext("totalInstallTime"), "%f" % 3)
        self.assertEqual(final_data.findtext("errorCode"), "0")
        self.assertEqual(self.fx.installed_products(), [("DEMO", "1.0", 1)])
        # A successful final record also leaves the summary in the client's working directory.
        summary = read(os.path.join(self.fx.dir, "Summary.htm"))
        self.assertTrue(summary.startswith("<PRE>Exit Code: 0"))
        self.assertTrue(summary.endswith("</PRE>"))

        data, _ = self.request("kspimTerminateSession", "<sessionID>%s</sessionID>" % sid)
        self.assertEqual(data.findtext("status"), "success")
        started = time.monotonic()
        self.pipe.send(message("Quit"))
        code, out = self.finish()
        self.assertLess(time.monotonic() - started, 1.0)
        self.assertEqual(code, 0)
        self.assertTrue(out.endswith("Exit Code: 0          \n"), repr(out))
        started_file = os.path.join(self.fx.app, "OrlexCrashReporter.framework", "started")
        self.assertEqual(read(started_file), "initialize 0 0 1\nshowOnlyOnce\n")

    def test_control_actions_pause_resume_cancel(self):
        self.start(scenario="steps=50\nstep_delay_ms=20\n")
        sid = self.create_session()
        self.request("kspimInstallProduct", "<sessionID>%s</sessionID>%s" % (sid, DRIVER % self.fx.dir))
        for action, expected in (("KSPIM_DO_PAUSE", "0"), ("KSPIM_DO_RESUME", "0"), ("NOT_AN_ACTION", "0"),
                                 ("KSPIM_DO_CANCEL", "0")):
            data, _ = self.request("kspimControlProgress",
                                   "<sessionID>%s</sessionID><progressAction>%s</progressAction>" % (sid, action))
            self.assertEqual(data.findtext("errorCode"), expected)
        final, _ = self.pushed_until(
            lambda t: name_of(t) == "kspimProgressCallback" and parse(t)[1].findtext("progressType") == "2")
        self.assertLess(float(parse(final)[1].findtext("overallProgressPercentage")), 100.0)
        # A cancelled operation ends with the engine's cancel result and changes nothing.
        self.assertEqual(parse(final)[1].findtext("errorCode"), CANCELLED)
        self.assertEqual(self.fx.installed_products(), [])
        log = self.fx.log_text()
        for n in (4, 5, 1, 2):
            self.assertIn("control %d" % n, log)
        self.pipe.send(message("Quit"))
        self.assertEqual(self.finish()[0], int(CANCELLED))

    def test_quit_or_vanished_client_during_an_operation(self):
        # The run ends the session the client left open, which cancels its operation, before the engine
        # is unloaded: no engine thread calls back into a program that is going away.
        for how in ("quit", "vanish"):
            with self.subTest(how):
                self.start(scenario="steps=200\nstep_delay_ms=20\n")
                sid = self.create_session()
                self.request("kspimInstallProduct", "<sessionID>%s</sessionID>%s" % (sid, DRIVER % self.fx.dir))
                self.pushed_until(lambda t: name_of(t) == "kspimProgressCallback")
                if how == "quit":
                    self.pipe.send(message("Quit"))
                else:
                    self.pipe.close()
                out, err = self.proc.communicate(timeout=20)
                out, err = out.decode(), err.decode(errors="replace")
                self.assertEqual(self.proc.returncode, int(CANCELLED), err)
                self.assertTrue(out.endswith("Exit Code: %s          \n" % CANCELLED), repr(out))
                self.assertNotIn("ERROR: AddressSanitizer", err)
                self.assertIn("Terminating session %s that the client left open" % sid, self.fx.log_text())
                self.assertEqual(self.fx.installed_products(), [])
                self.tearDown()

    def test_error_record_sets_exit_code_and_summary(self):
        self.start(scenario="steps=4\nfail_at=50\nerror_code=7\nerror_message=<e><why>no space</why></e>\n")
        sid = self.create_session()
        self.request("kspimInstallProduct", "<sessionID>%s</sessionID>%s" % (sid, DRIVER % self.fx.dir))
        error, _ = self.pushed_until(
            lambda t: name_of(t) == "kspimProgressCallback" and parse(t)[1].findtext("progressType") == "16")
        self.assertEqual(parse(error)[1].find("genericProgressMessage/e/why").text, "no space")
        data, _ = self.request("kspimControlProgress",
                               "<sessionID>%s</sessionID><progressAction>KSPIM_DO_CANCEL</progressAction>" % sid)
        self.pushed_until(
            lambda t: name_of(t) == "kspimProgressCallback" and parse(t)[1].findtext("progressType") == "2")
        self.pipe.send(message("Quit"))
        code, out = self.finish()
        self.assertEqual(code, 7)
        self.assertIn("<PRE>Exit Code: 7", read(os.path.join(self.fx.dir, "Summary.htm")))

    def test_no_engine_and_unknown_requests(self):
        self.start(engine=None)
        # The first request names the client's folder, so no failure writes its summary into /tmp.
        data, _ = self.request("kspimInstallProduct", DRIVER % self.fx.dir)
        self.assertEqual([c.tag for c in data], ["status", "errorCode", "genericProgressMessage"])
        data, _ = self.request("kspimCreateSession")
        self.assertEqual([c.tag for c in data], ["status", "errorCode", "genericProgressMessage"])
        self.assertEqual((data.findtext("status"), data.findtext("errorCode")), ("fail", "196"))
        self.pipe.send(message("somethingElse"))
        self.assertEqual(self.pipe.receive(), "")
        self.pipe.send("not xml at all")
        self.pipe.send(message("Quit"))
        code, out = self.finish()
        self.assertEqual(code, 196)
        self.assertIn("<PRE>Exit Code: 196", read(os.path.join(self.fx.dir, "Summary.htm")))

    def test_packet_with_entity_bomb_is_refused(self):
        # A "Quit" whose entities stand for 8 MB or 1 GB of text (within the packet size limit) is refused
        # as a whole: the run goes on and answers the next request.
        self.start()
        for entity_bytes, uses in ((8 * 1024, 1000), (50 * 1024, 20000)):
            self.pipe.send(entity_bomb('<ROVoderMsg note="@REFS@"><MsgName>Quit</MsgName></ROVoderMsg>',
                                       entity_bytes, uses))
        self.create_session()
        self.pipe.send(message("Quit"))
        self.assertEqual(self.finish()[0], 0)

    def test_session_in_use_returns_checked_record(self):
        self.start(scenario="session_data=owner=someone else\n")
        sid = self.create_session()
        # Names the client's folder, so the failures below write their summary there, not into /tmp.
        self.request("kspimControlProgress", "<sessionID>%s</sessionID>%s" % (sid, DRIVER % self.fx.dir))
        data, _ = self.request("kspimCreateSession")
        self.assertEqual((data.findtext("status"), data.findtext("errorCode")), ("fail", "108"))
        self.assertEqual(data.findtext("genericProgressMessage"), "owner=someone else")
        self.assertIsNone(data.find("sessionID"))
        # A record changed after the engine wrote it is not handed out.
        record = self.fx.session_record_folder()
        with open(os.path.join(record, "_data"), "a") as f:
            f.write("!")
        data, _ = self.request("kspimCreateSession")
        self.assertEqual(data.findtext("errorCode"), "108")
        self.assertIsNone(data.find("genericProgressMessage"))
        self.request("kspimTerminateSession", "<sessionID>%s</sessionID>" % sid)
        self.pipe.send(message("Quit"))
        self.assertEqual(self.finish()[0], 108)

    def test_summary_file_is_never_written_through_a_link(self):
        self.start(scenario="operation_result=42\n")
        folder = os.path.join(self.fx.dir, "client")
        os.makedirs(folder)
        victim = os.path.join(self.fx.dir, "victim")
        with open(victim, "w") as f:
            f.write("precious")
        os.symlink(victim, os.path.join(folder, "Summary.htm"))
        sid = self.create_session()
        data, _ = self.request("kspimInstallProduct", "<sessionID>%s</sessionID>%s" % (sid, DRIVER % folder))
        self.assertEqual(data.findtext("errorCode"), "42")
        self.assertEqual(read(victim), "precious")
        self.assertTrue(os.path.islink(os.path.join(folder, "Summary.htm")))
        self.assertIn("Summary.htm not written", self.fx.log_text())
        # Without the link the same failure leaves its summary there.
        os.unlink(os.path.join(folder, "Summary.htm"))
        self.request("kspimInstallProduct", "<sessionID>%s</sessionID>%s" % (sid, DRIVER % folder))
        self.assertIn("<PRE>Exit Code: 42", read(os.path.join(folder, "Summary.htm")))
        self.request("kspimTerminateSession", "<sessionID>%s</sessionID>" % sid)
        self.pipe.send(message("Quit"))
        self.assertEqual(self.finish()[0], 42)

    def test_setup_made_fifos_are_removed_at_the_end(self):
        self.fx = SetupFixture(scenario="steps=2\nstep_delay_ms=5\n")
        self.pipe = PipeClient(str(uuid.uuid4()).upper(), create=False)
        self.proc = self.fx.start("--pipeName=" + self.pipe.name)
        self.pipe.connect()
        self.create_session()
        self.pipe.send(message("Quit"))
        code, out = self.finish()
        self.assertEqual(code, 0, out)
        self.assertFalse(os.path.lexists(self.pipe.in_path))
        self.assertFalse(os.path.lexists(self.pipe.out_path))

    def test_pipe_that_cannot_be_set_up_ends_with_1(self):
        name = str(uuid.uuid4()).upper()
        planted = "/tmp/%s_IN" % name
        # A FIFO others may open is not a private link: refused, and left as it was found.
        os.mkfifo(planted)
        os.chmod(planted, 0o666)
        self.addCleanup(lambda: os.path.lexists(planted) and os.unlink(planted))
        lonely = str(uuid.uuid4()).upper()
        cases = {
            "bad name": ("../../x", "Pipe name is invalid"),
            "refused FIFO": (name, "not a private pipe"),
            "no client in time": (lonely, "Opening write pipe failed"),
        }
        for what, (pipe_name, reason) in cases.items():
            with self.subTest(what):
                fx = SetupFixture(settings={"setup_pipe_connect_timeout_ms": 600})
                try:
                    r = fx.run("--pipeName=" + pipe_name, timeout=30)
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertTrue(r.stdout.endswith("Exit Code: 1          \n"), repr(r.stdout))
                    log = fx.log_text()
                    self.assertIn("Problem initializing Communication Channel", log)
                    self.assertIn(reason, log)
                finally:
                    fx.cleanup()
        self.assertTrue(os.path.exists(planted))
        # The FIFOs Setup made for a client that never came are gone.
        for suffix in ("_IN", "_OUT"):
            self.assertFalse(os.path.lexists("/tmp/" + lonely + suffix))

    def test_vanished_client_ends_the_run(self):
        self.start()
        self.create_session()
        self.pipe.close()
        code, out = self.finish(timeout=10)
        self.assertTrue(out.endswith("Exit Code: 0          \n"), repr(out))

    def test_link_broken_by_a_malformed_frame_is_not_success(self):
        # A header announcing far more than a packet may hold breaks the link mid-session: the run
        # ends, and not with the exit code of success.
        self.start()
        self.create_session()
        os.write(self.pipe.wfd, HEADER.pack(10, 0xFFFF, 0xFFFFFFF0))
        code, out = self.finish(timeout=10)
        self.assertEqual(code, 1, out)
        self.assertTrue(out.endswith("Exit Code: 1          \n"), repr(out))

    @unittest.skipUnless(os.geteuid() == 0, "needs root: the client's account differs from Setup's only for root")
    def test_summary_only_in_a_folder_of_the_clients_account(self):
        # The client runs as another account (it owns its FIFOs): Setup writes the summary into a folder
        # of that account, never into a root-only folder the client names.
        nobody = 65534
        self.fx = SetupFixture(scenario="operation_result=42\n", settings={"console_user": "nobody"})
        os.chmod(self.fx.dir, 0o755)
        self.pipe = PipeClient(str(uuid.uuid4()).upper())
        for fifo in (self.pipe.in_path, self.pipe.out_path):
            os.chown(fifo, nobody, nobody)
        self.proc = self.fx.start("--pipeName=" + self.pipe.name)
        self.pipe.connect()
        root_only = os.path.join(self.fx.dir, "root-only")
        own = os.path.join(self.fx.dir, "clients-own")
        os.makedirs(root_only, 0o700)
        os.makedirs(own)
        os.chown(own, nobody, nobody)
        sid = self.create_session()
        for folder, written in ((root_only, False), (own, True)):
            data, _ = self.request("kspimInstallProduct", "<sessionID>%s</sessionID>%s" % (sid, DRIVER % folder))
            self.assertEqual(data.findtext("errorCode"), "42")
            self.assertEqual(os.path.exists(os.path.join(folder, "Summary.htm")), written, folder)
        self.assertIn("does not belong to the account it is written for", self.fx.log_text())
        self.request("kspimTerminateSession", "<sessionID>%s</sessionID>" % sid)
        self.pipe.send(message("Quit"))
        self.assertEqual(self.finish()[0], 42)


if __name__ == "__main__":
    unittest.main()
