#!/usr/bin/python3
"""The Settings dialog in the real window: the log switch and its flag file, the log folder handed to
a stand-in opener, deleting the log files, the demo preview, clearing the live data in the real
database, and the factory reset that reloads the page in English with both databases empty."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

APP = None
ARTIFACTS = None


class Page(harness.Page):
    def settings_button(self, text):
        self.click_button(text, within="//*[@aria-labelledby='settings-modal-title']//")

    def answer(self, text):
        """Answers the queued dialog shown last (it has no title, unlike the Settings dialog)."""
        self.click_button(text, within="//*[@role='dialog' and not(@aria-labelledby)]//")

    def question(self):
        return harness.wait_for(lambda: self.s.execute(
            "const d = document.querySelector('[role=dialog]:not([aria-labelledby])');"
            "return d && d.firstElementChild.textContent;"), what="a queued dialog")

    def no_question(self):
        harness.wait_for(lambda: self.s.execute(
            "return !document.querySelector('[role=dialog]:not([aria-labelledby])');"), what="no queued dialog")

    def headings(self):
        return self.s.execute(
            "return [...document.querySelectorAll('[aria-labelledby=settings-modal-title] h3')].map((h) => h.textContent);")

    def log_switch(self):
        return self.s.execute("return document.querySelector('[role=switch]').getAttribute('aria-checked');")


class SettingsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = harness.App(APP)
        cls.env = cls.app.env
        cls.opened = harness.StandInOpener(cls.env).record
        cls.session = cls.app.start()
        cls.page = Page(cls.session, scroll=True)
        cls.page.wait_mounted()

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def shot(self, name):
        harness.screenshot(self.session, ARTIFACTS, name)

    def data_file(self, *parts):
        return self.env.data_file(*parts)

    def db_count(self, name, table):
        return harness.query(self.data_file(name), f"SELECT COUNT(*) FROM {table}")[0][0]

    def open_settings(self, label="Settings"):
        self.page.click_button(label)
        harness.wait_for(lambda: self.page.headings(), what="the Settings dialog")

    def test_every_section(self):
        p, s = self.page, self.session
        self.assertEqual(s.invoke("append_device_samples", {"samples": [
            {"deviceId": "aa:bb:cc:dd:ee:01", "incremental": 3, "todayCount": 30, "synced": False, "speed": 3.0,
             "recordedAt": "2025-03-07 09:00:00"}]})[0], "ok")

        self.open_settings()
        self.assertEqual(p.headings(), ["Check for updates", "Demo preview", "Clear data", "Application logs",
                                        "Reset application"])
        self.shot("settings-en.png")

        # The log switch writes the flag file at once.
        harness.wait_for(lambda: p.log_switch() == "true", what="the log switch on")
        p.click("//*[@role='switch']")
        harness.wait_for(lambda: p.log_switch() == "false", what="the log switch off")
        with open(self.data_file("log_enabled")) as f:
            self.assertEqual(f.read(), "0")
        p.click("//*[@role='switch']")
        harness.wait_for(lambda: p.log_switch() == "true", what="the log switch on again")
        with open(self.data_file("log_enabled")) as f:
            self.assertEqual(f.read(), "1")

        # The folder goes to the opener; deleting asks first and counts the files.
        p.settings_button("Open log folder")
        harness.wait_for(lambda: os.path.exists(self.opened), what="the opener to run")
        with open(self.opened) as f:
            self.assertEqual(f.read(), self.env.log_dir() + "\n")
        logs = [n for n in os.listdir(self.env.log_dir()) if n.endswith(".log")]
        self.assertTrue(logs)
        p.settings_button("Clear logs")
        self.assertEqual(p.question(), "Delete all log files? This cannot be undone.")
        p.answer("OK")
        harness.wait_for(lambda: p.question().startswith("Cleared"), what="the done message")
        self.assertEqual(p.question(), f"Cleared {len(logs)} log file(s).")
        self.assertTrue(p.has_button("Clearing…"))
        p.answer("OK")
        p.no_question()
        self.assertEqual([n for n in os.listdir(self.env.log_dir()) if n.endswith(".log")], [])

        # The demo preview switches the whole page to the demo database and back.
        p.settings_button("Switch to demo")
        harness.wait_for(lambda: p.has_button("Switch to live"), what="the preview on")
        self.assertTrue(s.execute("return document.body.textContent.includes('Previewing demo data.');"))
        self.assertGreater(self.db_count("demo-tallymere.db", "demo_device_samples"), 0)
        self.assertTrue(s.execute(
            "return document.querySelector('[aria-labelledby=settings-modal-title] button[disabled]')"
            "?.textContent === 'Clear data';"))
        p.settings_button("Switch to live")
        harness.wait_for(lambda: p.has_button("Switch to demo"), what="the preview off")

        # Clear data empties the live samples after asking.
        self.assertEqual(self.db_count("tallymere.db", "velmori_device_samples"), 1)
        p.settings_button("Clear data")
        self.assertTrue(p.question().startswith("Delete all sampled rows in the database?"))
        p.answer("OK")
        p.no_question()
        harness.wait_for(lambda: self.db_count("tallymere.db", "velmori_device_samples") == 0,
                         what="the samples deleted")

        # Escape cancels only the reset question; the second closes Settings.
        p.settings_button("Reset application")
        p.question()
        p.keys("\ue00c")
        p.no_question()
        self.assertTrue(p.headings())
        p.settings_button("Close")
        harness.wait_for(lambda: not p.headings(), what="Settings closed")

        # From the keyboard: Enter on the Settings button opens it, Tab and Shift+Tab go round its
        # own controls and never reach the page behind, Escape closes it and the focus is back on
        # the button.
        focus = lambda: s.execute(  # noqa: E731
            "const e = document.activeElement;"
            "return [!!e.closest('[aria-labelledby=settings-modal-title]'), e.getAttribute('aria-label') || e.textContent];")
        self.assertEqual(focus(), [False, "Settings"])
        p.keys("\ue007")
        harness.wait_for(lambda: p.headings(), what="the Settings dialog from the keyboard")
        forward = []
        for _ in range(9):
            p.keys("\ue004")
            forward.append(focus())
        self.assertEqual(forward, [[True, name] for name in (
            "Close", "Check for updates", "Switch to demo", "Clear data", "Application logs", "Open log folder",
            "Clear logs", "Reset application", "Close")])
        p.keys("\ue008\ue004")
        self.assertEqual(focus(), [True, "Reset application"])
        p.keys("\ue00c")
        harness.wait_for(lambda: not p.headings(), what="Settings closed by Escape")
        self.assertEqual(focus(), [False, "Settings"])

        # In Chinese, then the factory reset: both databases emptied, and the page reloads in English.
        p.click_button("简体中文")
        self.open_settings("设置")
        self.shot("settings-zh.png")
        s.execute("window.__beforeReset = true; return true;")
        s.invoke("append_device_samples", {"samples": [
            {"deviceId": "aa:bb:cc:dd:ee:02", "incremental": 1, "todayCount": 1, "synced": False, "speed": 1.0,
             "recordedAt": "2025-03-07 10:00:00"}]})
        p.settings_button("重置应用")
        self.assertTrue(p.question().startswith("将永久删除全部采集数据"))
        p.answer("确定")
        harness.wait_for(lambda: harness.across_reload(s, "return window.__beforeReset !== true;"),
                         what="the page to reload")
        p.wait_mounted()
        harness.wait_for(lambda: p.has_button("Settings"), what="the page in English")
        self.assertEqual(s.execute("return document.documentElement.lang;"), "en")
        self.assertEqual(self.db_count("tallymere.db", "velmori_device_samples"), 0)
        self.assertEqual(self.db_count("demo-tallymere.db", "demo_device_samples"), 0)
        # The log switch and its file are not part of the reset.
        with open(self.data_file("log_enabled")) as f:
            self.assertEqual(f.read(), "1")


if __name__ == "__main__":
    opts = harness.options("--artifacts")
    APP, ARTIFACTS = opts.app, opts.artifacts
    harness.run_tests(opts)
