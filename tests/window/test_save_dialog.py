#!/usr/bin/python3
"""The real save dialog under Xvfb: the page starts an export, the GTK file chooser is driven with
xdotool, and the file's bytes and the command's reply are checked; a cancel replies null."""
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

APP = None
BOM = b"\xef\xbb\xbf"
HEADER = "时间,设备名称,设备ID,增量圈数,当天圈数,速度".encode()


class SaveDialogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = harness.App(APP)
        cls.display, cls.env = cls.app.display, cls.app.env
        cls.session = cls.app.start()
        # The page's call stays pending while the dialog is open.
        s = cls.session
        s._request("POST", f"/session/{s.id}/timeouts", {"script": int(100_000 * harness.WAIT_SCALE)})
        harness.wait_for(lambda: s.execute("return typeof window.__tallymere === 'object';"), what="bridge")

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def pending(self, script, *args):
        """Runs an async script on its own thread; join() gives its value."""
        box = {}

        def run():
            try:
                # The reply waits for the dialog, which a loaded machine may take its time to close.
                box["value"] = self.session.execute_async(script, *args, timeout=100)
            except Exception as e:  # reported by join()
                box["error"] = e

        t = threading.Thread(target=run, daemon=True)
        t.start()

        def join():
            t.join(timeout=110 * harness.WAIT_SCALE)
            self.assertFalse(t.is_alive(), "the command never replied")
            if "error" in box:
                raise box["error"]
            return box["value"]
        return join

    def choose(self, title, path):
        harness.FileChooser(self.display.name).choose(title, path)

    def test_1_export_is_written_where_the_user_chooses(self):
        s = self.session
        sample = {"deviceId": "aa:bb:cc:dd:ee:01", "incremental": 90, "todayCount": 1234, "synced": True,
                  "speed": 1.5, "recordedAt": "2024-05-01 10:00:00"}
        self.assertEqual(s.invoke("append_device_samples", {"samples": [sample]}), ("ok", None))
        target = os.path.join(self.env.root, "export.csv")
        # An inline command sent while the dialog is open replies after the export, not inside it.
        join = self.pending(
            "const out = [];"
            "const a = window.__tallymere.invoke('export_devices_save_as', {args: {filter: {kind: 'all'},"
            "  deviceIds: null, mergeByHour: false}}).then((v) => out.push(['export', v]), (e) => out.push(['error', e]));"
            "const b = window.__tallymere.invoke('get_log_enabled').then((v) => out.push(['enabled', v]));"
            "Promise.all([a, b]).then(() => done(out));")
        self.choose("导出采集数据（明细）", target)
        self.assertEqual(join(), [["export", target], ["enabled", True]])
        with open(target, "rb") as f:
            self.assertEqual(f.read(), BOM + HEADER + b"\r\n2024-05-01 10:00:00,aa:bb:cc:dd:ee:01,aa:bb:cc:dd:ee:01,"
                             b"90,1234,1.50")

    def test_2_chart_image_and_a_cancel(self):
        target = os.path.join(self.env.root, "chart.png")
        call = ("window.__tallymere.invoke('save_chart_png_save_as', {args: {pngBase64: arguments[0],"
                " defaultFileName: 'hourly-laps-scatter_2024-05-01_100000.png'}})"
                ".then((v) => done(['ok', v]), (e) => done(['error', e]));")
        join = self.pending(call, " iVBORw0KGgo=\n")
        self.choose("保存图表图片", target)
        self.assertEqual(join(), ["ok", target])
        with open(target, "rb") as f:
            self.assertEqual(f.read(), b"\x89PNG\r\n\x1a\n")

        os.remove(target)
        join = self.pending(call, "iVBORw0KGgo=")
        harness.FileChooser(self.display.name).cancel("保存图表图片")
        self.assertEqual(join(), ["ok", None])
        self.assertFalse(os.path.exists(target))
        # The application goes on answering.
        self.assertEqual(self.session.invoke("get_log_enabled"), ("ok", True))


if __name__ == "__main__":
    opts = harness.options()
    APP = opts.app
    harness.run_tests(opts)
