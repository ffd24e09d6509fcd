#!/usr/bin/python3
"""The Chart and Export tabs in the real window: stored samples drawn where they belong, a zoom
drag snapped to whole hours, a device hidden through the legend, the chart image and the CSV
export written through the native save dialog (GTK's file chooser, driven with xdotool), and the
page's own downloads saved where the user chooses."""
import argparse
import base64
import datetime
import os
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402

APP = None
# The W3C WebDriver key of an element reference.
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
ARTIFACTS = None
BOM = b"\xef\xbb\xbf"
HEADER = "时间,设备名称,设备ID,增量圈数,当天圈数,速度".encode()
A = "aa:bb:cc:dd:ee:01"
B = "aa:bb:cc:dd:ee:02"
TODAY = datetime.date.today()
DAY0 = TODAY - datetime.timedelta(days=2)
DAY1 = TODAY - datetime.timedelta(days=1)

# The chart's layout: grid insets and height (px), as the page draws it.
GRID_LEFT, GRID_RIGHT, GRID_TOP, GRID_BOTTOM, CHART_HEIGHT = 56, 20, 32, 92, 420
SLIDER_BOTTOM, SLIDER_HEIGHT = 12, 26


def sample(device, day, hour, laps):
    return {"deviceId": device, "incremental": laps, "todayCount": laps, "synced": False, "speed": laps / 60,
            "recordedAt": f"{day.isoformat()} {hour:02d}:00:00"}


# Day 0 and day 1 hold A and B; the latest day (today) holds A alone. y max: 80.
SAMPLES = [
    sample(A, DAY0, 2, 10), sample(B, DAY0, 3, 11),
    sample(A, DAY1, 6, 40), sample(B, DAY1, 18, 60), sample(A, DAY1, 20, 30),
    sample(A, TODAY, 12, 40),
]

# Whether any canvas of the chart has a coloured (not grey, not white) pixel near a point.
PIXEL_PROBE = """
const [hx, hy, radius] = arguments;
const host = document.querySelector('[data-testid=chart-canvas-host]');
for (const c of host.querySelectorAll('canvas')) {
  // A canvas not laid out yet has no pixels to read: the caller waits and asks again.
  if (!c.clientWidth || !c.width) continue;
  const scale = c.width / c.clientWidth;
  const ctx = c.getContext('2d');
  const x = Math.round((hx - radius) * scale), y = Math.round((hy - radius) * scale), n = Math.round(2 * radius * scale);
  const px = ctx.getImageData(x, y, n, n).data;
  for (let i = 0; i < px.length; i += 4) {
    const hi = Math.max(px[i], px[i + 1], px[i + 2]), lo = Math.min(px[i], px[i + 1], px[i + 2]);
    if (px[i + 3] > 0 && hi - lo > 60) return true;
  }
}
return false;
"""

# The dark (text) pixels of the chart's canvases in the rectangle [left, top, right, bottom] (CSS px).
INK = """
const [l, t, r, b] = arguments;
const host = document.querySelector('[data-testid=chart-canvas-host]');
let n = 0;
for (const c of host.querySelectorAll('canvas')) {
  if (!c.clientWidth || !c.width) continue;
  const k = c.width / c.clientWidth;
  const px = c.getContext('2d').getImageData(Math.round(l * k), Math.round(t * k), Math.round((r - l) * k), Math.round((b - t) * k)).data;
  for (let i = 0; i < px.length; i += 4) if (px[i + 3] > 128 && Math.max(px[i], px[i + 1], px[i + 2]) < 200) n++;
}
return n;
"""

# The empty chart's text: the box of its pixels (CSS px of the canvas) and the rows of that box that
# a split line crosses (pixels of the line's colour over most of the box's width).
EMPTY_TEXT = """
const host = document.querySelector('[data-testid=chart-canvas-host]');
const c = host.querySelector('canvas');
if (!c || !c.clientWidth || !c.width) return null;
const k = c.width / c.clientWidth, w = c.width, h = c.height;
const px = c.getContext('2d').getImageData(0, 0, w, h).data;
const at = (x, y) => { const i = 4 * (y * w + x); return [px[i], px[i + 1], px[i + 2]]; };
// The text is the grey (#94a3b8) between the axes, away from their labels.
let [x0, y0, x1, y1] = [w, h, -1, -1];
for (let y = Math.round(40 * k); y < Math.round(320 * k); y++) {
  for (let x = Math.round(70 * k); x < w - Math.round(30 * k); x++) {
    const [r, g, b] = at(x, y);
    if (Math.abs(r - 148) < 24 && Math.abs(g - 163) < 24 && Math.abs(b - 184) < 24) {
      x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
    }
  }
}
if (x1 < 0) return null;
const struck = [];
for (let y = y0; y <= y1; y++) {
  let line = 0;
  for (let x = x0; x <= x1; x++) {
    const [r, g, b] = at(x, y);
    if (Math.abs(r - 226) <= 4 && Math.abs(g - 232) <= 4 && Math.abs(b - 240) <= 4) line++;
  }
  if (line > (x1 - x0 + 1) / 2) struck.push(y / k);
}
return {box: [x0 / k, y0 / k, x1 / k, y1 / k], struck};
"""

# The marks of a PNG (base64) as the browser decodes it: the connected areas of coloured pixels in
# the plot rectangle [left, top, right, bottom] (image pixels), each with its bounding box.
PNG_MARKS = """
const [b64, rect] = arguments;
const img = new Image();
img.onload = () => {
  const c = document.createElement('canvas');
  c.width = img.width; c.height = img.height;
  const ctx = c.getContext('2d');
  ctx.drawImage(img, 0, 0);
  const [l, t, r, b] = rect.map(Math.round);
  const w = r - l, h = b - t, px = ctx.getImageData(l, t, w, h).data;
  const coloured = new Uint8Array(w * h);
  for (let i = 0; i < w * h; i++) {
    const hi = Math.max(px[4 * i], px[4 * i + 1], px[4 * i + 2]), lo = Math.min(px[4 * i], px[4 * i + 1], px[4 * i + 2]);
    coloured[i] = hi - lo > 60 ? 1 : 0;
  }
  const marks = [];
  for (let i = 0; i < w * h; i++) {
    if (coloured[i] !== 1) continue;
    coloured[i] = 2;
    const todo = [i];
    let [x0, y0, x1, y1] = [w, h, 0, 0];
    while (todo.length) {
      const j = todo.pop(), x = j % w, y = (j - x) / w;
      x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
      for (const k of [x > 0 ? j - 1 : -1, x < w - 1 ? j + 1 : -1, y > 0 ? j - w : -1, y < h - 1 ? j + w : -1]) {
        if (k >= 0 && coloured[k] === 1) { coloured[k] = 2; todo.push(k); }
      }
    }
    marks.push([x0 + l, y0 + t, x1 + l, y1 + t]);
  }
  done(marks);
};
img.onerror = () => done(null);
img.src = 'data:image/png;base64,' + b64;
"""


class ChartExportTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.display = harness.Display()
        cls.env = harness.AppEnv(cls.display)
        cls.session = harness.Session(APP, cls.env.env)
        s = cls.session
        s._request("POST", f"/session/{s.id}/timeouts", {"script": 180000})
        harness.wait_for(lambda: s.execute("return typeof window.__tallymere === 'object';"), what="bridge")
        assert s.invoke("append_device_samples", {"samples": SAMPLES}) == ("ok", None)
        # A fresh page reads the stored samples at start.
        s._request("POST", f"/session/{s.id}/url", {"url": "app://localhost/index.html"})
        harness.wait_for(lambda: s.execute(
            "return !!document.getElementById('main-tab-chart') && !document.getElementById('app-boot-splash');"),
            what="page mounted, splash gone")

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
        cls.display.close()
        cls.env.close()

    # ---- helpers ------------------------------------------------------------------------------

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.display.name},
                              capture_output=True, text=True, timeout=30)

    def choose(self, title, path):
        """Types `path` into the file chooser titled `title` and confirms it."""
        harness.FileChooser(self.display.name).choose(title, path)

    def cancel(self, title):
        harness.FileChooser(self.display.name).cancel(title)

    def element(self, css):
        s = self.session
        return harness.wait_for(lambda: self._find(css), what=css)

    def _find(self, css):
        s = self.session
        try:
            return s._request("POST", f"/session/{s.id}/element", {"using": "css selector", "value": css})[ELEMENT]
        except harness.WebDriverError:
            return None

    def click(self, css):
        s = self.session
        s._request("POST", f"/session/{s.id}/element/{self.element(css)}/click", {})

    def click_button(self, scope, text):
        """Clicks, as the user would, the button under `scope` whose text (or aria label) is `text`,
        or whose text matches it when it is given as /regex/."""
        s = self.session
        ref = harness.wait_for(lambda: s.execute(
            "const [scope, text] = arguments;"
            "const re = text.startsWith('/') ? new RegExp(text.slice(1, -1)) : null;"
            "return [...document.querySelectorAll(scope + ' button')].find((b) => !b.disabled && (re ? re.test(b.textContent)"
            "  : b.textContent.trim() === text || b.getAttribute('aria-label') === text)) || null;", scope, text),
            what=f"button {text} in {scope}")
        s._request("POST", f"/session/{s.id}/element/{ref[ELEMENT]}/click", {})

    def page_alert(self):
        """The text of the queued alert the page shows, once it shows one."""
        return harness.wait_for(lambda: self.session.execute(
            "const d = document.querySelector('[data-testid=app-dialog-layer] [role=dialog]');"
            "return d && d.firstElementChild.textContent;"), timeout=60, what="page alert")

    def close_alert(self):
        self.session.execute("document.querySelector('[data-testid=app-dialog-layer] button').click(); return 1;")
        harness.wait_for(lambda: self.session.execute(
            "return !document.querySelector('[data-testid=app-dialog-layer]');"), what="alert closed")

    def host_box(self):
        return self.session.execute(
            "const h = document.querySelector('[data-testid=chart-canvas-host]'); h.scrollIntoView({block: 'center'});"
            "const r = h.getBoundingClientRect(); return [r.left, r.top, r.width, r.height];")

    def plot_xy(self, hour, laps, y_max=80):
        _, _, width, _ = self.host_box()
        plot_w = width - GRID_LEFT - GRID_RIGHT
        plot_h = CHART_HEIGHT - GRID_TOP - GRID_BOTTOM
        return GRID_LEFT + plot_w * hour / 24, GRID_TOP + plot_h * (1 - laps / y_max)

    def drawn_at(self, hour, laps, y_max=80):
        x, y = self.plot_xy(hour, laps, y_max)
        return self.session.execute(PIXEL_PROBE, x, y, 5)

    def open_chart(self):
        self.click("#main-tab-chart")
        harness.wait_for(lambda: self.session.execute(
            "return !!document.querySelector('[data-testid=chart-canvas-host] canvas')"
            " && document.querySelector('[aria-label=\"Laps scatter chart\"]').getAttribute('aria-busy') === 'false';"),
            what="chart drawn")

    def drag(self, from_xy, to_xy):
        s = self.session
        left, top, _, _ = self.host_box()
        fx, fy = int(left + from_xy[0]), int(top + from_xy[1])
        tx, ty = int(left + to_xy[0]), int(top + to_xy[1])
        steps = [{"type": "pointerMove", "duration": 0, "x": fx, "y": fy, "origin": "viewport"},
                 {"type": "pointerDown", "button": 0}]
        # Slowly, with a rest before the release: the slider follows at the pace it draws.
        for i in range(1, 21):
            steps.append({"type": "pointerMove", "duration": 60, "origin": "viewport",
                          "x": fx + (tx - fx) * i // 20, "y": fy + (ty - fy) * i // 20})
        steps.append({"type": "pause", "duration": 400})
        steps.append({"type": "pointerUp", "button": 0})
        s._request("POST", f"/session/{s.id}/actions",
                   {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                 "actions": steps}]})
        s._request("DELETE", f"/session/{s.id}/actions")

    def zoom_window(self):
        return self.session.execute(
            "return document.querySelector('[data-testid=chart-canvas-host]').dataset.zoomWindow || null;")

    def shot(self, name):
        if ARTIFACTS:
            os.makedirs(ARTIFACTS, exist_ok=True)
            self.session.screenshot(os.path.join(ARTIFACTS, name))

    def hover(self, xy):
        """Moves the pointer onto the chart's point at `xy` (chart pixels) and leaves it there."""
        s = self.session
        left, top, _, _ = self.host_box()
        s._request("POST", f"/session/{s.id}/actions",
                   {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                 "actions": [{"type": "pointerMove", "duration": 0, "origin": "viewport",
                                              "x": int(left + xy[0]) - 3, "y": int(top + xy[1]) - 3},
                                             {"type": "pointerMove", "duration": 100, "origin": "viewport",
                                              "x": int(left + xy[0]), "y": int(top + xy[1])}]}]})

    def tooltip(self):
        return self.session.execute(
            "const t = [...document.querySelectorAll('[data-testid=chart-canvas-host] div')]"
            ".find((d) => d.style.position === 'absolute' && d.style.display !== 'none' && d.textContent.includes('Local time'));"
            "return t ? t.textContent : null;")

    def set_language(self, label):
        """Presses the language button "中" or "En" of the sidebar."""
        self.session.execute(
            "[...document.querySelectorAll('aside button')].find((b) => b.textContent === arguments[0]).click(); return 1;",
            label)
        harness.wait_for(lambda: self.session.execute(
            "return document.documentElement.lang;") == ("zh-CN" if label == "中" else "en"), what=f"language {label}")

    def reload_with(self, samples):
        """Replaces the stored samples with `samples` and loads the page afresh on the Chart tab."""
        s = self.session
        self.assertEqual(s.invoke("clear_all_devices")[0], "ok")
        if samples:
            self.assertEqual(s.invoke("append_device_samples", {"samples": samples}), ("ok", None))
        s._request("POST", f"/session/{s.id}/url", {"url": "app://localhost/index.html"})
        harness.wait_for(lambda: s.execute(
            "return !!document.getElementById('main-tab-chart') && !document.getElementById('app-boot-splash');"),
            what="page mounted")
        self.open_chart()

    def pending(self, script, *args):
        """Runs a script on its own thread (the page may wait on a native dialog); join() ends it."""
        box = {}

        def run():
            try:
                box["value"] = self.session.execute(script, *args)
            except Exception as e:  # reported by join()
                box["error"] = e

        t = threading.Thread(target=run, daemon=True)
        t.start()

        def join():
            t.join(timeout=120)
            self.assertFalse(t.is_alive(), "the page never answered")
            if "error" in box:
                raise box["error"]
            return box.get("value")
        return join

    # ---- the tests ----------------------------------------------------------------------------

    def test_1_chart_draws_the_stored_samples_of_the_latest_day(self):
        self.open_chart()
        # Every load shows the latest day first: today's one sample, nothing of yesterday.
        harness.wait_for(lambda: self.drawn_at(12, 40), what="today's point at 12:00, 40 laps")
        self.assertFalse(self.drawn_at(6, 40))
        self.assertEqual(self.session.execute(
            "return document.querySelector('[data-stat=\"chart.stats.countLabel\"]').textContent;"), "1")
        self.shot("chart-latest-day.png")

    def test_2_a_zoom_drag_snaps_to_whole_hours(self):
        self.open_chart()
        _, _, width, _ = self.host_box()
        plot_w = width - GRID_LEFT - GRID_RIGHT
        y = CHART_HEIGHT - SLIDER_BOTTOM - SLIDER_HEIGHT / 2
        # The handles sit a few pixels inside the grid's edges. The right one from 24:00 to about
        # 07:42, then the left one from 00:00 to about 03:12 (a drag lands within a few pixels).
        self.drag((GRID_LEFT + plot_w - 2, y), (GRID_LEFT + plot_w * 7.7 / 24, y))
        harness.wait_for(lambda: self.zoom_window() == "0-8", what="window 0-8", timeout=10)
        self.drag((GRID_LEFT + 4, y), (GRID_LEFT + plot_w * 3.2 / 24, y))
        harness.wait_for(lambda: self.zoom_window() == "3-8", what="window 3-8", timeout=10)
        self.shot("chart-zoomed.png")

    def test_3_the_calendar_and_the_legend(self):
        self.open_chart()
        # Pick yesterday in the calendar: its two devices appear.
        self.click_button("#main-panel-chart", r"/^\d{4}-\d\d-\d\d/")
        # From the latest day a click extends the range; a second click on its start narrows it to that day.
        self.click(f"td[data-day='{DAY1.isoformat()}'] button")
        self.click(f"td[data-day='{DAY1.isoformat()}'] button")
        self.click_button("[role=dialog]", "OK")
        harness.wait_for(lambda: self.drawn_at(6, 40) and self.drawn_at(18, 60), what="yesterday's points")
        self.assertFalse(self.drawn_at(12, 40))
        # Hiding B leaves A drawn.
        self.click(f"[role=group] button[title='{B}']")
        harness.wait_for(lambda: not self.drawn_at(18, 60), what="B hidden")
        self.assertTrue(self.drawn_at(6, 40))
        self.assertEqual(self.session.execute(
            f"return document.querySelector(\"[role=group] button[title='{B}']\").getAttribute('aria-pressed');"),
            "false")
        self.shot("chart-legend-hidden.png")
        self.click(f"[role=group] button[title='{B}']")
        harness.wait_for(lambda: self.drawn_at(18, 60), what="B shown again")

    def test_4_the_chart_image_is_saved_through_the_native_dialog(self):
        self.open_chart()
        target = os.path.join(self.env.root, "chart.png")
        size = self.session.execute(
            "const h = document.querySelector('[data-testid=chart-canvas-host]');"
            "return [h.clientWidth, h.clientHeight, window.devicePixelRatio];")
        join = self.pending("document.querySelector('[aria-label=\"Save the scatter chart as a PNG file\"]').click();"
                            "return 1;")
        self.choose("保存图表图片", target)
        join()
        self.assertEqual(self.page_alert(), f"Exported successfully.\n{target}")
        self.close_alert()
        with open(target, "rb") as f:
            png = f.read()
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(png[12:16], b"IHDR")
        width, height = struct.unpack(">II", png[16:24])
        self.assertEqual((width, height), (round(size[0] * size[2] * 2), round(size[1] * size[2] * 2)))
        self.assertEqual(png[-8:-4], b"IEND")

        # A cancel writes nothing and says nothing.
        os.remove(target)
        join = self.pending("document.querySelector('[aria-label=\"Save the scatter chart as a PNG file\"]').click();"
                            "return 1;")
        self.cancel("保存图表图片")
        join()
        time.sleep(0.5)
        self.assertTrue(self.session.execute("return !document.querySelector('[data-testid=app-dialog-layer]');"))
        self.assertFalse(os.path.exists(target))

    def test_5_the_export_tab_writes_the_chosen_day_and_devices(self):
        self.click("#main-tab-export")
        # Day 0, device A only, merged by hour.
        self.click_button("#main-panel-export", r"/^\d{4}-\d\d-\d\d/")
        self.click(f"td[data-day='{DAY0.isoformat()}'] button")
        self.click(f"td[data-day='{DAY0.isoformat()}'] button")
        self.click_button("[role=dialog]", "OK")
        self.click_button("#main-panel-export", "/^Filter/")
        checkbox = self.session.execute(
            "return [...document.querySelectorAll('[role=dialog] label')].find((l) => l.textContent.includes(arguments[0]))"
            ".querySelector('input');", B)
        s = self.session
        s._request("POST", f"/session/{s.id}/element/{checkbox[ELEMENT]}/click", {})
        self.click_button("[role=dialog]", "OK")
        self.click("#main-panel-export input[type=checkbox]")
        self.assertEqual(self.session.execute(
            "return [...document.querySelectorAll('#main-panel-export button')].map((b) => b.textContent);"),
            [f"{DAY0.isoformat()} — {DAY0.isoformat()}", "Filter1/2", "Reset to latest day", "Export"])
        target = os.path.join(self.env.root, "day0.csv")
        join = self.pending("[...document.querySelectorAll('#main-panel-export button')]"
                            ".find((b) => b.textContent === 'Export').click(); return 1;")
        self.choose("导出采集数据（明细）", target)
        join()
        self.assertEqual(self.page_alert(), f"Exported successfully.\n{target}")
        self.close_alert()
        with open(target, "rb") as f:
            self.assertEqual(f.read(), BOM + HEADER + f"\r\n{DAY0.isoformat()} 02:00:00,{A},{A},10,10,0.17".encode())
        self.shot("export-written.png")


    def test_6_a_download_of_the_page_is_saved_where_the_user_chooses(self):
        make = ("const url = URL.createObjectURL(new Blob(['\\ufeffa,b\\r\\n1,2'], {type: 'text/csv;charset=utf-8'}));"
                "const a = document.createElement('a'); a.href = url; a.download = 'ble-tallymere-export_all_ui_x.csv';"
                "a.rel = 'noopener'; document.body.appendChild(a); a.click(); a.remove();"
                "setTimeout(() => URL.revokeObjectURL(url), 10000); return true;")
        target = os.path.join(self.env.root, "download.csv")
        self.assertTrue(self.session.execute(make))
        self.choose("保存文件", target)
        harness.wait_for(lambda: os.path.exists(target) and os.path.getsize(target) == 11, what="download written")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), BOM + b"a,b\r\n1,2")

        # A cancel writes nothing, not even a partial file beside the proposed name.
        os.remove(target)
        before = set(os.listdir(self.env.root))
        self.assertTrue(self.session.execute(make))
        self.cancel("保存文件")
        time.sleep(1)
        self.assertEqual(set(os.listdir(self.env.root)), before)
        self.assertEqual(self.session.invoke("get_log_enabled"), ("ok", True))

        # Only the page's own objects are offered for saving: a data URL (which any framed page
        # could make) gets no dialog.
        self.session.execute("const a = document.createElement('a'); a.href = 'data:text/plain,x';"
                             "a.download = 'x.txt'; document.body.appendChild(a); a.click(); a.remove(); return 1;")
        time.sleep(2)
        self.assertEqual(self.xdotool("search", "--onlyvisible", "--name", "^保存文件$").stdout.split(), [])

    def test_7_a_failed_live_export_saves_the_table_rows_of_the_selection(self):
        self.click("#main-tab-export")
        self.click_button("#main-panel-export", "Reset to latest day")
        self.click_button("#main-panel-export", "/^Filter/")
        self.click_button("[role=dialog]", "Select all")
        self.click_button("[role=dialog]", "OK")
        join = self.pending("[...document.querySelectorAll('#main-panel-export button')]"
                            ".find((b) => b.textContent === 'Export').click(); return 1;")
        # A place the store cannot write to: the export fails, and the page falls back.
        self.choose("导出采集数据（明细）", "/proc/tallymere-export.csv")
        join()
        target = os.path.join(self.env.root, "fallback.csv")
        self.choose("保存文件", target)
        alert = self.page_alert()
        self.assertTrue(alert.startswith("Exported CSV from the current table instead. Offline or DB reason: "), alert)
        self.close_alert()
        harness.wait_for(lambda: os.path.exists(target) and os.path.getsize(target) > 0, what="fallback written")
        with open(target, "rb") as f:
            self.assertEqual(f.read(), BOM + HEADER + f"\r\n{TODAY.isoformat()} 12:00:00,{A},{A},40,40,0.67".encode())

    def test_8_a_hovered_point_is_in_the_saved_image(self):
        # Seven more points today, one of 75 laps: eight on screen, the y axis up to 81.
        more = [sample(A, TODAY, h, laps) for h, laps in ((1, 10), (4, 20), (7, 75), (10, 30), (15, 50), (18, 60), (21, 25))]
        self.assertEqual(self.session.invoke("append_device_samples", {"samples": more}), ("ok", None))
        s = self.session
        s._request("POST", f"/session/{s.id}/url", {"url": "app://localhost/index.html"})
        harness.wait_for(lambda: s.execute(
            "return !!document.getElementById('main-tab-chart') && !document.getElementById('app-boot-splash');"),
            what="page mounted")
        self.open_chart()
        harness.wait_for(lambda: self.session.execute(
            "return document.querySelector('[data-stat=\"chart.stats.countLabel\"]').textContent;") == "8",
            what="eight points")
        points = [(12, 40)] + [(int(m["recordedAt"][11:13]), m["incremental"]) for m in more]
        harness.wait_for(lambda: all(self.drawn_at(h, laps, 81) for h, laps in points), what="eight points drawn")
        self.hover(self.plot_xy(15, 50, 81))
        harness.wait_for(self.tooltip, what="the tooltip of the hovered point")
        self.shot("chart-hovered.png")
        target = os.path.join(self.env.root, "hovered.png")
        join = self.pending("document.querySelector('[aria-label=\"Save the scatter chart as a PNG file\"]').click();"
                            "return 1;")
        self.choose("保存图表图片", target)
        join()
        self.assertEqual(self.page_alert(), f"Exported successfully.\n{target}")
        self.close_alert()
        with open(target, "rb") as f:
            png = base64.b64encode(f.read()).decode()
        _, _, width, _ = self.host_box()
        scale = s.execute("return window.devicePixelRatio;") * 2
        plot = [GRID_LEFT * scale, GRID_TOP * scale, (width - GRID_RIGHT) * scale, (CHART_HEIGHT - GRID_BOTTOM) * scale]
        marks = s.execute_async(PNG_MARKS, png, plot)
        self.assertIsNotNone(marks, "the saved file does not decode as a PNG")
        self.assertEqual(len(marks), 8, marks)

    def test_9_the_y_maximum_and_the_empty_text_keep_clear_of_the_axis(self):
        # 77 laps: the y axis ends at 84, a step of 20 lays its ticks at 0 to 80, and a label "84"
        # 4 laps above "80" would crowd it.
        self.reload_with([sample(A, TODAY, 12, 77)])
        _, y80 = self.plot_xy(0, 80, 84)
        for language in ("En", "中"):
            self.set_language(language)
            harness.wait_for(lambda: self.drawn_at(12, 77, 84), what="the point")
            # Ink of the "80" label, none above it where "84" would be.
            self.assertGreater(self.session.execute(INK, 0, y80 - 6, GRID_LEFT - 6, y80 + 6), 0)
            self.assertEqual(self.session.execute(INK, 0, 0, GRID_LEFT - 6, y80 - 8), 0)
            self.shot(f"chart-y-maximum-{'en' if language == 'En' else 'zh'}.png")
            # The calendar names its controls in the page's language too.
            self.click_button("#main-panel-chart", r"/^\d{4}-\d\d-\d\d/")
            nav = harness.wait_for(lambda: self.session.execute(
                "return [...document.querySelectorAll('[role=dialog] .rdp-nav button')].map((b) => b.getAttribute('aria-label'));"),
                what="the calendar")
            self.assertEqual(nav, ["Go to the Previous Month", "Go to the Next Month"] if language == "En" else ["前往上个月", "前往下个月"])
            self.shot(f"calendar-{'en' if language == 'En' else 'zh'}.png")
            self.click_button("[role=dialog]", "Cancel" if language == "En" else "取消")
            harness.wait_for(lambda: not self.session.execute("return !!document.querySelector('[role=dialog]');"),
                             what="the calendar closed")
        self.set_language("En")

        self.reload_with([])
        for language, text in (("En", "No data"), ("中", "暂无数据")):
            self.set_language(language)
            # Once drawn: the text's box is as wide as the text, not a sliver of an animation.
            empty = harness.wait_for(lambda: (lambda e: e if e and e["box"][2] - e["box"][0] > 30 else None)(
                self.session.execute(EMPTY_TEXT)), what=f"the text {text}")
            self.assertEqual(empty["struck"], [], f"a split line crosses {text} at {empty}")
            # Between the lines of 20 and 40 laps.
            (_, y20), (_, y40) = self.plot_xy(0, 20), self.plot_xy(0, 40)
            self.assertTrue(y40 < empty["box"][1] and empty["box"][3] < y20, (empty, y40, y20))
            self.shot(f"chart-no-data-{'en' if language == 'En' else 'zh'}.png")
        self.set_language("En")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--artifacts")
    opts, rest = parser.parse_known_args()
    APP = os.path.abspath(opts.app)
    ARTIFACTS = opts.artifacts
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
