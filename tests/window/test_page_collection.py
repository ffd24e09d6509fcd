#!/usr/bin/python3
"""The page in the real window: collecting from counters on a mock BlueZ into the real database, and
the language choice surviving a restart of the application."""
import datetime
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

APP = None
ADV_KEY = None


class Page(harness.Page):
    def dialog_text(self):
        return self.s.execute("const d = document.querySelector('[role=dialog]'); return d && d.textContent;")


def samples(env):
    path = env.data_file("tallymere.db")
    if not os.path.exists(path):
        return []
    return harness.query(path, "SELECT device_id, incremental, today_count, speed, recorded_at "
                               "FROM velmori_device_samples ORDER BY sample_id")


class CollectionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = harness.App(APP, bluez=True)
        cls.env, cls.bluez = cls.app.env, cls.app.bluez
        cls.session = cls.app.start()
        cls.page = Page(cls.session)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def advertise(self, address, name, laps):
        reply = self.bluez.control({"op": "advertise", "address": address, "name": name, "rssi": -58,
                                    "mfg": {str(harness.VELMORI_CID): harness.counter_block(ADV_KEY, laps)}})
        self.assertTrue(reply.get("ok"), reply)

    def test_collect_two_counters_into_the_database(self):
        page = self.page
        page.wait_mounted()
        page.click_button("Start collection")
        harness.wait_for(lambda: page.has_button("Stop collection"), timeout=15, what="collection started")
        self.assertIsNone(page.dialog_text())

        a, b = "AA:BB:CC:00:00:01", "AA:BB:CC:00:00:02"
        # BlueZ only reports what it hears while discovering: repeat until the scan is up.
        harness.wait_for(lambda: (self.advertise(a, "VelmoriCounter-A", 120), samples(self.env))[1],
                         timeout=20, interval=0.5, what="the first counter's sample")
        harness.wait_for(lambda: (self.advertise(b, "VelmoriCounter-B", 7),
                                  any(r[0] == b.lower() for r in samples(self.env)))[1],
                         timeout=20, interval=0.5, what="the second counter's sample")

        rows = samples(self.env)
        first = {}
        for device, inc, today, speed, at in rows:
            first.setdefault(device, (inc, today, speed, at))
        self.assertEqual(first[a.lower()][:3], (0, 120, 0.0))
        self.assertEqual(first[b.lower()][:3], (0, 7, 0.0))
        stamp = datetime.datetime.strptime(first[b.lower()][3], "%Y-%m-%d %H:%M:%S")
        self.assertLess(abs((datetime.datetime.now() - stamp).total_seconds()), 120)

        # The timer's tick, one interval (a minute) after the start, stores what the counters added.
        self.advertise(a, "VelmoriCounter-A", 125)
        harness.wait_for(lambda: any(r[0] == a.lower() and r[1] == 5 and r[2] == 125 for r in samples(self.env)),
                         timeout=90, interval=1, what="the timer tick's sample with 5 new laps")

        page.click_button("Stop collection")
        harness.wait_for(lambda: page.has_button("Start collection"), timeout=15, what="collection stopped")
        count = len(samples(self.env))
        self.advertise(a, "VelmoriCounter-A", 140)
        time.sleep(1.5)
        self.assertEqual(len(samples(self.env)), count, "no samples after the stop")
        self.assertIsNone(page.dialog_text())


class LanguageTest(unittest.TestCase):
    """Switched to Chinese, quit, started again: still Chinese."""

    def test_language_survives_a_restart(self):
        display = harness.Display()
        env = harness.AppEnv(display)
        try:
            for run in range(2):
                session = harness.Session(APP, env.env)
                try:
                    page = Page(session)
                    page.wait_mounted()
                    state = lambda: session.execute(  # noqa: E731
                        "return [document.documentElement.lang,"
                        " document.getElementById('main-tab-devices').textContent,"
                        " document.querySelector('button[aria-pressed=true]').textContent];")
                    if run == 0:
                        self.assertEqual(state(), ["en", "Devices", "En"])
                        page.click_button("简体中文")
                        harness.wait_for(lambda: state() == ["zh-CN", "设备列表", "中"], what="switched to Chinese")
                        self.assertEqual(session.execute("return localStorage.getItem('tallymere.locale');"), "zh")
                    else:
                        self.assertEqual(state(), ["zh-CN", "设备列表", "中"])
                finally:
                    pid = session.app_pid()
                    session.close()
                    if pid:
                        harness.wait_for(lambda: not os.path.exists(f"/proc/{pid}"), timeout=10, what="app exit")
        finally:
            display.close()
            env.close()


if __name__ == "__main__":
    opts = harness.options("--adv-key-file", required=("--adv-key-file",))
    APP, ADV_KEY = opts.app, harness.read_adv_key(opts.adv_key_file)
    harness.run_tests(opts)
