"""Windowed runs of the built Install bundle, driven through its real page.

A run lays out the demo product beside a private copy of Install.app the way the silent end-to-end runs
do (ProductLayout of workflow/tests/test_install_product.py: signed member list, stand-in engines, the
privileged helper tool, a private machine root), puts the signed page test library stand-in where the
program looks for it (the machine-wide Orlex folder of the private root), and starts Install without
--silent, with its window on an Xvfb display of its own and "--testerSocket=PATH". The tester answers
one request line per connection on that socket (see outside/html_view_tester/HTMLViewTesterStandIn.cpp);
the page keeps `window.pageRecord` (messages received and sent, the screen and the dialog shown), which
the helpers here read to wait for screens, click controls and read texts.

Every wait has a time-out; cleanup() ends the program, the helper tool and the display by pid, removes
the run's FIFOs and semaphore sets and its temporary folder. Runs as root only (the helper instance is
started directly only by root).

Environment (as the ui/tests CMake file sets it): TAVIX_BIN, TAVIX_INSTALL_BUNDLE, TAVIX_CODESIGN_ANCHOR,
TAVIX_METADATA_KEY, METADATA_SIGNER, INSTALL_DB_SEED, TAVIX_MKIMAGE (read by the silent runs' modules)
and TAVIX_TESTER_LIBRARY (the built page test library stand-in).

    display = XvfbDisplay()          # or display_for_tests(), which honours TAVIX_UI_USE_DISPLAY=1
    run = WindowedInstall(CONFIG, display=display)
    run.start()
    run.wait_screen("installOptions")
    run.click("installOptionsContinue")
    ...
    run.cleanup(); display.stop()
"""

import ctypes
import json
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import sys
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
_WORKFLOW_TESTS = os.path.join(_HERE, "..", "workflow", "tests")
if _WORKFLOW_TESTS not in sys.path:
    sys.path.insert(0, _WORKFLOW_TESTS)

import test_install_product as product  # noqa: E402

TESTER_LIBRARY = os.environ.get("TAVIX_TESTER_LIBRARY", "")
# The file name the program loads the page test library from.
TESTER_FILE_NAME = "HTMLViewTester.dylib"

# The configuration of a windowed product run: the install options are shown, the data-collection
# notice is not, the product is not launched at the end (the finish screen offers it).
CONFIG = ("<Config><UIConfig><ShowInstallOptions>true</ShowInstallOptions><HidePIIScreen>true</HidePIIScreen>"
          "<SkipLaunch>true</SkipLaunch><hideProductLaunch>false</hideProductLaunch></UIConfig></Config>\n")

# Environment of the windowed program: the display, and no accessibility bus or desktop settings
# daemon (none runs on a test display); dialogs keep their settings in memory.
WINDOW_ENVIRONMENT = {"GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "GTK_A11Y": "none", "GSETTINGS_BACKEND": "memory"}


class TimedOut(AssertionError):
    """A wait of the fixture ended by its time-out (an assertion failure in the test)."""


def wait_until(predicate, timeout, what, interval=0.1):
    """predicate's first true value; raises TimedOut naming `what` (and the last value) after timeout s."""
    deadline = time.monotonic() + timeout
    value = None
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimedOut("timed out after %ss waiting for %s (last: %r)" % (timeout, what, value))
        time.sleep(interval)


def _end_process(proc, grace=10):
    """Terminates a child started by this module and reaps it (killed after the grace time)."""
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=grace)


def _die_with_parent():
    # The child ends with the test process, even when that is killed.
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class XvfbDisplay:
    """An Xvfb server on a free display number (-displayfd), abstract sockets only, so nothing is left in
    /tmp/.X11-unix. `display` is ":N"."""

    def __init__(self, timeout=20):
        read_end, write_end = os.pipe()
        try:
            self.proc = subprocess.Popen(
                ["/usr/bin/Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                 "-nolisten", "unix", "-noreset"],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                pass_fds=(write_end,), preexec_fn=_die_with_parent)
        finally:
            os.close(write_end)
        number = b""
        deadline = time.monotonic() + timeout
        try:
            while b"\n" not in number and time.monotonic() < deadline:
                ready, _, _ = select.select([read_end], [], [], 0.1)
                if ready:
                    chunk = os.read(read_end, 32)
                    if not chunk:
                        break
                    number += chunk
        finally:
            os.close(read_end)
        number = number.strip()
        if not number:
            self.stop()
            raise RuntimeError("Xvfb reported no display number")
        self.display = ":" + number.decode()

    def stop(self):
        _end_process(self.proc)


class CurrentDisplay:
    """The display of the environment (DISPLAY), for watching a run; stop() leaves it alone."""

    def __init__(self):
        self.display = os.environ.get("DISPLAY", "")
        if not self.display:
            raise RuntimeError("TAVIX_UI_USE_DISPLAY=1 needs DISPLAY")

    def stop(self):
        pass


def display_for_tests():
    """The display window tests use: an Xvfb display of their own, or with TAVIX_UI_USE_DISPLAY=1 the
    current one (as the C++ window tests do)."""
    return CurrentDisplay() if os.environ.get("TAVIX_UI_USE_DISPLAY") == "1" else XvfbDisplay()


class TesterError(RuntimeError):
    """The page test library answered "error" (its reason in the message)."""


class TesterClient:
    """Requests to the page test library: one tab-separated request line per connection, one answer line."""

    def __init__(self, path, timeout=40):
        self.path = path
        self.timeout = timeout

    def request(self, *fields):
        """The answer's values after "ok"; raises TesterError on "error", OSError when nobody listens."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(self.timeout)
            s.connect(self.path)
            s.sendall(("\t".join(fields) + "\n").encode())
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        parts = answer.decode(errors="replace").rstrip("\n").split("\t")
        if parts[0] != "ok":
            raise TesterError(" ".join(parts[1:]) or "no answer")
        return parts[1:]

    def eval(self, script, view="main"):
        """The value of the script in the view's page, as text (tabs and line breaks become blanks)."""
        values = self.request("eval", view, script)
        return values[0] if values else ""

    def eval_json(self, script, view="main"):
        """The script's value passed through JSON.stringify and parsed back."""
        return json.loads(self.eval("JSON.stringify(%s)" % script, view))

    def snapshot(self, png, view="main"):
        self.request("snapshot", view, png)

    def window(self, view="main"):
        """(title, deletable, visible) of the view's window."""
        title, deletable, visible = self.request("window", view)
        return title, deletable == "1", visible == "1"

    def close(self, view="main"):
        """The close request (delete event) to the view's window."""
        self.request("close", view)

    def chooser_accept(self, path):
        self.request("chooser", "accept", path)

    def chooser_cancel(self):
        self.request("chooser", "cancel")


class WindowedInstall:
    """The demo product's layout (ProductLayout) with the page test library, and Install run with its
    window. `config` is resources/Config.xml, `ksim_scenario` the install engine's scenario file,
    `settings` extra lines of the platform settings; `display` an XvfbDisplay (its display is used);
    `layout` a ProductLayout prepared by the caller instead (the three other arguments are not used)."""

    def __init__(self, config=CONFIG, ksim_scenario=None, settings="", display=None, layout=None):
        self.display = display
        self.proc = None
        self.last_record = None
        self.fifos_before = product.fifos()
        # A layout made by the caller (a suite's, say) takes the place of the demo product's.
        self.layout = layout or product.ProductLayout(config, ksim_scenario, settings)
        self.dir = self.layout.dir
        self.root = self.layout.root
        self.app = self.layout.app
        # The page test library goes into the machine-wide Orlex folder, root's and not writable by others
        # (the program refuses it otherwise).
        common = os.path.join(self.root, "var", "lib", "Orlex")
        try:
            os.makedirs(common, mode=0o755, exist_ok=True)
            shutil.copy(TESTER_LIBRARY, os.path.join(common, TESTER_FILE_NAME))
        except OSError:
            self.layout.cleanup()
            raise
        self.socket_path = os.path.join(self.dir, "tester.sock")
        self.tester = TesterClient(self.socket_path)
        self.stdout_path = os.path.join(self.dir, "install.out")

    # ---- the program

    def raise_log_level(self, level="debug"):
        """Marker files ("osu.debug" or "osu.trace") in the log folders of root and of the console user, so
        the run's logs hold the lines of that level too. Call before start()."""
        for account in (pwd.getpwuid(0), pwd.getpwnam("nobody")):
            folder = self.root + account.pw_dir + "/.local/state"
            os.makedirs(folder, exist_ok=True)
            open(os.path.join(folder, "osu." + level), "w").close()

    def start(self, *args, timeout=90):
        """Starts Install with its window (extra command-line options in args) and waits until its page was
        initialised (the page reported ready, the window is shown and "UILoaded" went to the workflow)."""
        env = dict(os.environ)
        env.update(WINDOW_ENVIRONMENT)
        if self.display:
            env["DISPLAY"] = self.display.display
        env.pop("WAYLAND_DISPLAY", None)
        with open(self.stdout_path, "w") as out:
            self.proc = subprocess.Popen([self.layout.exe, "--testerSocket=" + self.socket_path, *args],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         cwd=self.dir, env=env, preexec_fn=_die_with_parent)
        self.wait_for(lambda: self._ready(), timeout, "the page to load and be initialised")

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError("Install ended with %s before its page was ready\n%s"
                                 % (self.proc.returncode, self.log_text()[-3000:]))
        try:
            return self.tester.eval("String(!!(window.pageRecord && window.pageRecord.received.some("
                                    "function (m) { return m.name === 'initialize'; })))") == "true"
        except (OSError, TesterError):
            return False

    def wait_exit(self, timeout=120):
        """Install's exit code once it ended (TimedOut when it did not within the time-out)."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise TimedOut("Install did not end within %ss\n%s" % (timeout, self.log_text()[-3000:]))

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def output(self):
        with open(self.stdout_path, errors="replace") as f:
            return f.read()

    def log_text(self):
        return self.layout.log_text()

    def cleanup(self):
        log = ""
        try:
            log = self.log_text()
        except OSError:
            pass
        _end_process(self.proc)
        self.layout.stop_tool()
        product.remove_run_leftovers(self.layout, self.fifos_before, log)
        self.layout.cleanup()

    # ---- the page

    def record(self):
        """window.pageRecord: {"received": [{name, data}], "sent": [{name, data}], "screen", "dialog"}. Once
        Install has ended, the last record read while it ran."""
        if self.proc is not None and self.proc.poll() is not None and self.last_record is not None:
            return self.last_record
        self.last_record = self.tester.eval_json("window.pageRecord")
        return self.last_record

    def wait_for(self, predicate, timeout=60, what="a condition"):
        """Waits for predicate() to be true while Install runs; the log's tail is in the failure."""
        def check():
            value = predicate()
            if not value and self.proc is not None and self.proc.poll() is not None:
                raise AssertionError("Install ended with %s while waiting for %s\n%s"
                                     % (self.proc.returncode, what, self.log_text()[-3000:]))
            return value
        try:
            return wait_until(check, timeout, what)
        except TimedOut as e:
            raise TimedOut("%s\n%s" % (e, self.log_text()[-3000:]))

    def _record_or_none(self):
        try:
            return self.record()
        except (OSError, TesterError, ValueError):
            return None

    def wait_screen(self, screen, timeout=120):
        """Waits until the page shows the screen ("installOptions", "main", "finish", ...); the record."""
        def shown():
            r = self._record_or_none()
            return r if r and r["screen"] == screen else None
        return self.wait_for(shown, timeout, "screen %r" % screen)

    def wait_dialog(self, dialog, timeout=120):
        """Waits until the page shows the dialog ("quit", "error", "path", "warning"; "" for none)."""
        def shown():
            r = self._record_or_none()
            return r if r is not None and r["dialog"] == dialog else None
        return self.wait_for(shown, timeout, "dialog %r" % dialog)

    def wait_received(self, name, timeout=120, count=1):
        """Waits until the page received the message `count` times; the data of the last one."""
        def arrived():
            r = self._record_or_none()
            found = [m for m in (r or {}).get("received", []) if m["name"] == name]
            return found[-1]["data"] if len(found) >= count else None
        # Data may be an empty object: wrap it so that it counts as found.
        return self.wait_for(lambda: (lambda d: None if d is None else [d])(arrived()), timeout,
                             "message %r to the page" % name)[0]

    def received_names(self):
        return [m["name"] for m in self.record()["received"]]

    def sent_names(self):
        return [m["name"] for m in self.record()["sent"]]

    def click(self, element_id, delay_ms=0):
        """Clicks a control of the page by its id (as a person would: the control's own click). The click
        runs just after the answer (or delay_ms later), so a click that ends the program does not leave
        the request open."""
        result = self.tester.eval("(function () { var e = document.getElementById(%s); if (!e) return 'missing'; "
                                  "if (e.hidden || e.disabled) return 'unavailable'; "
                                  "setTimeout(function () { e.click(); }, %d); return 'clicked'; })()"
                                  % (json.dumps(element_id), delay_ms))
        if result != "clicked":
            raise AssertionError("cannot click %r: %s" % (element_id, result))

    def press_key(self, key):
        """A key press (keydown with the key's name, e.g. "Escape") on the page's focused element."""
        self.tester.eval("(function () { var e = document.activeElement || document.body; "
                         "e.dispatchEvent(new KeyboardEvent('keydown', {key: %s, bubbles: true})); })()"
                         % json.dumps(key))

    def set_value(self, element_id, value):
        """Types a value into a field of the page (or checks a box with True/False)."""
        script = ("(function () { var e = document.getElementById(%s); if (!e) return 'missing'; "
                  "if (e.type === 'checkbox') e.checked = %s; else e.value = %s; "
                  "e.dispatchEvent(new Event('input', {bubbles: true})); return 'set'; })()"
                  % (json.dumps(element_id), "true" if value is True else "false", json.dumps(str(value))))
        if self.tester.eval(script) != "set":
            raise AssertionError("no field %r" % element_id)

    def text(self, element_id):
        """The text content of a page element (None when there is no such element)."""
        return self.tester.eval_json("(function () { var e = document.getElementById(%s); "
                                     "return e ? e.textContent : null; })()" % json.dumps(element_id))

    def selector_text(self, selector):
        """The text content of the first element matching a CSS selector (None when none does)."""
        return self.tester.eval_json("(function () { var e = document.querySelector(%s); "
                                     "return e ? e.textContent : null; })()" % json.dumps(selector))

    def visible(self, element_id):
        """Whether the element and every ancestor are shown."""
        return self.tester.eval("(function () { var e = document.getElementById(%s); if (!e) return 'false'; "
                                "for (; e; e = e.parentElement) if (e.hidden) return 'false'; return 'true'; })()"
                                % json.dumps(element_id)) == "true"

    def dictionary_text(self, key):
        """The text the page's dictionary holds for a key ("" when it lacks it)."""
        return self.tester.eval_json(
            "(function () { var m = window.pageRecord.received.filter(function (r) { return r.name === "
            "'initialize'; })[0]; var s = m && m.data.localizationStringMap && m.data.localizationStringMap[%s]; "
            "return s && s.message !== undefined ? String(s.message) : ''; })()" % json.dumps(key))

    def snapshot(self, png):
        """Writes a PNG of the visible page; returns its path."""
        self.tester.snapshot(png)
        return png

    def window(self):
        """(title, deletable, visible) of the main window."""
        return self.tester.window()
