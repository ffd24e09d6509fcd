#!/usr/bin/python3
"""One instance per user: while the window collects, a second start of the application (as from the
menu: no automation, the same session bus and the same folders) presents the running window and
exits with status 0 without setting up, and the running one goes on storing one row per counter and
tick. Run under dbus-run-session, so that both find each other on a session bus of their own."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

APP = None
ADV_KEY = None
TITLE = "Velmori Counter Tallymere v0.1.3"
ADDRESS = "AA:BB:CC:00:00:21"


class SingleInstanceTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "run under dbus-run-session")
        self.app = harness.App(APP, bluez=True)
        self.env, self.bluez = self.app.env, self.app.bluez
        self.env.env["DBUS_SESSION_BUS_ADDRESS"] = os.environ["DBUS_SESSION_BUS_ADDRESS"]
        self.session = self.app.start()
        self.page = harness.Page(self.session)

    def tearDown(self):
        self.app.close()

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.app.display.name},
                              capture_output=True, text=True, timeout=30).stdout.split()

    def advertise(self, laps):
        reply = self.bluez.control({"op": "advertise", "address": ADDRESS, "name": "VelmoriCounter-S", "rssi": -60,
                                    "mfg": {str(harness.VELMORI_CID): harness.counter_block(ADV_KEY, laps)}})
        self.assertTrue(reply.get("ok"), reply)

    def samples(self):
        path = self.env.data_file("tallymere.db")
        if not os.path.exists(path):
            return []
        return harness.query(path, "SELECT device_id, incremental, today_count, recorded_at FROM velmori_device_samples"
                                   " ORDER BY sample_id")

    def start_lines(self):
        lines = []
        for name in os.listdir(self.env.log_dir()):
            with open(os.path.join(self.env.log_dir(), name), encoding="utf-8") as f:
                lines += [line for line in f if "application started" in line]
        return lines

    def test_a_second_start_presents_the_window_and_exits(self):
        page = self.page
        page.wait_mounted()
        page.click_button("Start collection")
        harness.wait_for(lambda: page.has_button("Stop collection"), timeout=15, what="collection started")
        harness.wait_for(lambda: (self.advertise(300), self.samples())[1], timeout=20, interval=0.5,
                         what="the counter's first sample")
        self.assertEqual(len(self.start_lines()), 1)

        window = harness.wait_for(lambda: self.xdotool("search", "--onlyvisible", "--name", f"^{TITLE}$"),
                                  what="the window")[0]
        # As from the menu, and from a terminal that has no display: the decision needs none.
        without_display = {k: v for k, v in self.env.env.items() if k != "DISPLAY"}
        for name, env in (("menu", self.env.env), ("no display", without_display)):
            with self.subTest(start=name):
                # Hidden from view, so that presenting it shows.
                self.xdotool("windowunmap", "--sync", window)
                self.assertEqual(self.xdotool("search", "--onlyvisible", "--name", f"^{TITLE}$"), [])
                second = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                try:
                    _, err = second.communicate(timeout=60)
                finally:
                    # A start that went on running (a second window) is ended with what it started.
                    below = harness.descendants(second.pid)
                    harness.stop(second)
                    harness.kill_pids(below)
                self.assertEqual(second.returncode, 0, err)
                harness.wait_for(lambda: self.xdotool("search", "--onlyvisible", "--name", f"^{TITLE}$") == [window],
                                 what="the running window presented")
        # The second starts set nothing up: no start line of their own.
        self.assertEqual(len(self.start_lines()), 1)

        # The timer's tick, a minute after the start, stores one row for the counter, and only one:
        # no two rows of a tick (the same time).
        harness.wait_for(lambda: (self.advertise(305), any(r[2] == 305 for r in self.samples()))[1], timeout=90,
                         interval=1, what="the timer tick's sample")
        rows = self.samples()
        self.assertEqual(rows[0][:3], (ADDRESS.lower(), 0, 300))
        self.assertEqual(rows[-1][:3], (ADDRESS.lower(), 5, 305))
        self.assertEqual(len({r[3] for r in rows}), len(rows), rows)
        self.assertEqual(self.session.invoke("get_log_enabled"), ("ok", True))


if __name__ == "__main__":
    opts = harness.options("--adv-key-file", required=("--adv-key-file",))
    APP, ADV_KEY = opts.app, harness.read_adv_key(opts.adv_key_file)
    harness.run_tests(opts)
