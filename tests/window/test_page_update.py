#!/usr/bin/python3
"""The update client in the real window against the local HTTPS server (test CA, hosts mapped to
loopback): the start-up check finds a newer mandatory version, the modal downloads it with visible
progress while the page underneath is inert, and install hands the file to a stand-in xdg-open and
the application quits; an optional update found from Settings downloads under the thin bar."""
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support", "https_server"))
import harness  # noqa: E402
from https_server import ServerProcess, pattern_bytes  # noqa: E402

APP = None
UPDATE_HOST = None
ARTIFACTS = None
FILES_HOST = "files.example"
INSTALLER_PATH = "/rel/velmori-tallymere_9.0.0_amd64.deb"
INSTALLER_SIZE = 1_200_000


class Page(harness.Page):
    def answer(self, text):
        self.click_button(text, within="//*[@data-testid='app-dialog-layer']//")

    def question(self, starting=""):
        return harness.wait_for(lambda: self.s.execute(
            "const d = document.querySelector('[data-testid=app-dialog-layer] [role=dialog]');"
            "const t = d && d.firstElementChild.textContent;"
            "return t && t.startsWith(arguments[0]) ? t : null;", starting), timeout=30,
            what=f"a dialog starting {starting!r}")

    def question_buttons(self):
        return self.s.execute(
            "return [...document.querySelectorAll('[data-testid=app-dialog-layer] button')].map((b) => b.textContent);")

    def progress(self):
        """(form, aria-valuenow) of the download display, or None when none is shown."""
        return self.s.execute(
            "const m = document.querySelector('[data-testid=update-download-modal]');"
            "const bar = document.querySelector('[role=progressbar]');"
            "return bar ? [m ? 'modal' : 'bar', bar.getAttribute('aria-valuenow')] : null;")


class UpdateFlowTest(unittest.TestCase):
    def setUp(self):
        self.app = harness.App(APP)
        self.env = self.app.env
        self.server = ServerProcess(hosts=[UPDATE_HOST, FILES_HOST])
        self.app.on_close(self.server.close)
        self.env.env.update(self.server.app_env())
        self.opened = harness.StandInOpener(self.env, xdg_open=True).record
        self.installer = pattern_bytes(INSTALLER_SIZE)
        # Slow enough for the progress to be seen at several values.
        self.server.route(INSTALLER_PATH, body_size=INSTALLER_SIZE, chunk_size=60_000, chunk_delay_ms=120)

    def tearDown(self):
        self.app.close()

    def serve_config(self, version, force, **fields):
        self.server.route("/v1/update/config", body=json.dumps({
            "version": version, "forceUpdate": force,
            "downloadUrl": f"https://{FILES_HOST}{INSTALLER_PATH}", **fields}),
            headers=[["Content-Type", "application/json"]])

    def start(self):
        self.session = self.app.start()
        self.page = Page(self.session, scroll=True)
        self.page.wait_mounted()

    def shot(self, name):
        harness.screenshot(self.session, ARTIFACTS, name)

    def saved_path(self):
        return self.env.cache_file(os.path.basename(INSTALLER_PATH))

    def watch_download(self, form):
        """Samples the display until the download ends; returns the percentages seen."""
        seen = []
        deadline = time.monotonic() + 60
        harness.wait_for(lambda: self.page.progress(), what="the download display")
        while time.monotonic() < deadline:
            shown = self.page.progress()
            if shown is None:
                return seen
            self.assertEqual(shown[0], form)
            if shown[1] is not None:
                seen.append(int(shown[1]))
                if len(seen) == 3:
                    self.shot(f"update-{form}.png")
            time.sleep(0.05)
        self.fail("the download did not end")

    def test_mandatory_update_at_start(self):
        self.serve_config("9.0.0", True, notesEn="Faster <b>sync</b>", notesZh="更快")
        self.start()
        p, s = self.page, self.session
        local = s.execute_async("window.__tallymere.appVersion().then(done);")
        self.assertEqual(p.question(), f"A required update 9.0.0 is available (you have {local})."
                                       "\n\nFaster <b>sync</b>\n\nPlease download the installer to continue.")
        self.assertEqual(p.question_buttons(), ["Exit app", "Download"])
        self.shot("update-offer-mandatory.png")
        p.answer("Download")

        harness.wait_for(lambda: p.progress(), what="the modal")
        self.assertTrue(s.execute("return document.getElementById('root').hasAttribute('inert')"
                                  " && document.getElementById('root').inert === true;"))
        self.assertEqual(s.execute(
            "return document.querySelector('[data-testid=update-download-modal] [role=dialog]')"
            ".getAttribute('aria-labelledby') && document.querySelector('[aria-busy=true] h2').textContent;"),
            "Downloading required update…")
        # Neither a key nor a click gets through to the page underneath.
        p.keys("\ue00c")
        hit = s.execute("const r = document.querySelector('aside').getBoundingClientRect();"
                        "const e = document.elementFromPoint(r.left + r.width / 2, r.bottom - 40);"
                        "return !!e.closest('[data-testid=update-download-modal]');")
        self.assertTrue(hit)
        seen = self.watch_download("modal")
        self.assertTrue([v for v in seen if 0 < v < 100], seen)
        self.assertEqual(seen, sorted(seen))

        self.assertEqual(p.question("Download complete"), "Download complete. Open the installer now?")
        self.assertEqual(p.question_buttons(), ["Exit app", "Install"])
        self.assertFalse(s.execute("return document.getElementById('root').hasAttribute('inert');"))
        with open(self.saved_path(), "rb") as f:
            self.assertEqual(f.read(), self.installer)

        pid = s.app_pid()
        self.assertIsNotNone(pid)
        p.answer("Install")
        harness.wait_for(lambda: os.path.exists(self.opened), what="the opener to run")
        with open(self.opened) as f:
            self.assertEqual(f.read(), self.saved_path() + "\n")
        harness.wait_for(lambda: harness.exited(pid), timeout=10, what="the application to quit")

    def test_optional_update_from_settings(self):
        self.serve_config("0.0.1", False)
        self.start()
        p, s = self.page, self.session
        local = s.execute_async("window.__tallymere.appVersion().then(done);")
        p.click_button("Settings")
        p.click_button("Check for updates", within="//*[@aria-labelledby='settings-modal-title']//")
        self.assertEqual(p.question(), f"You are on the latest version ({local}).")
        p.answer("OK")

        self.serve_config("9.0.0", False, notes="通用说明")
        p.click_button("Check for updates", within="//*[@aria-labelledby='settings-modal-title']//")
        self.assertEqual(p.question("A new version"), f"A new version 9.0.0 is available (you have {local})."
                                                      "\n\n通用说明\n\nDownload the installer now?")
        self.assertEqual(p.question_buttons(), ["Later", "Download"])
        p.answer("Download")
        self.assertTrue(s.execute("return !!document.querySelector('[aria-labelledby=settings-modal-title]');"))
        seen = self.watch_download("bar")
        self.assertTrue([v for v in seen if 0 < v < 100], seen)
        self.assertEqual(p.question("Download complete"), "Download complete. Open the installer now?")
        self.assertEqual(p.question_buttons(), ["Not now", "Install"])
        p.answer("Not now")
        harness.wait_for(lambda: s.execute(
            "return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Check for updates'"
            " && !b.disabled);"), what="the check to end")
        with open(self.saved_path(), "rb") as f:
            self.assertEqual(f.read(), self.installer)
        self.assertFalse(os.path.exists(self.opened))
        self.assertIsNotNone(s.app_pid())


if __name__ == "__main__":
    opts = harness.options("--update-host", "--artifacts", required=("--update-host",))
    APP, UPDATE_HOST, ARTIFACTS = opts.app, opts.update_host, opts.artifacts
    harness.run_tests(opts)
