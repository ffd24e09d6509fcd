#!/usr/bin/python3
"""Sampling in the real window over the mock BlueZ: the adapter check's text in the page, the
interval field while it is typed into, and a flood of new addresses that must not multiply the
stored rows."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

APP = None
ADV_KEY = None

CTRL, TAB, ENTER = "\ue009", "\ue004", "\ue007"
# An off-schedule tick comes at most once in this many seconds.
OFF_SCHEDULE_GAP_S = 10


class Page(harness.Page):
    def dialog_text(self):
        return self.s.execute("const d = document.querySelector('[role=dialog]'); return d && d.textContent;")

    def interval_text(self):
        return self.s.execute("return document.getElementById('interval-min').value;")

    def retype_interval(self, keys):
        """Selects the whole field and types `keys` into it."""
        self.click("//input[@id='interval-min']")
        self.keys(CTRL + "a")
        for key in keys:
            self.keys(key)


def samples(env):
    path = env.data_file("tallymere.db")
    if not os.path.exists(path):
        return []
    return harness.query(path, "SELECT device_id, recorded_at FROM velmori_device_samples ORDER BY sample_id")


class SamplingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = harness.App(APP, bluez=True)
        cls.env, cls.bluez = cls.app.env, cls.app.bluez
        cls.session = cls.app.start()
        cls.page = Page(cls.session)
        cls.page.wait_mounted()

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def advertise(self, address, laps):
        reply = self.bluez.control({"op": "advertise", "address": address, "name": "VelmoriCounter-" + address[-5:],
                                    "rssi": -60, "mfg": {str(harness.VELMORI_CID): harness.counter_block(ADV_KEY, laps)}})
        self.assertTrue(reply.get("ok"), reply)

    def test_adapter_off_shows_the_check_text_with_blue_zs_error(self):
        page = self.page
        self.assertTrue(self.bluez.control({"op": "set_powered", "adapter": "hci0", "powered": False}).get("ok"))
        try:
            page.click_button("Start collection")
            text = harness.wait_for(page.dialog_text, timeout=15, what="the check's alert")
            self.assertTrue(text.startswith("Bluetooth is unavailable. Please make sure Bluetooth is enabled"), text)
            self.assertIn("详情：org.bluez.Error.NotReady", text)
            page.click_button("OK")
            harness.wait_for(lambda: page.dialog_text() is None, what="the alert closed")
            self.assertTrue(page.has_button("Start collection"))
        finally:
            self.bluez.control({"op": "set_powered", "adapter": "hci0", "powered": True})

    def test_interval_field_keeps_the_typed_text_until_it_is_left(self):
        page = self.page
        page.retype_interval(["-", "2"])
        self.assertEqual(page.interval_text(), "-2")
        page.keys(TAB)
        harness.wait_for(lambda: page.interval_text() == "1", what="the field showing 1")

        page.retype_interval(["4", "0", "0", "0", "0"])
        self.assertEqual(page.interval_text(), "40000")
        page.keys(ENTER)
        harness.wait_for(lambda: page.interval_text() == "1440", what="the field showing 1440")

        page.retype_interval(["1"])
        page.keys(TAB)
        harness.wait_for(lambda: page.interval_text() == "1", what="the interval back at 1")

    def test_a_flood_of_new_addresses_stores_at_most_one_extra_tick_per_10_s(self):
        page = self.page
        self.assertEqual(page.interval_text(), "1")
        page.click_button("Start collection")
        harness.wait_for(lambda: page.has_button("Stop collection"), timeout=15, what="collection started")
        started = time.monotonic()
        before = len(samples(self.env))

        first = "AA:BB:CC:0F:00:00"
        # BlueZ only reports what it hears while discovering: repeat until the scan is up.
        harness.wait_for(lambda: (self.advertise(first, 1), len(samples(self.env)) > before)[1],
                         timeout=20, interval=0.5, what="the first address's sample")
        addresses = [f"AA:BB:CC:0F:01:{i:02X}" for i in range(80)]
        for i, address in enumerate(addresses):
            self.advertise(address, i)
            time.sleep(0.5)
        # The last address's first row comes with the off-schedule tick at the end of the gap.
        want = {a.lower() for a in addresses}
        harness.wait_for(lambda: want <= {r[0] for r in samples(self.env)}, timeout=OFF_SCHEDULE_GAP_S + 20,
                         interval=0.5, what="every address's first row")
        elapsed = time.monotonic() - started
        page.click_button("Stop collection")
        harness.wait_for(lambda: page.has_button("Start collection"), timeout=15, what="collection stopped")

        rows = samples(self.env)[before:]
        ticks = len({at for _, at in rows})
        # The regular ticks (one a minute) and at most one off-schedule tick in any 10 s.
        allowed = (int(elapsed // 60) + 1) + (int(elapsed // OFF_SCHEDULE_GAP_S) + 1)
        self.assertLessEqual(ticks, allowed, f"{ticks} ticks in {elapsed:.0f} s")
        self.assertLessEqual(len(rows), allowed * (len(addresses) + 1), f"{len(rows)} rows in {elapsed:.0f} s")
        self.assertIsNone(page.dialog_text())


if __name__ == "__main__":
    opts = harness.options("--adv-key-file", required=("--adv-key-file",))
    APP, ADV_KEY = opts.app, harness.read_adv_key(opts.adv_key_file)
    harness.run_tests(opts)
