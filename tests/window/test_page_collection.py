#!/usr/bin/python3
"""The page in the real window: collecting from counters on a mock BlueZ into the real database, and
the language choice surviving a restart of the application."""
import argparse
import datetime
import os
import sqlite3
import sys
import time
import unittest

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

APP = None
ADV_KEY = None
VELMORI_CID = 0x07D7
DB_NAME = os.path.join("com.rk-lumen.ble-tallymere", "tallymere.db")


def counter_block(laps, date=None, key=None):
    """One encrypted counter advertisement: type, firmware, date (yyyymmdd, LE) and today's laps."""
    day = date or datetime.date.today()
    yyyymmdd = day.year * 10000 + day.month * 100 + day.day
    plain = bytes([1, 10]) + yyyymmdd.to_bytes(4, "little") + laps.to_bytes(2, "little") + bytes(8)
    enc = Cipher(algorithms.AES(key or ADV_KEY), modes.ECB()).encryptor()
    return (enc.update(plain) + enc.finalize()).hex()


class Page:
    """The page as a user sees it: buttons found by their text, clicked through WebDriver."""

    def __init__(self, session):
        self.s = session

    def element(self, xpath):
        found = self.s._request("POST", f"/session/{self.s.id}/element", {"using": "xpath", "value": xpath})
        return next(iter(found.values()))

    def click_button(self, text):
        eid = self.element(f"//button[normalize-space()='{text}' or @aria-label='{text}']")
        self.s._request("POST", f"/session/{self.s.id}/element/{eid}/click", {})

    def has_button(self, text):
        return self.s.execute(
            "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === arguments[0]);", text)

    def wait_mounted(self):
        harness.wait_for(lambda: self.s.execute(
            "const r = document.getElementById('root');"
            "return !!r && r.childElementCount > 0 && !document.getElementById('app-boot-splash');"),
            what="page mounted and splash removed")

    def dialog_text(self):
        return self.s.execute("const d = document.querySelector('[role=dialog]'); return d && d.textContent;")


def samples(env):
    path = os.path.join(env.dirs["XDG_DATA_HOME"], DB_NAME)
    if not os.path.exists(path):
        return []
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=5) as db:
        return db.execute("SELECT device_id, incremental, today_count, speed, recorded_at "
                          "FROM velmori_device_samples ORDER BY sample_id").fetchall()


class CollectionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = harness.Display()
        cls.env = harness.AppEnv(cls.display)
        cls.bluez = harness.MockBluez()
        cls.env.env["DBUS_SYSTEM_BUS_ADDRESS"] = cls.bluez.address
        cls.session = harness.Session(APP, cls.env.env)
        cls.page = Page(cls.session)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.bluez.close()
        cls.display.close()
        cls.env.close()

    def advertise(self, address, name, laps):
        reply = self.bluez.control({"op": "advertise", "address": address, "name": name, "rssi": -58,
                                    "mfg": {str(VELMORI_CID): counter_block(laps)}})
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
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--adv-key-file", required=True, help="file holding the build's advertisement key (hex)")
    opts, rest = parser.parse_known_args()
    APP = os.path.abspath(opts.app)
    with open(opts.adv_key_file) as f:
        ADV_KEY = bytes.fromhex(f.read().strip())
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
