#!/usr/bin/python3
"""The update client in the real window against the local HTTPS server (test CA, hosts mapped to
loopback): the start-up check finds a newer mandatory version, the modal downloads it with visible
progress while the page underneath is inert, and install hands the file to a stand-in xdg-open and
the application quits; an optional update found from Settings downloads under the thin bar."""
import argparse
import json
import os
import stat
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
IDENTIFIER = "com.rk-lumen.ble-tallymere"
FILES_HOST = "files.example"
INSTALLER_PATH = "/rel/velmori-tallymere_9.0.0_amd64.deb"
INSTALLER_SIZE = 1_200_000
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class Page:
    def __init__(self, session):
        self.s = session

    def click_button(self, text, within="//"):
        found = self.s._request("POST", f"/session/{self.s.id}/element", {
            "using": "xpath", "value": f"{within}button[normalize-space()='{text}']"})
        eid = next(iter(found.values()))
        self.s.execute("arguments[0].scrollIntoView({block: 'center'}); return true;", {ELEMENT: eid})
        self.s._request("POST", f"/session/{self.s.id}/element/{eid}/click", {})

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

    def wait_mounted(self):
        harness.wait_for(lambda: self.s.execute(
            "const r = document.getElementById('root');"
            "return !!r && r.childElementCount > 0 && !document.getElementById('app-boot-splash');"),
            what="page mounted and splash removed")

    def progress(self):
        """(form, aria-valuenow) of the download display, or None when none is shown."""
        return self.s.execute(
            "const m = document.querySelector('[data-testid=update-download-modal]');"
            "const bar = document.querySelector('[role=progressbar]');"
            "return bar ? [m ? 'modal' : 'bar', bar.getAttribute('aria-valuenow')] : null;")


class UpdateFlowTest(unittest.TestCase):
    def setUp(self):
        self.display = harness.Display()
        self.env = harness.AppEnv(self.display)
        self.server = ServerProcess(hosts=[UPDATE_HOST, FILES_HOST])
        self.env.env.update(self.server.app_env())
        bin_dir = os.path.join(self.env.root, "bin")
        os.makedirs(bin_dir)
        self.opened = os.path.join(self.env.root, "opened.txt")
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{self.opened}'\n")
        os.chmod(opener, stat.S_IRWXU)
        self.env.env["PATH"] = bin_dir + ":" + self.env.env["PATH"]
        self.env.env.pop("TALLYMERE_OPENER", None)
        self.installer = pattern_bytes(INSTALLER_SIZE)
        # Slow enough for the progress to be seen at several values.
        self.server.route(INSTALLER_PATH, body_size=INSTALLER_SIZE, chunk_size=60_000, chunk_delay_ms=120)
        self.session = None

    def tearDown(self):
        if self.session:
            self.session.close()
        self.server.close()
        self.display.close()
        self.env.close()

    def serve_config(self, version, force, **fields):
        self.server.route("/v1/update/config", body=json.dumps({
            "version": version, "forceUpdate": force,
            "downloadUrl": f"https://{FILES_HOST}{INSTALLER_PATH}", **fields}),
            headers=[["Content-Type", "application/json"]])

    def start(self):
        self.session = harness.Session(APP, self.env.env)
        self.page = Page(self.session)
        self.page.wait_mounted()

    def shot(self, name):
        if ARTIFACTS:
            os.makedirs(ARTIFACTS, exist_ok=True)
            self.session.screenshot(os.path.join(ARTIFACTS, name))

    def saved_path(self):
        return os.path.join(self.env.dirs["XDG_CACHE_HOME"], IDENTIFIER, os.path.basename(INSTALLER_PATH))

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
        s._request("POST", f"/session/{s.id}/actions", {"actions": [{"type": "key", "id": "kb", "actions": [
            {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}]})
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
        harness.wait_for(lambda: _gone(pid), timeout=10, what="the application to quit")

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


def _gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--update-host", required=True)
    parser.add_argument("--artifacts")
    opts, rest = parser.parse_known_args()
    APP = os.path.abspath(opts.app)
    UPDATE_HOST = opts.update_host
    ARTIFACTS = opts.artifacts
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
