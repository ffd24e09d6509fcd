"""Runs the real application in a real window under Xvfb, driven through WebKitWebDriver.

Everything started here is ended here, by process id; each run gets its own display and its own
temporary XDG directories.
"""
import argparse
import base64
import datetime
import json
import os
import sqlite3
import stat
import sys
import unittest
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

IDENTIFIER = "com.rk-lumen.ble-tallymere"
VELMORI_CID = 0x07D7
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Limits are upper bounds on what a loaded machine may take; a passing wait returns at once, so
# they are generous. TALLYMERE_TEST_WAIT_SCALE stretches every one of them further.
WAIT_SCALE = float(os.environ.get("TALLYMERE_TEST_WAIT_SCALE", "3"))


def wait_for(predicate, timeout=20.0, interval=0.1, what="condition"):
    deadline = time.monotonic() + timeout * WAIT_SCALE
    last = None
    while time.monotonic() < deadline:
        last = predicate()
        if last:
            return last
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})")


class Display:
    """An Xvfb server on a display number of its own choosing (-displayfd)."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", "1600x900x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            self.close()
            raise RuntimeError("Xvfb did not start")
        self.name = f":{number}"

    def close(self):
        stop(self.proc)


def descendants(pid):
    """Process ids below `pid`, children first."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    out, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def kill_pids(pids):
    for p in pids:
        try:
            os.kill(p, signal.SIGKILL)
        except ProcessLookupError:
            pass


def stop(proc, grace=3.0):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class AppEnv:
    """Temporary XDG directories and the environment the application runs in."""

    def __init__(self, display):
        self.root = tempfile.mkdtemp(prefix="tallymere-window-")
        self.dirs = {}
        for var, sub in (("XDG_DATA_HOME", "data"), ("XDG_STATE_HOME", "state"), ("XDG_CACHE_HOME", "cache"),
                         ("XDG_CONFIG_HOME", "config"), ("XDG_RUNTIME_DIR", "runtime")):
            path = os.path.join(self.root, sub)
            os.makedirs(path, mode=0o700)
            self.dirs[var] = path
        self.env = dict(os.environ)
        self.env.update(self.dirs)
        self.env.update({
            "DISPLAY": display.name,
            "HOME": self.root,
            "NO_AT_BRIDGE": "1",
            "LC_ALL": "C.UTF-8",
        })
        self.env.pop("WAYLAND_DISPLAY", None)
        # Nor a session bus of the caller's: the application is one instance per session bus, and a
        # run must neither meet another test's instance nor a real one of the user's. Without it,
        # GLib starts a bus for the test's own display (or, where it cannot, runs without one).
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)

    def log_dir(self):
        return os.path.join(self.dirs["XDG_STATE_HOME"], IDENTIFIER, "logs")

    def data_file(self, *parts):
        return os.path.join(self.dirs["XDG_DATA_HOME"], IDENTIFIER, *parts)

    def cache_file(self, *parts):
        return os.path.join(self.dirs["XDG_CACHE_HOME"], IDENTIFIER, *parts)

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)


class MockBluez:
    """A private system-type bus with the BlueZ mock of tests/support on it: one powered adapter."""

    CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={dir}/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/>
  </policy>
</busconfig>
"""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tallymere-bus-")
        conf = os.path.join(self.dir, "system.conf")
        with open(conf, "w") as f:
            f.write(self.CONFIG.format(dir=self.dir))
        self.daemon = subprocess.Popen(["/usr/bin/dbus-daemon", f"--config-file={conf}", "--nofork",
                                        "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       text=True)
        self.address = self.daemon.stdout.readline().strip()
        script = os.path.join(os.path.dirname(__file__), "..", "support", "mock_bluez", "mock_bluez.py")
        self.mock = subprocess.Popen(["/usr/bin/python3", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True,
                                     env={**os.environ, "DBUS_SYSTEM_BUS_ADDRESS": self.address})
        if json.loads(self.mock.stdout.readline()).get("ready") is not True:
            raise RuntimeError("the BlueZ mock did not start")
        self.control({"op": "add_adapter", "name": "hci0", "powered": True, "address": "00:11:22:33:44:55"})

    def control(self, request):
        self.mock.stdin.write(json.dumps(request) + "\n")
        self.mock.stdin.flush()
        return json.loads(self.mock.stdout.readline())

    def close(self):
        stop(self.mock)
        stop(self.daemon)
        shutil.rmtree(self.dir, ignore_errors=True)


class WebDriverError(Exception):
    pass


class Session:
    """A WebKitWebDriver session on the application."""

    def __init__(self, app_path, env, args=("--automation",)):
        self.exe = os.path.basename(app_path)
        self.port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        try:
            wait_for(self._driver_up, timeout=20, what="WebKitWebDriver")
            caps = {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": app_path, "args": list(args)}}}}
            reply = self._request("POST", "/session", caps, timeout=60)
        except BaseException:
            # A session that never started leaves no application behind to slow the next tests.
            below = descendants(self.driver.pid)
            stop(self.driver)
            kill_pids([p for p in below if os.path.exists(f"/proc/{p}")])
            raise
        self.id = reply["sessionId"]
        self.capabilities = reply["capabilities"]

    def _driver_up(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def _request(self, method, path, body=None, timeout=30):
        if method == "POST" and path.endswith("/click"):
            # An element found while its panel is still being laid out or shown (a tab switch just
            # made, a dialog opening on a loaded machine) is not yet interactable: click it once it is.
            deadline = time.monotonic() + 10 * WAIT_SCALE
            while True:
                try:
                    return self._send(method, path, body, timeout)
                except WebDriverError as e:
                    if not str(e).startswith("element not interactable") or time.monotonic() > deadline:
                        raise
                time.sleep(0.1)
        return self._send(method, path, body, timeout)

    def _send(self, method, path, body, timeout):
        timeout *= WAIT_SCALE
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                value = json.loads(resp.read())["value"]
        except urllib.error.HTTPError as e:
            value = json.loads(e.read())["value"]
            raise WebDriverError(f"{value.get('error')}: {value.get('message')}")
        return value

    def execute(self, script, *args):
        return self._request("POST", f"/session/{self.id}/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        """`script` ends by calling done(value), the last argument; `timeout` bounds the reply (scaled)."""
        body = "const done = arguments[arguments.length - 1];\n" + script
        return self._request("POST", f"/session/{self.id}/execute/async", {"script": body, "args": list(args)},
                             timeout=timeout)

    def invoke(self, command, args=None):
        """Invokes a command through the page's bridge: ("ok", value) or ("error", text)."""
        return tuple(self.execute_async(
            "window.__tallymere.invoke(arguments[0], arguments[1]).then("
            "  (v) => done(['ok', v]), (e) => done(['error', typeof e === 'string' ? e : 'not a text: ' + String(e)]));",
            command, args if args is not None else {}))

    def url(self):
        return self._request("GET", f"/session/{self.id}/url")

    def screenshot(self, path):
        # The first frame after a change may be an older one: let two animation frames pass.
        self.execute_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        # On a loaded machine WebKit can fail to take the snapshot in time (an "unknown error"): ask again.
        deadline = time.monotonic() + 30 * WAIT_SCALE
        while True:
            try:
                png = base64.b64decode(self._request("GET", f"/session/{self.id}/screenshot"))
                break
            except WebDriverError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        with open(path, "wb") as f:
            f.write(png)
        return path

    def app_pid(self):
        pids = [p for p in descendants(self.driver.pid) if _exe_name(p) == self.exe]
        return pids[0] if pids else None

    def close(self):
        below = descendants(self.driver.pid)
        try:
            self._request("DELETE", f"/session/{self.id}", timeout=10)
        except Exception:
            pass
        stop(self.driver)
        kill_pids([p for p in below if os.path.exists(f"/proc/{p}")])


class FileChooser:
    """GTK's file chooser on a display, driven with xdotool.

    On a loaded machine a key can reach the dialog before it holds the focus, and the location
    entry's completion (it runs on idle) can pop up late and take the Return meant for the dialog.
    So a choice is typed again, whole, until the dialog has gone, instead of being sent once."""

    ATTEMPT = 10.0

    def __init__(self, display_name):
        self.display_name = display_name

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.display_name},
                              capture_output=True, text=True, timeout=30 * WAIT_SCALE).stdout.split()

    def shown(self, title):
        return self.xdotool("search", "--onlyvisible", "--name", f"^{title}$")

    def visible(self):
        return set(self.xdotool("search", "--onlyvisible", "--classname", "."))

    def window(self, title):
        """The window id of the visible dialog titled `title`, once there is one."""
        return wait_for(lambda: self.shown(title), timeout=60, interval=0.2, what=f"dialog {title}")[0]

    @staticmethod
    def _within(predicate, seconds):
        deadline = time.monotonic() + seconds * WAIT_SCALE
        while time.monotonic() < deadline:
            found = predicate()
            if found:
                return found
            time.sleep(0.1)
        return None

    def _until_gone(self, title, step):
        """Runs `step(window id)` until the dialog titled `title` has gone."""
        wid = self.window(title)
        deadline = time.monotonic() + 60 * WAIT_SCALE
        while time.monotonic() < deadline:
            if not self.shown(title):
                return
            step(wid)
            if self._within(lambda: not self.shown(title), self.ATTEMPT):
                return
        raise AssertionError(f"timed out waiting for dialog {title} closed")

    def choose(self, title, path, replace=False):
        """Types `path` into the dialog titled `title` and confirms it; with `replace`, also answers
        the question whether to replace the file that is there (a window that was not shown before)."""
        chooser = self.window(title)
        before = self.visible() | {chooser}
        question = (lambda: self.visible() - before) if replace else (lambda: set())

        def step(wid):
            asked = question()
            if not asked:
                self.xdotool("windowfocus", "--sync", wid)
                self.xdotool("key", "--clearmodifiers", "ctrl+a")
                self.xdotool("type", "--delay", "15", path)
                # Let the location entry settle (its completion runs on idle) before confirming.
                self.xdotool("sleep", "0.5")
                self.xdotool("key", "--clearmodifiers", "Return")
                asked = self._within(question, self.ATTEMPT) if replace else set()
            for other in asked or ():
                self.xdotool("windowfocus", "--sync", other)
                self.xdotool("key", "--clearmodifiers", "Return")
        self._until_gone(title, step)

    def cancel(self, title):
        def step(wid):
            self.xdotool("windowfocus", "--sync", wid)
            self.xdotool("key", "--clearmodifiers", "Escape")
        self._until_gone(title, step)


def _exe_name(pid):
    try:
        return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None


def window_names(display_name):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."],
                         env={**os.environ, "DISPLAY": display_name}, capture_output=True, text=True)
    names = []
    for wid in out.stdout.split():
        n = subprocess.run(["xdotool", "getwindowname", wid], env={**os.environ, "DISPLAY": display_name},
                           capture_output=True, text=True)
        names.append(n.stdout.strip())
    return names


def exited(pid):
    """True once the process is gone or left only as a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def query(path, sql):
    """The rows of `sql` on the database file, opened read-only beside the running application."""
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5) as db:
        return db.execute(sql).fetchall()


def counter_block(key, laps, day=None):
    """One encrypted counter advertisement: type, firmware, date (yyyymmdd, LE) and today's laps."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    day = day or datetime.date.today()
    yyyymmdd = day.year * 10000 + day.month * 100 + day.day
    plain = bytes([1, 10]) + yyyymmdd.to_bytes(4, "little") + (laps % 65536).to_bytes(2, "little") + bytes(8)
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return (enc.update(plain) + enc.finalize()).hex()


def read_adv_key(path=None, app=None):
    """The build's advertisement key from `path`, or from the file the build writes for the window
    tests beside the application `app`."""
    path = path or os.path.join(os.path.dirname(os.path.abspath(app)), "tests", "window", "adv_key.hex")
    with open(path) as f:
        return bytes.fromhex(f.read().strip())


class StandInOpener:
    """A stand-in for the link and file opener that records each argument it gets, a line each: as
    TALLYMERE_OPENER, or as the xdg-open found first on PATH."""

    def __init__(self, env, xdg_open=False):
        self.record = os.path.join(env.root, "opened.txt")
        folder = os.path.join(env.root, "bin")
        os.makedirs(folder, exist_ok=True)
        script = os.path.join(folder, "xdg-open" if xdg_open else "opener")
        with open(script, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{self.record}'\n")
        os.chmod(script, stat.S_IRWXU)
        if xdg_open:
            env.env["PATH"] = folder + ":" + env.env["PATH"]
            env.env.pop("TALLYMERE_OPENER", None)
        else:
            env.env["TALLYMERE_OPENER"] = script

    def lines(self):
        try:
            with open(self.record) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


class App:
    """The application under test with a display and XDG directories of its own, and the mock BlueZ
    when asked for; start() opens the WebDriver session. close() ends all of it, and whatever was
    handed to on_close() before the mock and the display."""

    def __init__(self, app_path, bluez=False):
        self.app_path = app_path
        self.display = Display()
        self.env = AppEnv(self.display)
        self.bluez = None
        self.session = None
        self._closers = []
        if bluez:
            try:
                self.bluez = MockBluez()
            except BaseException:
                self.close()
                raise
            self.env.env["DBUS_SYSTEM_BUS_ADDRESS"] = self.bluez.address

    def start(self):
        self.session = Session(self.app_path, self.env.env)
        return self.session

    def on_close(self, close):
        self._closers.append(close)
        return close

    def close(self):
        if self.session:
            self.session.close()
        for close in reversed(self._closers):
            close()
        if self.bluez:
            self.bluez.close()
        self.display.close()
        self.env.close()


def screenshot(session, folder, name):
    """A screenshot into the artifacts folder, when the run was given one."""
    if folder:
        os.makedirs(folder, exist_ok=True)
        session.screenshot(os.path.join(folder, name))


def xpath_text(text):
    """`text` as an XPath string literal."""
    if "'" not in text:
        return f"'{text}'"
    return "concat(" + ", \"'\", ".join(f"'{p}'" for p in text.split("'")) + ")"


class Page:
    """The page as a user sees it: controls found by their text or accessible name, clicked and typed
    into through WebDriver. With `scroll`, a control is brought fully into view before a click (one at
    the foot of a scrolled column may be only partly shown)."""

    def __init__(self, session, scroll=False):
        self.s = session
        self.scroll = scroll

    def _post(self, path, body):
        return self.s._request("POST", f"/session/{self.s.id}{path}", body)

    def element(self, xpath):
        return next(iter(self._post("/element", {"using": "xpath", "value": xpath}).values()))

    def click(self, xpath):
        eid = self.element(xpath)
        if self.scroll:
            self.s.execute("arguments[0].scrollIntoView({block: 'center'}); return true;", {ELEMENT: eid})
        self._post(f"/element/{eid}/click", {})

    def click_button(self, name, within="//"):
        self.click(f"{within}button[normalize-space()={xpath_text(name)} or @aria-label={xpath_text(name)}]")

    def type_into(self, xpath, text, clear=True):
        eid = self.element(xpath)
        if clear:
            self._post(f"/element/{eid}/clear", {})
        self._post(f"/element/{eid}/value", {"text": text})

    def keys(self, text):
        """Key presses sent to the focused element."""
        actions = [{"type": "keyDown", "value": ch} for ch in text] + [{"type": "keyUp", "value": ch} for ch in text]
        self._post("/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})

    def has_button(self, text):
        return self.s.execute(
            "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === arguments[0]);", text)

    def wait_mounted(self):
        return wait_mounted(self.s)


def across_reload(session, script):
    """`script`'s value, or None when it ran into the page being replaced (WebDriver fails a script
    that meets the unload, or finds no frame while the new document comes)."""
    try:
        return session.execute(script)
    except WebDriverError as e:
        if str(e).startswith("no such frame") or "unload" in str(e):
            return None
        raise


def wait_mounted(session):
    return wait_for(lambda: across_reload(session,
        "const r = document.getElementById('root');"
        "return !!r && r.childElementCount > 0 && !document.getElementById('app-boot-splash');"),
        what="page mounted and splash removed")


def options(*names, required=()):
    """The command line of a window test: --app (made absolute), the options `names` (those in
    `required` must be given), and in `rest` what goes on to unittest."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    for name in names:
        parser.add_argument(name, required=name in required)
    opts, opts.rest = parser.parse_known_args()
    opts.app = os.path.abspath(opts.app)
    return opts


def run_tests(opts):
    unittest.main(argv=[sys.argv[0]] + opts.rest, verbosity=2)


# A benchmark's measure of the page's own work: the web process's main thread.
CLK_TCK = os.sysconf("SC_CLK_TCK")


def main_thread_cpu(pid):
    """CPU seconds of the process's main thread so far."""
    with open(f"/proc/{pid}/task/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def web_process(session):
    app = wait_for(session.app_pid, what="application process")
    for pid in descendants(app):
        if _exe_name(pid) == "WebKitWebProcess":
            return pid
    raise RuntimeError("no WebKitWebProcess below the application")
