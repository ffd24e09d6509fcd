#!/usr/bin/python3
"""The chart while collecting, in the real window: on a filled database, each sampling tick of a
collection over the mock BlueZ brings the chart only the samples stored since its last read, which
it adds to what it shows; in the end it shows what a full load of the same database shows.

What the chart read is taken from its own User Timing marks: each reply mark carries the cursor it
asked with (null for a full load) and the number of points that came."""
import datetime
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

APP = None
ADV_KEY = None
A, B, C = "AA:BB:CC:00:00:01", "AA:BB:CC:00:00:02", "AA:BB:CC:00:00:03"  # B only stored, never heard

# Every reply the chart had, in order: [load, cursor asked with, points that came].
REPLIES = """
return performance.getEntriesByType('mark')
  .filter((m) => m.name.startsWith('tallymere:chart-reply:'))
  .map((m) => [Number(m.name.split(':').pop()), m.detail.afterId, m.detail.points]);
"""

# Whether the last load has been drawn (ECharts finished, the entry animation included).
LAST_DRAWN = """
const loads = performance.getEntriesByType('mark').filter((m) => m.name.startsWith('tallymere:chart-load:'));
if (!loads.length) return false;
const n = loads[loads.length - 1].name.split(':').pop();
return performance.getEntriesByName('tallymere:chart-drawn:' + n).length > 0;
"""

# What the chart shows, readable outside the canvas: the statistics, the legend, and which 4x4
# pixel cells of its canvases hold a coloured (not grey, not white) pixel.
SHOWN = """
requestAnimationFrame(() => requestAnimationFrame(() => {
  const stats = [...document.querySelectorAll('[data-stat]')].map((e) => e.textContent);
  const legend = [...document.querySelectorAll('#main-panel-chart [role=group] button')]
    .map((b) => [b.textContent, b.getAttribute('aria-pressed')]);
  const host = document.querySelector('[data-testid=chart-canvas-host]');
  const cells = new Set();
  for (const c of host.querySelectorAll('canvas')) {
    const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    for (let i = 0; i < px.length; i += 4) {
      const hi = Math.max(px[i], px[i + 1], px[i + 2]), lo = Math.min(px[i], px[i + 1], px[i + 2]);
      if (px[i + 3] > 0 && hi - lo > 60) {
        const p = i / 4;
        cells.add(Math.floor((p % c.width) / 4) + ',' + Math.floor(Math.floor(p / c.width) / 4));
      }
    }
  }
  done({ stats, legend, cells: [...cells].sort() });
}));
"""


def sample(device, at, laps):
    return {"deviceId": device.lower(), "incremental": laps, "todayCount": laps, "synced": False,
            "speed": laps / 60, "recordedAt": at.strftime("%Y-%m-%d %H:%M:%S")}


def prefill(now):
    """A and B every 10 minutes from two days ago to half a minute ago (today has at least its midnight)."""
    end = max(now - datetime.timedelta(seconds=30), datetime.datetime.combine(now.date(), datetime.time(0, 0, 1)))
    rows = []
    at = datetime.datetime.combine(now.date(), datetime.time()) - datetime.timedelta(days=2)
    while at < end:
        rows.append(sample(A, at, 1 + at.minute % 40))
        rows.append(sample(B if at.minute % 20 else A, at, 1 + at.hour))
        at += datetime.timedelta(minutes=10)
    return rows


class ChartTicksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = harness.App(APP, bluez=True)
        cls.env, cls.bluez = cls.app.env, cls.app.bluez
        cls.session = cls.app.start()
        cls.page = harness.Page(cls.session)
        s = cls.session
        s._request("POST", f"/session/{s.id}/timeouts", {"script": 120000})

    @classmethod
    def tearDownClass(cls):
        cls.app.close()

    def count(self):
        return harness.query(self.env.data_file("tallymere.db"), "SELECT COUNT(*) FROM velmori_device_samples")[0][0]

    def advertise(self, address, laps):
        # No name to read from the counter: the stored names, and so the series' names, stay.
        reply = self.bluez.control({"op": "advertise", "address": address, "name": "VelmoriCounter",
                                    "counter_name": "", "rssi": -58,
                                    "mfg": {str(harness.VELMORI_CID): harness.counter_block(ADV_KEY, laps)}})
        self.assertTrue(reply.get("ok"), reply)

    def open_chart(self):
        s = self.session
        harness.wait_mounted(s)
        self.page.click("//*[@id='main-tab-chart']")
        harness.wait_for(lambda: s.execute(LAST_DRAWN) and s.execute(REPLIES), timeout=60, what="the chart drawn")

    def replies(self):
        return self.session.execute(REPLIES)

    def test_ticks_add_only_new_samples_and_show_what_a_full_load_shows(self):
        s = self.session
        harness.wait_for(lambda: s.execute("return typeof window.__tallymere === 'object';"), what="bridge")
        stored = prefill(datetime.datetime.now())
        self.assertEqual(s.invoke("append_device_samples", {"samples": stored}), ("ok", None))
        # A fresh page reads the filled database at start.
        s._request("POST", f"/session/{s.id}/url", {"url": "app://localhost/index.html"})
        self.open_chart()
        # The stored rows arriving may bring a read that finds nothing new.
        first = self.replies()
        self.assertEqual(first[0][1:], [None, len(stored)])
        self.assertEqual([r[1:] for r in first[1:]], [[len(stored), 0]] * (len(first) - 1))
        before_ticks = s.execute_async(SHOWN)

        self.page.click_button("Start collection")
        harness.wait_for(lambda: self.page.has_button("Stop collection"), timeout=15, what="collection started")
        samples_of = lambda address: harness.query(  # noqa: E731
            self.env.data_file("tallymere.db"),
            f"SELECT incremental FROM velmori_device_samples WHERE device_id = '{address.lower()}' ORDER BY sample_id")

        def caught_up():
            # The chart has read every stored sample: one full load, then what the ticks added.
            total = self.count()
            return harness.wait_for(lambda: (lambda r: r if sum(p for _, _, p in r) == total else None)(
                self.replies()), timeout=60, what=f"the chart holding all {total} samples")

        # The first advertisement brings a tick at once; so does that of C, a new counter.
        harness.wait_for(lambda: (self.advertise(A, 120), self.count() > len(stored))[1],
                         timeout=30, interval=0.5, what="A's first sample")
        after_a = caught_up()
        harness.wait_for(lambda: (self.advertise(C, 7), samples_of(C))[1], timeout=30, interval=0.5,
                         what="C's first sample")
        after_c = caught_up()
        self.assertGreater(len(after_c), len(after_a))
        # The timer's tick a minute after the start stores what A and C added.
        known = len(samples_of(A))
        self.advertise(A, 126)
        self.advertise(C, 9)
        harness.wait_for(lambda: [r[0] for r in samples_of(A)[known:]] == [6], timeout=90, interval=1,
                         what="the timer tick's sample with 6 new laps")
        replies = caught_up()
        self.assertGreater(len(replies), len(after_c))
        self.page.click_button("Stop collection")
        harness.wait_for(lambda: self.page.has_button("Start collection"), timeout=15, what="collection stopped")
        replies = caught_up()

        # One full load, then each read asked only for what came after the last sample it held.
        self.assertEqual(replies[0][1:], [None, len(stored)])
        cursors = [after for _, after, _ in replies[1:]]
        self.assertTrue(all(isinstance(c, int) for c in cursors), replies)
        self.assertEqual(cursors, sorted(cursors), replies)
        # A tick stores one sample per collected counter: A and C.
        self.assertTrue(all(p <= 2 for _, _, p in replies[1:]), replies)
        harness.wait_for(lambda: s.execute(LAST_DRAWN), timeout=30, what="the last tick drawn")
        after_ticks = s.execute_async(SHOWN)
        # The latest day is shown: its points with laps, the ticks' included.
        today = harness.query(self.env.data_file("tallymere.db"),
                              "SELECT COUNT(*) FROM velmori_device_samples WHERE incremental > 0 AND recorded_at >= "
                              f"'{datetime.date.today().isoformat()}'")[0][0]
        self.assertEqual(after_ticks["stats"][-1], str(today), after_ticks)
        self.assertEqual([name for name, _ in after_ticks["legend"]], [A.lower(), B.lower(), C.lower()])
        # The ticks' points are drawn beside what was drawn before.
        self.assertLess(set(before_ticks["cells"]), set(after_ticks["cells"]))

        # A full load of the same database shows the same.
        s._request("POST", f"/session/{s.id}/url", {"url": "app://localhost/index.html"})
        self.open_chart()
        time.sleep(0.5)
        harness.wait_for(lambda: s.execute(LAST_DRAWN), timeout=30, what="the full load drawn")
        self.assertEqual(self.replies()[0][1:], [None, self.count()])
        self.assertEqual(s.execute_async(SHOWN), after_ticks)


if __name__ == "__main__":
    opts = harness.options("--adv-key-file", required=("--adv-key-file",))
    APP, ADV_KEY = opts.app, harness.read_adv_key(opts.adv_key_file)
    harness.run_tests(opts)
