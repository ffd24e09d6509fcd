#!/usr/bin/python3
"""The application in a real window under Xvfb: start-up, the page, the bridge and its limits."""
import datetime
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

APP = None
ARTIFACTS = None
TITLE = "Velmori Counter Tallymere v0.1.3"


class OtherOrigin:
    """A page of another origin on loopback, as the shop page the Buy tab frames."""

    def __init__(self):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"<!doctype html><p>other origin</p><script>" + FRAME_PROBE + b"</script>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# Run inside a framed page: tries the bridge global and the message handler directly, and tells
# the parent what happened.
FRAME_PROBE = b"""
(async () => {
  const report = { hasBridge: typeof window.__tallymere !== 'undefined' };
  try {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tallymere;
    if (!h) { report.direct = 'no handler'; }
    else {
      const text = await h.postMessage({ token: 'guessed', kind: 'invoke', cmd: 'get_log_enabled', args: '{}' });
      report.direct = JSON.parse(text);
    }
  } catch (e) { report.direct = 'threw: ' + e; }
  try { report.parentBridge = typeof window.parent.__tallymere; } catch (e) { report.parentBridge = 'blocked'; }
  window.parent.postMessage({ probe: report }, '*');
})();
"""


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = harness.App(APP, bluez=True)
        cls.display, cls.env = cls.app.display, cls.app.env
        cls.session = cls.app.start()
        cls.other = OtherOrigin()
        cls.app.on_close(cls.other.close)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def wait_mounted(self):
        return harness.wait_mounted(self.session)

    def test_1_start_up(self):
        self.assertEqual(self.session.url(), "app://localhost/index.html")
        harness.wait_for(lambda: TITLE in harness.window_names(self.display.name), what="window title")
        self.wait_mounted()
        version = harness.wait_for(lambda: self.session.execute(
            "const e = document.querySelector('[data-testid=app-version]'); return e && e.textContent;"),
            what="version text")
        self.assertEqual(version, "Version 0.1.3")
        day = datetime.date.today().strftime("%Y-%m-%d")
        with open(os.path.join(self.env.log_dir(), day + ".log"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[INFO\] application started v0\.1\.3$")
        harness.screenshot(self.session, ARTIFACTS, "window-start.png")

    def test_2_commands_through_the_bridge(self):
        self.wait_mounted()
        s = self.session
        self.assertEqual(s.invoke("get_log_enabled"), ("ok", True))
        self.assertEqual(s.invoke("get_log_dir", {"extra": 1}), ("ok", self.env.log_dir()))
        self.assertEqual(s.invoke("nope"), ("error", "Command nope not found"))
        self.assertEqual(s.invoke("set_log_enabled", {}), (
            "error", "invalid args `enabled` for command `set_log_enabled`: "
                     "command set_log_enabled missing required key enabled"))
        self.assertEqual(s.invoke("set_log_enabled", {"enabled": False}), ("ok", None))
        self.assertEqual(s.invoke("get_log_enabled"), ("ok", False))
        self.assertEqual(s.invoke("set_log_enabled", {"enabled": True}), ("ok", None))
        self.assertEqual(s.execute_async("window.__tallymere.appVersion().then(done);"), "0.1.3")
        # Shell services outside the page's grant do not exist on the bridge.
        self.assertEqual(s.invoke("plugin:app|app_hide"), ("error", "Command plugin:app|app_hide not found"))
        # Two inline commands reply in the order sent.
        order = s.execute_async(
            "const out = []; Promise.all(["
            " window.__tallymere.invoke('get_log_dir').then(() => out.push('dir')),"
            " window.__tallymere.invoke('get_log_enabled').then(() => out.push('enabled'))"
            "]).then(() => done(out));")
        self.assertEqual(order, ["dir", "enabled"])

    def test_2b_events_arrive_in_order_with_replies(self):
        self.wait_mounted()
        # A stop while a scan runs emits its scan-log line before it replies: the page must see
        # the event first.
        order = self.session.execute_async(
            "const seen = []; const t = window.__tallymere;"
            "t.listen('ble-debug-log', (e) => seen.push(e.trace)).then(async (unlisten) => {"
            "  await t.invoke('ble_start_scan');"
            "  const until = Date.now() + 10000;"
            "  while (!seen.includes('scan_start') && Date.now() < until) await new Promise((r) => setTimeout(r, 20));"
            "  await t.invoke('ble_stop_scan'); seen.push('stop replied');"
            "  const end = Date.now() + 3000;"
            "  while (!seen.includes('scan_stop') && Date.now() < end) await new Promise((r) => setTimeout(r, 20));"
            "  unlisten(); done(seen);"
            "});")
        self.assertIn("scan_start", order)
        self.assertLess(order.index("scan_stop_req"), order.index("stop replied"), order)
        self.assertIn("scan_stop", order)

    def test_2c_command_names_are_read_whole(self):
        self.wait_mounted()
        # Built in the page, so that the odd characters are real JavaScript strings; the texts come
        # back as JSON.
        script = (
            "const names = {nul: 'get_log_dir\\u0000', inner_nul: 'zz\\u0000yy', high: 'get_log_dir\\ud800',"
            " low: '\\udc00get_log_dir', pair: 'get_log_dir\\ud83d\\ude00', plain: 'get_log_dir'};"
            "const out = {};"
            "Promise.all(Object.entries(names).map(([k, n]) => window.__tallymere.invoke(n).then("
            "  (v) => { out[k] = ['ok', v]; }, (e) => { out[k] = ['error', e]; })))"
            ".then(() => done(JSON.stringify(out)));")
        got = json.loads(self.session.execute_async(script))
        self.assertEqual(got["nul"], ["error", "Command get_log_dir\u0000 not found"])
        self.assertEqual(got["inner_nul"], ["error", "Command zz\u0000yy not found"])
        self.assertEqual(got["high"], ["error", "Command get_log_dir\ufffd not found"])
        self.assertEqual(got["low"], ["error", "Command \ufffdget_log_dir not found"])
        self.assertEqual(got["pair"], ["error", "Command get_log_dir\U0001F600 not found"])
        self.assertEqual(got["plain"], ["ok", self.env.log_dir()])

    def test_3_framed_pages_are_refused(self):
        self.wait_mounted()
        data_page = "data:text/html," + urllib.parse.quote("<script>" + FRAME_PROBE.decode() + "</script>")
        for src in (self.other.url, data_page):
            report = self.session.execute_async(
                "window.addEventListener('message', (e) => { if (e.data && e.data.probe) done(e.data.probe); });"
                "const f = document.createElement('iframe'); f.src = arguments[0]; document.body.appendChild(f);", src)
            self.assertFalse(report["hasBridge"], src)
            self.assertEqual(report["parentBridge"], "blocked", src)
            self.assertEqual(report["direct"], {"ok": False,
                                                "error": "the command bridge is only open to the application's own page"}, src)

    def test_4_top_level_navigation_stays_home(self):
        self.wait_mounted()
        # The window shows the page document alone: another origin, and any other address of the
        # app origin (the embedded shop page, the document under another address), are refused.
        self.session.execute("window.__kept = 'kept'; return true;")
        for url in (self.other.url, "app://localhost/shop.html", "app://localhost/shop", "app://localhost/",
                    "app://localhost/index.html?again=1", "app://localhost/nothing-here"):
            with self.subTest(url=url):
                self.session.execute("setTimeout(() => { location.href = arguments[0]; }, 0); return true;", url)
                # Nothing to wait for when it holds: a load that got through would replace the page
                # (and its marker) well within this time.
                with self.assertRaises(AssertionError):
                    harness.wait_for(lambda: self.session.execute("return window.__kept !== 'kept';"), timeout=3,
                                     what="the page replaced")
                self.assertEqual(self.session.url(), "app://localhost/index.html")
        self.assertEqual(self.session.execute("return window.open('https://example.invalid/') === null;"), True)

        # The page's own reload still goes through (the error screen and the factory reset use it).
        self.session.execute("setTimeout(() => location.reload(), 0); return true;")
        harness.wait_for(lambda: self.session.execute("return window.__kept === undefined;"), what="the page reloaded")
        self.wait_mounted()
        self.assertEqual(self.session.invoke("get_log_enabled"), ("ok", True))


class WithoutAutomationTest(unittest.TestCase):
    """Started as a user starts it: the window comes up, and nothing can drive it."""

    def test_refuses_automation(self):
        display = harness.Display()
        env = harness.AppEnv(display)
        port = harness.free_port()
        app = None
        try:
            app = subprocess.Popen([APP], env={**env.env, "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{port}"},
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            harness.wait_for(lambda: TITLE in harness.window_names(display.name), what="window title")
            harness.wait_for(lambda: os.path.isdir(env.log_dir()), what="start line")
            time.sleep(0.5)
            with self.assertRaises(OSError):
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
        finally:
            below = harness.descendants(app.pid) if app else []
            harness.stop(app)
            harness.kill_pids(below)
            display.close()
            env.close()


if __name__ == "__main__":
    opts = harness.options("--artifacts")
    APP, ARTIFACTS = opts.app, opts.artifacts
    harness.run_tests(opts)
