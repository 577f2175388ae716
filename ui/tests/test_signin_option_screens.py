"""Windowed runs of the built Install (product install, application mode 0) under Xvfb, driven through
its real page and sign-in views with the page test library, against the local sign-in broker and the
identity pages of the local web services (plain HTTP on loopback, as the page engine trusts no test
authority).

The console user is not signed in, so the run starts the browser sign-in: the default browser (a
script that notes each address) gets the identity service's sign-in address and the sign-in view shows
the service's waiting page. The test acts as the user's browser: it signs in, cancels or is refused
there, and the service's redirect carries the result to the waiting page and so to the installer.
 - a sign-in in the browser ends with the user's profile in the workflow: the features request carries
   the access token the broker's profile brought; the install options show the folder of the version
   the install database knows and the location list locked;
 - a cancel brings the embedded sign-in page, where the user signs in on the page itself, through a
   browser delegation or in the sign-in window, each ending with the user known to the workflow; the
   sign-in window's close starts the sign-in again; a quit confirmation asked while the sign-in page
   is shown returns to it when declined;
 - a refusal goes on without a user.
The suite's options and its finish screen with one failed product, and the package-download mode
(its download options in a window titled after the package, a folder chosen through the folder
chooser, the download's progress and finish screens, the package in the chosen folder) run on the
same display."""

import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.request
from xml.sax.saxutils import escape as xml_escape

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing"))
import installwindow as iw  # noqa: E402

product = iw.product
BROKER_USER = product.BROKER_USER
SEED = os.environ.get("INSTALL_DB_SEED", "")


class IdentityServices(product.Services):
    """The local web services over plain HTTP, serving the probe, the features, the identity and
    delegation services and the broker's endpoints; `window_settings` points the installer at them and at
    an opener script whose addresses `opened` reads."""

    def __init__(self, folder):
        super().__init__(folder, tls=False)
        self.prefix = self.origin + "/installer/done/"
        # The opener runs as the console user: its note goes into a folder everyone can write.
        notes = os.path.join(folder, "opened")
        os.makedirs(notes)
        os.chmod(folder, 0o755)
        os.chmod(notes, 0o777)
        self.record = os.path.join(notes, "addresses")
        self.opener = os.path.join(folder, "opener.sh")
        with open(self.opener, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$@\" >> '%s'\n" % self.record)
        os.chmod(self.opener, 0o755)

    def window_settings(self):
        origins = "".join("%s=%s\n" % (key, self.origin) for key in (
            "ondra_url_PROD", "identity_url_PROD", "delegation_url_PROD", "signin_broker_url_PROD"))
        return ("website_url=%s/\nsignin_broker_path=%s\nsignin_intercept_prefix=%s\nopener=%s\n"
                "signin_wait_profile_ms=10000\n%s"
                % (self.origin, os.path.join(product.BIN, "Zorvik.framework", "Zorvik"), self.prefix, self.opener,
                   origins))

    def opened(self):
        try:
            with open(self.record) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def browse(self, url):
        """The user's browser goes to the address and follows its redirects: (status, final address)."""
        with urllib.request.urlopen(url, timeout=20) as r:
            return r.status, r.geturl()

    def received_paths(self):
        return [q["path"] for q in self.received("identity")]


class OnDisplay(unittest.TestCase):
    """Tests whose runs share one Xvfb display."""

    @classmethod
    def setUpClass(cls):
        cls.display = iw.XvfbDisplay()

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()


@unittest.skipUnless(os.geteuid() == 0, "needs root: the helper instance is started directly only by root")
class WindowedSignInTest(OnDisplay):
    def start_run(self, before_start=None):
        folder = tempfile.mkdtemp(prefix="install-window-signin-")
        self.addCleanup(shutil.rmtree, folder, True)
        services = IdentityServices(os.path.join(folder, "services"))
        self.addCleanup(services.stop)
        run = iw.WindowedInstall(iw.CONFIG, settings=services.window_settings(), display=self.display)
        self.addCleanup(run.cleanup)
        if before_start:
            before_start(run)
        run.start()
        return run, services

    def browser_address(self, run, services, count=1):
        """The sign-in address the default browser got (the count-th one)."""
        return run.wait_for(lambda: services.opened()[count - 1] if len(services.opened()) >= count else None,
                            60, "the default browser to be asked for address %d" % count)

    def aurid_address(self, run, view="aurid"):
        try:
            return run.tester.eval("location.href", view)
        except (OSError, iw.TesterError):
            return ""

    def wait_aurid_page(self, run, start, view="aurid"):
        return run.wait_for(lambda: self.aurid_address(run, view).startswith(start), 60,
                            "the %s view to show %s" % (view, start))

    def click_in(self, run, view, element_id):
        def clicked():
            try:
                return run.tester.eval("(function () { var a = document.getElementById(%s); if (!a) return 'missing';"
                                       " a.click(); return 'clicked'; })()" % json.dumps(element_id), view) == "clicked"
            except (OSError, iw.TesterError):
                return False
        run.wait_for(clicked, 60, "%r on the %s page" % (element_id, view))

    def type3_shown(self, run):
        """Whether the sign-in window is shown (False before its view exists)."""
        try:
            return run.tester.window("auridType3")[2]
        except (OSError, iw.TesterError):
            return False

    def broker_state(self, run):
        """The console user's broker state (nobody's state file in the private root); {} when none."""
        path = os.path.join(run.root + pwd.getpwnam("nobody").pw_dir, ".local", "share", "Orlex", "Zorvik",
                            "state.json")
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def signed_in_user(self, run):
        return self.broker_state(run).get("userId", "")

    def wait_browser_sign_in(self, run, services):
        """The browser sign-in address, once the sign-in view shows the service's waiting page."""
        external = self.browser_address(run, services)
        self.assertIn("/vorn/delegation/browser/v1/signin?", external)
        self.assertIn("view=external", external)
        self.wait_aurid_page(run, services.origin + "/vorn/delegation/browser/v1/signin?")
        self.assertIn("view=internal", self.aurid_address(run))
        return external

    def test_browser_sign_in_ends_with_the_profile_and_the_options_of_the_installed_version(self):
        folder = tempfile.mkdtemp(prefix="install-window-installed-")
        self.addCleanup(shutil.rmtree, folder, True)

        def installed_earlier(run):
            db = os.path.join(run.root, "var", "lib", "Orlex", "caps", "kspim.db")
            r = subprocess.run([SEED, db, "DEMO", "1.0.0", "32Bit", "1", "InstallDir=" + folder],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)

        run, services = self.start_run(installed_earlier)
        external = self.wait_browser_sign_in(run, services)
        # The user signs in in the browser; the identity service's redirect lands on its own page.
        status, landed = services.browse(external + "&user=" + BROKER_USER)
        self.assertEqual(status, 200)
        self.assertTrue(landed.startswith(services.prefix + "?code="), landed)

        # The install options: the installed version's folder preselected, the location list locked.
        record = run.wait_screen("installOptions")
        names = [m["name"] for m in record["received"]]
        self.assertLess(names.index("pathSelectedInFileBrowser"), names.index("showInstallOptionScreen"), names)
        self.assertEqual(run.wait_received("pathSelectedInFileBrowser")["selectedPath"], folder)
        self.assertEqual(run.wait_received("showInstallOptionScreen").get("locationDropdownDisabled"), "true")
        self.assertEqual(run.tester.eval("document.getElementById('installLocation').value"), folder)
        self.assertEqual(run.tester.eval("String(document.getElementById('installLocationChange').disabled)"), "true")
        # The code was exchanged and the broker knows the user.
        self.assertIn("/aurid/token/v1", services.received_paths())
        self.assertEqual(self.signed_in_user(run), BROKER_USER)

        # The features request after the options carries the access token of the user's profile.
        self.assert_features_asked_with_the_users_token(run, services)
        self.assertIn("/zorvik/v1/profile", services.received_paths())
        run.wait_screen("finish", timeout=240)

    def cancel_to_embedded_sign_in(self, run, services):
        """The user chooses in the browser to sign in in the installer: the embedded sign-in page is
        shown. Its address."""
        external = self.wait_browser_sign_in(run, services)
        status, landed = services.browse(external + "&error=user_cancelled")
        self.assertTrue(landed.startswith(services.prefix + "?error=user_cancelled"), landed)
        entry = services.origin + "/zorvik/v1/signin?"
        self.wait_aurid_page(run, entry)
        run.wait_for(lambda: "Received request from user to login within the UI" in run.log_text(), 30,
                     "the cancel to be logged")
        return entry

    def assert_features_asked_with_the_users_token(self, run, services):
        run.click("installOptionsContinue")
        features = run.wait_for(lambda: services.received("features"), 120, "the features request")
        headers = {k.lower(): v for k, v in features[0]["headers"].items()}
        self.assertTrue(headers.get("authorization", "").startswith("Bearer eyJhbGciOiJSUzI1NiJ9.eyJhY2Nlc3"),
                        headers)

    def test_embedded_sign_in_ends_with_the_profile(self):
        run, services = self.start_run()
        self.cancel_to_embedded_sign_in(run, services)
        self.click_in(run, "aurid", "signin")
        run.wait_screen("installOptions")
        self.assertEqual(self.signed_in_user(run), BROKER_USER)
        self.assert_features_asked_with_the_users_token(run, services)

    def test_delegated_sign_in_ends_with_the_profile(self):
        run, services = self.start_run()
        self.cancel_to_embedded_sign_in(run, services)
        self.click_in(run, "aurid", "delegate")
        delegated = self.browser_address(run, services, 2)
        self.wait_aurid_page(run, services.origin + "/zorvik/v1/delegation/wait")
        status, _ = services.browse(delegated + "&user=" + BROKER_USER)
        self.assertEqual(status, 200)
        run.wait_screen("installOptions")
        self.assertEqual(self.signed_in_user(run), BROKER_USER)
        self.assertNotIn("/aurid/token/v1", services.received_paths())

    def test_cancel_in_the_browser_then_the_sign_in_window_and_a_delegation(self):
        run, services = self.start_run()
        entry = self.cancel_to_embedded_sign_in(run, services)

        # While the sign-in page is shown the user closes the main window: the quit confirmation. A
        # page that loads meanwhile does not take its place; declining brings the sign-in page back.
        run.tester.close("main")
        run.wait_dialog("quit")
        self.click_in(run, "aurid", "delegate")
        delegated = self.browser_address(run, services, 2)
        self.assertIn("/zorvik/v1/delegation/browser?session=", delegated)
        self.wait_aurid_page(run, services.origin + "/zorvik/v1/delegation/wait")
        self.assertEqual(run.record()["dialog"], "quit")
        run.click("quitNo")
        run.wait_dialog("")
        # The browser's cancel of the delegation returns to the entry page.
        services.browse(delegated + "&cancel=1")
        self.wait_aurid_page(run, entry)

        # The organisation sign-in opens the sign-in window; closing it starts the sign-in again.
        self.click_in(run, "aurid", "type3")
        run.wait_for(lambda: self.type3_shown(run), 60, "the sign-in window to be shown")
        self.wait_aurid_page(run, services.origin + "/zorvik/v1/type3?", "auridType3")
        run.tester.close("auridType3")
        run.wait_for(lambda: not self.type3_shown(run), 30, "the sign-in window to be hidden")
        self.wait_aurid_page(run, entry)
        self.assertEqual(self.signed_in_user(run), "")

        # Again, and the user signs in in the sign-in window: it is hidden and the workflow has the user.
        self.click_in(run, "aurid", "type3")
        run.wait_for(lambda: self.type3_shown(run), 60, "the sign-in window to be shown again")
        self.click_in(run, "auridType3", "signin")
        run.wait_screen("installOptions")
        self.assertFalse(self.type3_shown(run))
        self.assertEqual(self.signed_in_user(run), BROKER_USER)
        self.assertIn("/zorvik/v1/authorize", services.received_paths())
        self.assertIn("/zorvik/v1/profile", services.received_paths())
        self.assertNotIn("/aurid/token/v1", services.received_paths())

    def test_refused_sign_in_goes_on_without_a_user(self):
        run, services = self.start_run()
        external = self.wait_browser_sign_in(run, services)
        status, landed = services.browse(external + "&error=access_denied")
        self.assertTrue(landed.startswith(services.prefix + "?error=access_denied"), landed)
        run.wait_screen("installOptions")
        self.assertIn("Error received from while processing auridUrl: access_denied", run.log_text())
        self.assertEqual(self.signed_in_user(run), "")
        self.assertNotIn("/aurid/token/v1", services.received_paths())


class SuiteWindowLayout(product.SuiteLayout):
    """The three-product suite (the second not selected) in two languages, with its install options
    shown; the install engine fails the first product at 40 %."""

    def __init__(self):
        super().__init__()
        self.write("resources/Config.xml", iw.CONFIG)
        path = os.path.join(self.app, "products", "SuiteInfo.xml")
        with open(path) as f:
            suite = f.read()
        self.write("products/SuiteInfo.xml", suite.replace(
            "<ProductInfos>", "<SupportedLanguages><Locale>en_US</Locale><Locale>fr_FR</Locale></SupportedLanguages>"
                              "<ProductInfos>"))
        with open(os.path.join(self.app, "common", "osx10", "Orlex Desktop Common", "KSBox", "KSIM.scenario"),
                  "w") as f:
            f.write("fail_at=40\nerror_code=77\nfail_product=ONE\n")
        self.sign("Install.app/Contents/MacOS/Install", "products/SuiteInfo.xml", "resources/Config.xml",
                  "common/osx10/packages/ApplicationInfo.xml",
                  *("products/%s/Application.json" % code for code in ("ONE", "TWO", "THREE")))


@unittest.skipUnless(os.geteuid() == 0, "needs root: the helper instance is started directly only by root")
class WindowedSuiteTest(OnDisplay):
    def test_suite_options_and_the_finish_screen_with_one_failed_product(self):
        run = iw.WindowedInstall(display=self.display, layout=SuiteWindowLayout())
        self.addCleanup(run.cleanup)
        run.start()
        run.wait_screen("suiteOptions")
        options = run.wait_received("showSuiteOptionsScreen")
        details = options["productDetails"]
        self.assertEqual(sorted(details), ["ONE-osx10-1.0.0", "THREE-osx10-1.0.0", "TWO-osx10-1.0.0"])
        self.assertEqual([details[k]["isSelected"] for k in sorted(details)], ["true", "true", "false"])
        self.assertEqual([details[k]["productIndex"] for k in sorted(details)], ["1", "3", "2"])
        self.assertEqual(options["installLanguages"], "en_US,fr_FR")
        self.assertEqual(run.tester.eval_json(
            "Array.prototype.map.call(document.querySelectorAll('#suiteProducts input'), function (b) { "
            "return b.getAttribute('data-key') + '=' + b.checked; })"),
            ["ONE-osx10-1.0.0=true", "TWO-osx10-1.0.0=false", "THREE-osx10-1.0.0=true"])
        run.click("suiteOptionsContinue")

        # The first product fails; the suite goes on with the third.
        run.wait_screen("suiteFinish", timeout=240)
        finish = run.wait_received("showSuiteInstallFinishScreen")["productDetails"]
        self.assertEqual(sorted(finish), ["1", "3"])  # by product index; the unselected one is absent
        self.assertEqual(finish["1"]["qadraCode"], "ONE")
        self.assertEqual(finish["1"].get("isError"), "true")
        self.assertEqual(finish["1"]["errorCode"], "77")
        self.assertNotIn("isError", finish["3"])
        self.assertEqual(finish["3"]["qadraCode"], "THREE")
        texts = run.tester.eval_json("Array.prototype.map.call(document.querySelectorAll('#suiteFinishProducts li'), "
                                     "function (li) { return [li.querySelector('.name').textContent, "
                                     "!!li.querySelector('.error')]; })")
        self.assertEqual(texts, [["ONE", True], ["THREE", False]])


PACKAGE_SIZE = 10 * 1024 * 1024 + 11
FAR_FUTURE_MS = 4102444800000


@unittest.skipUnless(os.geteuid() == 0, "needs root: the helper instance is started directly only by root")
class WindowedPackageDownloadTest(OnDisplay):
    def test_download_options_then_progress_and_finish_with_the_package_in_the_chosen_folder(self):
        folder = tempfile.mkdtemp(prefix="install-window-package-")
        self.addCleanup(shutil.rmtree, folder, True)
        services = product.Services(os.path.join(folder, "services"), tls=False)
        self.addCleanup(services.stop)
        data = os.path.join(services.folder, "data", "pkg")
        os.makedirs(data)
        content = os.urandom(PACKAGE_SIZE)
        with open(os.path.join(data, "Design Pack.zip"), "wb") as f:
            f.write(content)
        # Progress moves by whole segments of the download (2 MiB): several of them, each answer stream
        # slowed down, so that the progress shows on its screen part of the way.
        request = urllib.request.Request(services.origin + "/_control/throttle", data=b"524288", method="POST")
        urllib.request.urlopen(request, timeout=10).close()
        settings = ("package_storage_origins=%s\nadmin_console_origins=%s\nwebsite_url=%s/\n"
                    "workflow_package_poll_ms=100\n" % (services.origin, services.origin, services.origin))
        run = iw.WindowedInstall(settings=settings, display=self.display)
        self.addCleanup(run.cleanup)
        url = "%s/pkg/Design%%20Pack.zip" % services.origin
        package = os.path.join(run.dir, "package.json")
        with open(package, "w") as f:
            json.dump({"packageName": "Design Pack", "packageId": "p-1", "expiryTimestamp": str(FAR_FUTURE_MS),
                       "headUrl": url, "downloadUrl": url, "downloadFileSize": str(PACKAGE_SIZE),
                       "downloadFileName": "Design Pack.zip", "adminConsoleUrl": services.origin + "/console"}, f)
        run.start("--embeddedData=" + package)
        self.assertIn("PELLAR Package Download mode is set via command line", run.log_text())

        # The download options, in a window titled after the package; the screen carries no data.
        run.wait_screen("downloadOptions")
        self.assertEqual(run.wait_received("showDownloadOptionScreen"), {})
        template = run.dictionary_text("WindowTitlePackageDownloader")
        self.assertIn("{0}", template)
        title, deletable, visible = run.window()
        self.assertEqual(title, template.replace("{0}", "Design Pack"))
        self.assertTrue(deletable and visible)
        self.assertEqual(run.selector_text("#screen-downloadOptions h2"), run.dictionary_text("DownloadOptionsTitle"))

        # The user chooses the download folder and continues. Its name holds the characters markup
        # escapes: the page shows it as it is and the package lands in exactly that folder.
        chosen = os.path.join(run.dir, "My \"R&D\" <Downloads> & 'more'")
        os.makedirs(chosen)
        run.click("downloadLocationChange")
        run.tester.chooser_accept(chosen)
        self.assertEqual(run.wait_received("pathSelectedInFileBrowser")["selectedPath"], chosen)
        self.assertEqual(run.tester.eval("document.getElementById('downloadLocation').value"), chosen)
        run.click("downloadOptionsContinue")

        # The download's progress, part of the way, then its finish screen naming the package.
        run.wait_screen("main")
        run.wait_for(lambda: [m for m in run.record()["received"] if m["name"] == "updateProgress"
                              and 0 < int(m["data"].get("progress", 0)) < 100], 120,
                     "the download's progress between 0 and 100")
        self.assertEqual(run.text("progressTitle"), run.dictionary_text("ProgressDownloading").replace(
            "{0}", "Design Pack"))
        run.wait_screen("downloadFinish", timeout=240)
        self.assertEqual(run.wait_received("showDownloadFinishScreen")["packageName"], "Design Pack")
        self.assertIn("Design Pack", run.text("downloadFinishText"))
        sent = [m for m in run.record()["sent"] if m["name"] == "downloadOptionsContinueClicked"]
        self.assertEqual(sent[-1]["data"], "<messageData><downloadLocation>%s</downloadLocation></messageData>"
                         % xml_escape(chosen, {'"': "&quot;", "'": "&apos;"}))

        # The package is in the chosen folder, whole, and nothing else is.
        self.assertEqual(os.listdir(chosen), ["Design Pack.zip"])
        with open(os.path.join(chosen, "Design Pack.zip"), "rb") as f:
            self.assertTrue(f.read() == content)
        self.assertIn("Package saved at %s/Design Pack.zip" % chosen, run.log_text())
        received = [int(m["data"]["progress"]) for m in run.record()["received"] if m["name"] == "updateProgress"]
        self.assertEqual(received, sorted(received), "progress never goes down")

        run.click("downloadFinishClose")
        self.assertEqual(run.wait_exit(), 0, run.log_text()[-3000:])


if __name__ == "__main__":
    unittest.main()
