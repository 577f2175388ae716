"""The built Install with its window, on an Xvfb display, clicked through its real page by the page test
library stand-in (testing/installwindow.py): the demo product installed screen by screen with snapshots
of the option, progress and finish screens; cancel and quit in their cases (on the option screen, during
progress declined and confirmed, after the finish, from an alert without Retry), the cancel reported to
the local analytics services unless an error was; an engine error shown as its alert and retried; an
install-location error answered through the folder chooser; the proxy alert answered for a proxy that
requires a sign-in. Runs as root only, like the silent runs."""

import os
import re
import shutil
import signal
import struct
import sys
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))

import installwindow  # noqa: E402
from installwindow import CONFIG, WindowedInstall, display_for_tests  # noqa: E402
import squidfixture  # noqa: E402

# The install engine takes a while, so that progress can be seen and interrupted.
SLOW = "steps=20\nstep_delay_ms=150\n"
VERY_SLOW = "steps=400\nstep_delay_ms=100\n"


def png_size(path):
    """(width, height) of a PNG file; fails unless it is one."""
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG: %s" % path
    return struct.unpack(">II", head[16:24])


def fill(text, *values):
    return re.sub(r"\{(\d+)\}", lambda m: values[int(m.group(1))] if int(m.group(1)) < len(values) else m.group(0), text)


@unittest.skipUnless(os.geteuid() == 0, "needs root: the helper instance is started directly only by root")
class InstallWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = display_for_tests()
        cls.snapshots = os.environ.get("TAVIX_UI_SNAPSHOTS") or tempfile.mkdtemp(prefix="install-window-png-")
        cls.own_snapshots = not os.environ.get("TAVIX_UI_SNAPSHOTS")

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()
        if cls.own_snapshots:
            shutil.rmtree(cls.snapshots, ignore_errors=True)

    def run_window(self, ksim_scenario=SLOW, settings="", log_level=None):
        run = WindowedInstall(CONFIG, ksim_scenario, settings, display=self.display)
        self.addCleanup(run.cleanup)
        if log_level:
            run.raise_log_level(log_level)
        run.start()
        return run

    def run_install(self, ksim_scenario=SLOW, dialog=None, settings=""):
        """A windowed run past its install options (continued as offered), up to the dialog if one is named."""
        run = self.run_window(ksim_scenario, settings)
        run.wait_screen("installOptions")
        run.click("installOptionsContinue")
        if dialog:
            run.wait_dialog(dialog)
        return run

    def assert_shown_texts(self, run, texts):
        """Each page element shows the dictionary text of its key: {element id: key}."""
        for element, key in texts.items():
            self.assertEqual(run.text(element), run.dictionary_text(key), element)

    def local_services(self):
        """The local web services over HTTPS (a test authority of this run) as the network check's site and
        both analytics services; the settings lines that point the installer at them."""
        folder = tempfile.mkdtemp(prefix="install-window-services-")
        self.addCleanup(shutil.rmtree, folder, True)
        services = installwindow.product.Services(os.path.join(folder, "tls"))
        self.addCleanup(services.stop)
        settings = ("ca_bundle=%s\nwebsite_url=%s/\nets_base_url=%s\ningest_base_url=%s\n"
                    % (services.ca, services.origin, services.origin, services.origin))
        return services, settings

    def analytics_events(self, services):
        """The hosted-services event codes the services received, in order."""
        return [code for q in services.received("analytics") if q["path"] == "/hsmessaging/rest"
                for code in re.findall(r"<eventCode>([^<]*)</eventCode>", q["body"])]

    def installed(self, run):
        return os.path.exists(os.path.join(run.root, "opt", "DEMO", "bin", "demo"))

    def confirm_quit(self, run):
        run.wait_dialog("quit")
        self.assertEqual(run.text("quitTitle"), run.dictionary_text("QuitConfirmationTitle"))
        run.click("quitYes")
        self.assertEqual(run.wait_exit(), 0, run.log_text()[-3000:])

    def assert_no_dropped_message_line(self, run):
        # Every message the workflow sent arrived while the page was loaded and not quitting, and the
        # exit wrote nothing on the helper's link once the helper had ended it.
        log = run.log_text()
        self.assertNotIn("Failed to handle message from message gateway", log)
        self.assertNotIn("not initialized, aborting write", log)

    def test_demo_product_installed_by_clicking_through_the_page(self):
        run = self.run_window()
        # The window: titled after the product, closable.
        title, deletable, visible = run.window()
        self.assertEqual(title, fill(run.dictionary_text("WindowTitle"), "Demo Product"))
        self.assertTrue(deletable and visible)

        run.wait_screen("installOptions")
        self.assertEqual(run.selector_text("#screen-installOptions h2"), run.dictionary_text("InstallOptionsTitle"))
        self.assertEqual(run.tester.eval("document.getElementById('installLanguage').value"), "en_US")
        options = run.snapshot(os.path.join(self.snapshots, "options.png"))
        run.click("installOptionsContinue")

        run.wait_screen("main")
        # The product's own progress (after the shared components), part of the way.
        def product_progress():
            return [m["data"] for m in run.record()["received"] if m["name"] == "updateProgress"
                    and m["data"].get("isCoreComponentInstalling") == "false"
                    and 0 < int(m["data"].get("progress", 0)) < 100]
        run.wait_for(product_progress, 60, "the product's progress between 0 and 100")
        self.assertEqual(run.text("progressTitle"), fill(run.dictionary_text("ProgressInstalling"), "Demo Product"))
        self.assertRegex(run.text("progressDetail"), r"\d+")
        shown = run.snapshot(os.path.join(self.snapshots, "progress.png"))

        run.wait_screen("finish", timeout=180)
        self.assertEqual(run.text("finishTitle"), fill(run.dictionary_text("InstallFinishTitle"), "Demo Product"))
        self.assertEqual(run.text("finishText"), run.dictionary_text("InstallFinishText"))
        self.assertTrue(run.visible("finishLaunch"))
        finish = run.snapshot(os.path.join(self.snapshots, "finish.png"))
        for png in (options, shown, finish):
            width, height = png_size(png)
            self.assertGreater(width, 300)
            self.assertGreater(height, 200)
        self.assertTrue(self.installed(run))
        received = [int(m["data"]["progress"]) for m in run.record()["received"] if m["name"] == "updateProgress"]
        self.assertEqual(received, sorted(received), "progress never goes down")

        names = run.received_names()
        self.assertLess(names.index("showInstallOptionScreen"), names.index("showMainScreen"))
        self.assertLess(names.index("showMainScreen"), names.index("showInstallFinishScreen"))

        # Closing from the finish screen ends the run. A request of the page test library still waiting
        # for the window then (a folder chooser that never opens) is answered as the program ends.
        run.click("finishClose", delay_ms=2000)
        with self.assertRaisesRegex(installwindow.TesterError, "the program is ending"):
            run.tester.chooser_cancel()
        self.assertEqual(run.wait_exit(), 0, run.log_text()[-3000:])
        self.assert_no_dropped_message_line(run)

    def test_cancel_on_the_option_screen_after_confirming(self):
        services, settings = self.local_services()
        run = self.run_window(settings=settings)
        run.wait_screen("installOptions")
        run.click("installOptionsCancel")
        self.confirm_quit(run)
        self.assertFalse(self.installed(run))
        self.assertEqual(run.layout.launched_uid(timeout=0), None)
        # The confirmed cancel is reported once.
        self.assertEqual(self.analytics_events(services).count("RORIV_INSTALL_CANCEL_CLICKED"), 1,
                         self.analytics_events(services))

    def test_quit_during_progress_declined_then_confirmed_from_the_close_button(self):
        run = self.run_install(VERY_SLOW)
        run.wait_screen("main")
        run.wait_received("updateProgress", count=3)
        # The page's quit button asks first; the window cannot be closed meanwhile.
        run.click("quitButton")
        run.wait_dialog("quit")
        self.assertFalse(run.window()[1])
        # Declined from the keyboard: Escape answers No.
        run.press_key("Escape")
        run.wait_dialog("")
        self.assertIn("quitConfirmationNoClicked", run.sent_names())
        run.wait_for(lambda: run.window()[1], 20, "the close button enabled again")
        before = run.received_names().count("updateProgress")
        run.wait_received("updateProgress", count=before + 2)
        self.assertEqual(run.record()["screen"], "main")
        # The window's close button asks the same question; confirmed, the run ends before the product
        # is installed.
        run.tester.close()
        self.confirm_quit(run)
        self.assertFalse(self.installed(run))
        names = run.received_names()
        self.assertNotIn("showInstallFinishScreen", names)

    def test_engine_error_alert_shows_its_table_row_and_retry_goes_on_then_quit_after_finish(self):
        run = self.run_install("fail_at=40\nerror_code=119\n" + SLOW, "error")
        alert = run.wait_received("showErrorAlert")
        self.assertEqual((alert["errorType"], alert["errorTitle"], alert["errorCode"], alert["showRetry"]),
                         ("ProductInstallationnetworkUnavailableRetry", "ProductInstallationTitlegenericHTTPError",
                          "119", "true"))
        self.assert_shown_texts(run, {"errorTitle": "ProductInstallationTitlegenericHTTPError",
                                      "errorText": "ProductInstallationnetworkUnavailableRetry"})
        self.assertEqual(run.text("errorCode"), fill(run.dictionary_text("ErrorCodeLabel"), "119"))
        self.assertTrue(run.visible("errorRetry"))
        self.assertFalse(run.window()[1], "no closing while the alert is up")
        run.snapshot(os.path.join(self.snapshots, "engine-error.png"))

        # Quitting from an alert with Retry asks first; declined, the alert is shown again.
        run.click("errorQuit")
        run.wait_dialog("quit")
        run.click("quitNo")
        run.wait_received("showErrorAlert", count=2)
        run.wait_dialog("error")
        self.assertEqual(run.text("errorTitle"), run.dictionary_text("ProductInstallationTitlegenericHTTPError"))

        run.click("errorRetry")
        run.wait_screen("finish", timeout=180)
        self.assertTrue(self.installed(run))
        # Quit after the finish: the page's quit button asks, and the run ends.
        run.click("quitButton")
        self.confirm_quit(run)
        self.assertIn("retryClicked", run.sent_names())

    def test_cancel_from_an_alert_without_retry_needs_no_confirmation(self):
        services, settings = self.local_services()
        run = self.run_install("fail_at=40\nerror_code=121\n" + SLOW, "error", settings)
        self.assert_shown_texts(run, {"errorTitle": "InstallationFailedTitle",
                                      "errorText": "ProductInstallationwriteErrorNew"})
        self.assertFalse(run.visible("errorRetry"))
        run.click("errorQuit")
        self.assertEqual(run.wait_exit(), 0, run.log_text()[-3000:])
        self.assertNotIn("showQuitConfirmation", run.received_names())
        self.assertFalse(self.installed(run))
        # The error was reported; the cancel that follows it is not reported again.
        events = self.analytics_events(services)
        self.assertIn("RORIV_INSTALL_ERROR", events)
        self.assertNotIn("RORIV_INSTALL_CANCEL_CLICKED", events)

    def test_helper_killed_mid_install_shows_the_error_and_the_window_closes(self):
        engine_started = "Starting the install engine's workflow"
        run = self.run_install("steps=200\nstep_delay_ms=200\n")
        product = installwindow.product
        # The helper copy in the shared runtime folder works on the product's install.
        run.wait_for(lambda: engine_started in run.log_text(), 120, "the product's install")
        shared = os.path.join(run.root, "var", "lib", "Orlex", "Orlex Desktop Common", "KSBox") + "/"
        copies = [pid for pid, argv in product.helper_processes(run.layout) if argv[0].startswith(shared)]
        self.assertTrue(copies, run.log_text()[-3000:])
        for pid in copies:
            os.kill(pid, signal.SIGKILL)
        # The error shows; closing it ends the run and the window.
        alert = run.wait_received("showErrorAlert", timeout=30)
        self.assertEqual((alert["errorType"], alert["showRetry"]), ("InitErrorGeneric", "false"))
        run.wait_dialog("error", timeout=30)
        run.click("errorQuit")
        run.wait_exit(30)
        self.assertFalse(self.installed(run))
        log = run.log_text()
        self.assertIn("The link to the helper instance is lost", log)
        for lock in (1133816989, 19791198):  # Brek and installation locks
            self.assertFalse(product.set_exists(os.path.join(run.dir, "lock.key"), lock), lock)
        installwindow.wait_until(lambda: not product.install_processes(run.layout), 10, "the run's processes to end")
        folders = run.layout.ui_folders()
        self.assertTrue(folders, log[-3000:])
        self.assertEqual([f for f in folders if os.path.exists(f)], [])

    def test_install_location_error_answered_through_the_folder_chooser(self):
        run = self.run_install("fail_at=40\nerror_code=179\n" + SLOW, "path")
        alert = run.wait_received("showErrorAlertForPath")
        self.assertEqual((alert["alertTitle"], alert["alertText"], alert["leftBtnText"], alert["rightBtnText"]),
                         ("ProductInstallationTitleInvalidPath", "ProductInstallationNotFullPathError", "Quit", "Retry"))
        self.assert_shown_texts(run, {"pathTitle": "ProductInstallationTitleInvalidPath",
                                      "pathText": "ProductInstallationNotFullPathError"})
        run.snapshot(os.path.join(self.snapshots, "location-error.png"))

        # Another folder from the chooser: the alert comes back with it.
        chosen = os.path.join(run.dir, "Applications")
        os.makedirs(chosen)
        count = run.received_names().count("showErrorAlertForPath")
        run.click("pathChange")
        run.tester.chooser_accept(chosen)
        again = run.wait_received("showErrorAlertForPath", count=count + 1)
        self.assertEqual(again["installLocation"], chosen)
        self.assertEqual(run.tester.eval("document.getElementById('pathLocation').value"), chosen)
        run.wait_dialog("path")

        # The engine accepts the location now: Retry installs there.
        for folder, _, files in os.walk(run.dir):
            if "KSIM.scenario" in files:
                with open(os.path.join(folder, "KSIM.scenario"), "w") as f:
                    f.write(SLOW)
        run.click("pathRight")
        run.wait_screen("finish", timeout=180)
        sent = [m for m in run.record()["sent"] if m["name"] == "locationRetryClicked"]
        self.assertEqual(sent[-1]["data"], '{"installLocation":"%s"}' % chosen)
        run.click("finishClose")
        self.assertEqual(run.wait_exit(), 0, run.log_text()[-3000:])

    def test_proxy_alert_answered_with_the_proxy_account(self):
        password = "CANARY-window-proxy-4412"
        proxy = squidfixture.SquidProxy(user="alice", password=password)
        self.addCleanup(proxy.stop)
        if proxy.skip_reason:
            self.skipTest(proxy.skip_reason)
        self.assertTrue(proxy.ok(), "squid did not start")
        site = LocalSite()
        self.addCleanup(site.stop)
        # The network check and the analytics services go through the proxy.
        settings = ("proxy=%s\nwebsite_url=%s/\nets_base_url=%s\ningest_base_url=%s\n"
                    % (proxy.address(), site.origin, site.origin, site.origin))
        # Debug lines too: the messages with the credentials are logged at that level.
        run = self.run_window(settings=settings, log_level="debug")
        run.wait_screen("proxy")
        self.assertFalse(run.window()[1], "no closing while the proxy alert is up")
        run.snapshot(os.path.join(self.snapshots, "proxy.png"))
        # A wrong password brings the alert back; the right one lets the run go on.
        run.set_value("proxyUserName", "alice")
        run.set_value("proxyPassword", "not-" + password)
        run.click("proxyLogin")
        run.wait_received("showProxyAlert", count=2)
        run.wait_screen("proxy")
        run.set_value("proxyPassword", password)
        run.click("proxyLogin")
        run.wait_screen("installOptions")
        self.assertTrue(run.window()[1])
        # The proxy let the network check through for the account.
        self.assertTrue(any(" alice " in line and site.origin in line for line in proxy.access_log()),
                        proxy.access_log())
        # The password is in no log and not in the page's own record.
        sent = [m["data"] for m in run.record()["sent"] if m["name"] == "proxyAlertLoginButtonClicked"]
        self.assertEqual(len(sent), 2)
        self.assertTrue(all(password not in data and '"userName":"alice"' in data for data in sent), sent)
        run.click("installOptionsCancel")
        self.confirm_quit(run)
        log = run.log_text()
        self.assertNotIn(password, log)
        self.assertIn("Message: 'proxyAlertLoginButtonClicked' MessageData: '****'", log)
        self.assertIn("Message: 'setProxyCredentials' MessageData: '****'", log)


class LocalSite:
    """A plain HTTP site on loopback that answers every request with 200 (the address the network check
    and the analytics services are pointed at)."""

    def __init__(self):
        class Handler(BaseHTTPRequestHandler):
            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                self.send_response(200)
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"ok")

            do_GET = do_POST = do_PUT = _answer

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.origin = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


if __name__ == "__main__":
    unittest.main()
