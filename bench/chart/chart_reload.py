#!/usr/bin/python3
"""The chart at a year's pace in the real window, each figure against a baseline of the same run.

For each data set (default 1M: 100 devices over 7 days, and 4M: 100 devices over 30 days, one
sample per device and minute up to a minute ago) it builds the live database, times the native
series alone (bench_chart_series --time, the command the page loads with), starts the application
under Xvfb with 100 counters of the mock BlueZ that match the stored devices, and measures from the
chart's User Timing marks, a heartbeat of zero-delay timers in the page (a gap between two beats
is a task that held the page's main thread) and a probe that polls WebDriver's window rectangle
(the UI process answers it on the GTK thread, so a slow answer is the GTK thread held):

  full loads   the first load, a switch to the demo data and back (the live chart loads anew) and,
               with every day chosen in the calendar, a load of every point: total time, the
               native series' share, the bridge (transfer and parsing), the page's own work,
               ECharts' drawing, and the longest main-thread task; against the native series
               alone (goal: total within 1.5x);
  every day    at the first size also against a bare canvas that draws the same points from typed
               arrays in the same page (goal: total within 1.5x, longest task at most 100 ms);
  ticks        while collecting, each sampling tick (one a minute): the points it brought, the
               page's longest task (goal at most 50 ms) and its work (the heartbeat's gaps in the
               tick less those of as long a quiet time between ticks; goal at most 100 ms), and the
               GTK thread's longest hold (the probe's slowest answer; goal at most 20 ms); the
               sizes' tick figures within 1.2x of each other.

Run: /usr/bin/python3 bench/chart/chart_reload.py --app build/release/velmori-tallymere \
        --series-bench build/release/bench/chart/bench_chart_series [--sizes 7 30] [--ticks 3] [--ticks-only | --loads-only]
An older build (one that loads the chart with get_live_chart_series) is measured the same way:
give its application and its bench_chart_series, and --builder a bench_chart_series that can
build the data set (--devices). The counters add laps at about the stored samples' pace: a tick
that raises the largest count raises the y axis, and the chart is drawn anew.
"""
import argparse
import datetime
import json
import os
import random
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "window"))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "soak"))
import harness  # noqa: E402
import soak  # noqa: E402

APP_ID = "com.rk-lumen.ble-tallymere"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
DEVICES = 100

# Heartbeat: a chain of zero-delay timers (a MessageChannel ping-pong would starve the frames that
# a progressive drawing needs). Between two beats the browser waits about 4 ms; a longer gap is a
# task that held the page's main thread. Gaps are kept with their times, so that only those of the
# measured span count (WebDriver's own requests also hold the page for a while).
HEARTBEAT_START = """
if (window.__benchHeartbeat) { window.__benchHeartbeat.gaps = []; return true; }
const hb = { gaps: [], last: performance.now() };
const beat = () => {
  const now = performance.now();
  if (now - hb.last > 6) hb.gaps.push([hb.last, now]);
  hb.last = now;
  setTimeout(beat, 0);
};
window.__benchHeartbeat = hb;
setTimeout(beat, 0);
return true;
"""

# Every chart load's marks: [load, reply, option, drawn, afterId or undefined, points]. A load is
# known by the time it started: builds that number loads per chart instance (a new one after a
# switch of store) give two loads the same mark names, so each load takes the first mark of each
# kind of its name after it started and before the next load of that name.
LOADS = """
const marks = performance.getEntriesByType('mark').filter((m) => m.name.startsWith('tallymere:chart-'));
const at = (kind, n, from, to) => marks.find((m) => m.name === 'tallymere:chart-' + kind + ':' + n
  && m.startTime >= from && m.startTime < to) || null;
const loads = marks.filter((m) => m.name.startsWith('tallymere:chart-load:'));
return loads.map((l, k) => {
  const n = l.name.split(':').pop();
  const next = loads.slice(k + 1).find((m) => m.name === l.name);
  const to = next ? next.startTime : Infinity;
  const r = at('reply', n, l.startTime, to), o = at('option', n, l.startTime, to), d = at('drawn', n, l.startTime, to);
  const detail = r && r.detail;
  return { n: l.startTime, load: l.startTime, reply: r ? r.startTime : null, option: o ? o.startTime : null,
           drawn: d ? d.startTime : null, afterId: detail ? detail.afterId : undefined, points: detail ? detail.points : null };
});
"""

# The longest task and the sum of the tasks over a span: each gap less the timer's own wait.
SPAN = """
const [from, to] = arguments;
const hb = window.__benchHeartbeat;
const within = hb.gaps.map(([a, b]) => Math.min(b, to) - Math.max(a, from) - 4).filter((g) => g > 0);
return { longest: Math.max(0, ...within), busy: within.reduce((s, g) => s + g, 0) };
"""

# The bare canvas: the points of every device as typed arrays of hours and laps, drawn as the
# chart draws a large series (one path of 6 px circles per device in its colour), timed.
BARE_CANVAS = """
const [width, height, yMax] = arguments;
(async () => {
  const reply = await window.__tallymere.invoke('get_live_chart_columns', { deviceIds: null, afterId: null });
  const series = reply.series.map((s) => {
    const n = s.laps.length, hours = new Float64Array(n), laps = new Float64Array(n);
    for (let i = 0; i < n; i++) {
      const d = new Date(s.capturedAtMs[i]);
      hours[i] = d.getHours() + d.getMinutes() / 60 + d.getSeconds() / 3600;
      laps[i] = s.laps[i];
    }
    return { hours, laps };
  });
  const canvas = document.createElement('canvas');
  canvas.width = width * devicePixelRatio; canvas.height = height * devicePixelRatio;
  canvas.style.cssText = `position:fixed;left:0;top:0;width:${width}px;height:${height}px;z-index:99999`;
  document.body.appendChild(canvas);
  await new Promise((r) => requestAnimationFrame(() => r()));
  const t0 = performance.now();
  const ctx = canvas.getContext('2d');
  ctx.scale(devicePixelRatio, devicePixelRatio);
  ctx.globalAlpha = 0.35;
  const left = 56, top = 32, w = width - 56 - 20, h = height - 32 - 92;
  series.forEach(({ hours, laps }, k) => {
    ctx.fillStyle = `hsl(${(k * 37) % 360} 60% 45%)`;
    ctx.beginPath();
    for (let i = 0; i < hours.length; i++) {
      const x = left + (w * hours[i]) / 24, y = top + h * (1 - laps[i] / yMax);
      ctx.moveTo(x + 3, y);
      ctx.arc(x, y, 3, 0, 2 * Math.PI);
    }
    ctx.fill();
  });
  ctx.getImageData(0, 0, 1, 1);
  const drawn = performance.now() - t0;
  await new Promise((r) => requestAnimationFrame(() => r()));
  const painted = performance.now() - t0;
  canvas.remove();
  done({ drawn, painted, points: series.reduce((n, s) => n + s.hours.length, 0) });
})();
"""


def step(text):
    print(f"  .. {text}", file=sys.stderr, flush=True)


def rows_up_to_now(days):
    """One sample per device and minute from the midnight `days - 1` days ago to a minute ago."""
    now = datetime.datetime.now()
    first = datetime.datetime.combine(now.date() - datetime.timedelta(days=days - 1), datetime.time())
    return DEVICES * max(1, int((now - first).total_seconds() // 60) - 1)


def native_series(tool, data_dir, runs):
    """The native full load with the command the page of this build uses (older builds: the series)."""
    for extra in (["--command", "get_live_chart_bytes"], ["--command", "get_live_chart_columns"], []):
        out = subprocess.run([tool, "--data-dir", data_dir, "--time", "--runs", str(runs), *extra],
                             capture_output=True, text=True)
        if out.returncode == 0:
            return dict(json.loads(out.stdout.strip().splitlines()[-1]),
                        command=extra[1] if extra else "get_live_chart_series")
    raise RuntimeError(f"{tool} --time failed: {out.stderr}")


class Counters(threading.Thread):
    """The stored devices as counters of the mock BlueZ, each advertising twice a second."""

    def __init__(self, bluez, blocks):
        super().__init__(daemon=True)
        self.bluez, self.blocks = bluez, blocks
        self.rng = random.Random(11)
        self.laps = [self.rng.randrange(5000) for _ in range(DEVICES)]
        self.stop = threading.Event()

    def run(self):
        next_round = time.monotonic()
        while not self.stop.is_set():
            lines = []
            for d in range(DEVICES):
                # About 60 laps a minute, like the stored samples (1 to 97 a minute): a tick that
                # brought a new largest count would raise the y axis and draw the chart anew.
                self.laps[d] = (self.laps[d] + (self.rng.random() < 0.5)) % 65536
                # No name to read from the counter: the stored names, and the series', stay.
                lines.append(json.dumps({"op": "advertise", "address": "AA:BB:CC:DD:EE:%02X" % d,
                                         "name": "VelmoriCounter", "counter_name": "", "rssi": -55,
                                         "mfg": {soak.COMPANY_ID: self.blocks[self.laps[d]]}}))
            self.bluez.mock.stdin.write("\n".join(lines) + "\n")
            self.bluez.mock.stdin.flush()
            for _ in range(DEVICES):
                self.bluez.mock.stdout.readline()
            next_round += 0.5
            self.stop.wait(max(0.0, next_round - time.monotonic()))


def mono_ms():
    return time.monotonic() * 1000.0


class GtkProbe(threading.Thread):
    """The GTK thread's probe: WebDriver's window rectangle, polled every few milliseconds. The UI
    process answers it on its GTK thread without asking the page, so a slow answer is the GTK
    thread held. Answers that overlap another WebDriver request of the bench are left out."""

    def __init__(self, session):
        super().__init__(daemon=True)
        self.session = session
        self.samples = []  # (start, milliseconds), monotonic
        self.stop = threading.Event()

    def run(self):
        s = self.session
        while not self.stop.is_set():
            t0 = mono_ms()
            s._request("GET", f"/session/{s.id}/window/rect")
            self.samples.append((t0, mono_ms() - t0))
            self.stop.wait(0.004)

    def held(self, start, end, busy):
        """The slowest clean answer that overlaps [start, end] (monotonic ms), and how many there were."""
        clean = [(t, ms) for t, ms in list(self.samples)
                 if t + ms >= start and t <= end and not any(a < t + ms and t < b for a, b in busy)]
        return max([ms for _, ms in clean] or [0.0]), len(clean)


class Window:
    def __init__(self, app):
        self.session = app.start()
        s = self.session
        s._request("POST", f"/session/{s.id}/timeouts", {"script": 600000})
        self.busy = []  # this thread's WebDriver requests, (start, end) monotonic ms
        self.probe = GtkProbe(s)
        self.probe.start()
        # The page's clock against the monotonic one.
        t0 = mono_ms()
        page = self.session.execute("return performance.now();")
        self.offset = (t0 + mono_ms()) / 2 - page

    def _timed(self, fn):
        t0 = mono_ms()
        try:
            return fn()
        finally:
            self.busy.append((t0, mono_ms()))

    def execute(self, script, *args):
        return self._timed(lambda: self.session.execute(script, *args))

    def click(self, ref):
        s = self.session
        self._timed(lambda: s._request("POST", f"/session/{s.id}/element/{ref[ELEMENT]}/click", {}))

    def gtk_held(self, start, end):
        """The GTK thread's longest hold over a span of the page's clock."""
        return self.probe.held(start + self.offset, end + self.offset, self.busy)

    def close(self):
        self.probe.stop.set()
        self.probe.join(timeout=5)

    def button(self, scope, pattern):
        return harness.wait_for(lambda: self.execute(
            "const re = new RegExp(arguments[1]);"
            "return [...document.querySelectorAll(arguments[0] + ' button')]"
            ".find((b) => !b.disabled && re.test(b.textContent)) || null;", scope, pattern),
            timeout=600, what=f"button {pattern}")

    def loads(self):
        return self.execute(LOADS)

    def drawn_load_after(self, before, full=False, timeout=900):
        """The latest load numbered above `before` (of those that read everything, with `full`), once
        it drew: a load that a newer one overtook never draws."""
        started = mono_ms()
        shown = [False]

        def find():
            every = self.loads()
            loads = [ld for ld in every if ld["n"] > before and (not full or ld["afterId"] is None)]
            if not loads:
                return None
            last = loads[-1]
            if last["drawn"] is None:
                # A load whose reply came in while an earlier one was still drawing is drawn with
                # the next drawing: that one's end is its end too.
                later = [ld for ld in every if ld["n"] > last["n"] and ld["drawn"] is not None]
                if later and last["reply"] is not None:
                    return dict(last, option=last["option"] or later[0]["option"], drawn=later[0]["drawn"])
                if mono_ms() - started > 60_000 and not shown[0]:
                    shown[0] = True
                    step(f"still waiting for a load to draw: {every[-4:]}")
                return None
            return last
        return harness.wait_for(find, timeout=timeout, interval=0.2, what=f"a chart load after {before} drawn")


def figures(window, load, native_ms, first_load_start=None):
    """Total, native, bridge, page and drawing times of a load, its longest main-thread task and the
    GTK thread's longest hold."""
    start = first_load_start if first_load_start is not None else load["load"]
    option = min(load["option"] if load["option"] is not None else load["drawn"], load["drawn"])
    span = window.execute(SPAN, start, load["drawn"] + 100)
    gtk, _ = window.gtk_held(start, load["drawn"])
    return {"total": load["drawn"] - start, "native": native_ms,
            "bridge": max(0.0, load["reply"] - load["load"] - native_ms),
            "page": option - load["reply"], "drawing": load["drawn"] - option, "longest": span["longest"],
            "gtk": gtk, "points": load["points"]}


def pick_devices(window, all_devices):
    window.click(window.button("#main-panel-chart", "^Filter"))
    if all_devices:
        window.click(window.button("[role=dialog]", "^Select all$"))
    else:
        window.click(window.execute("return document.querySelector('[role=dialog] input[type=checkbox]');"))
    window.click(window.button("[role=dialog]", "^OK$"))


def full_load(window, trigger, native_ms):
    before = max([ld["n"] for ld in window.loads()] or [0])
    window.execute(HEARTBEAT_START)
    trigger()
    load = window.drawn_load_after(before, full=True)
    time.sleep(0.3)
    return figures(window, load, native_ms)


def choose_every_day(window):
    # The calendar opens on the latest day's month: back to the first month with a day to pick.
    window.click(window.button("#main-panel-chart", r"^\d{4}-\d\d-\d\d"))
    enabled = "return document.querySelectorAll('[role=dialog] td[data-day] button:not([disabled])').length;"
    while True:
        window.click(window.execute("return document.querySelector('[role=dialog] .rdp-button_previous');"))
        if window.execute(enabled) == 0:
            window.click(window.execute("return document.querySelector('[role=dialog] .rdp-button_next');"))
            break
    window.click(window.execute("return document.querySelector('[role=dialog] td[data-day] button:not([disabled])');"))
    window.click(window.button("[role=dialog]", "^OK$"))


def choose_latest_day(window):
    # The filters are shared: the Export tab's reset chooses the latest day for the chart too.
    window.click(window.execute("return document.getElementById('main-tab-export');"))
    window.click(window.button("#main-panel-export", "^Reset to latest day$"))
    window.click(window.execute("return document.getElementById('main-tab-chart');"))


def measure_ticks(window, count, skip=2):
    """The sampling ticks while collecting, after `skip` of them (the first advertisement's and the
    first timer's, whose samples are a run's first and add no laps): for each, its figures and
    those of as long a quiet span before it. The ticks come a minute apart: the bench sends no
    request of its own from shortly before a tick is due until after it, so that neither probe
    waits on it."""
    out = []
    before = max(ld["n"] for ld in window.loads())
    last = None
    while len(out) < count + skip:
        if last is not None:
            # Quiet until the next tick is due and has had time to finish.
            due = last + 60_000 + window.offset
            time.sleep(max(0.0, (due + 8_000 - mono_ms()) / 1000.0))
        load = window.drawn_load_after(before, timeout=200)
        before, last = load["n"], load["load"]
        if load["afterId"] is None and load["points"] is not None:
            step(f"load {load['n']} read everything (not a tick)")
            continue
        time.sleep(0.5)
        # The tick's own work (its rows, the devices table) comes before the chart's read.
        start, end = load["load"] - 600, load["drawn"] + 300
        tick = window.execute(SPAN, start, end)
        quiet_start, quiet_end = start - 4000 - (end - start), start - 4000
        quiet = window.execute(SPAN, quiet_start, quiet_end)
        gtk, answers = window.gtk_held(start, end)
        quiet_gtk, _ = window.gtk_held(quiet_start, quiet_end)
        figures_ = {"points": load["points"], "longest": tick["longest"], "work": tick["busy"] - quiet["busy"],
                    "gtk": gtk, "answers": answers, "quiet_longest": quiet["longest"], "quiet_gtk": quiet_gtk,
                    "chart": load["drawn"] - load["load"], "reply": load["reply"] - load["load"],
                    "page": (load["option"] if load["option"] is not None else load["drawn"]) - load["reply"]}
        step(f"tick: {figures_}")
        if len(out) < skip:
            skip -= 1
            continue
        out.append(figures_)
    return out


def run_size(args, days, blocks, with_bare):
    app = harness.App(args.app, bluez=True)
    counters = window = None
    try:
        data_dir = os.path.join(app.env.dirs["XDG_DATA_HOME"], APP_ID)
        rows = rows_up_to_now(days)
        step(f"building {rows:,} samples of {DEVICES} devices over {days} days")
        subprocess.run([args.builder, "--data-dir", data_dir, "--build", "--rows", str(rows),
                        "--devices", str(DEVICES)], check=True)
        step("native series")
        native = native_series(args.series_bench, data_dir, args.runs)
        step(f"native {native['command']}: {native['median_ms']:.0f} ms, {native['bytes']:,} bytes")
        step("starting the window")
        window = Window(app)
        results = {}

        # 1. The first load: the page creates the chart when it is first idle (the heartbeat
        # starts with the first script WebDriver runs, so the longest task counts from there).
        harness.wait_for(lambda: window.execute(
            "return !!document.getElementById('main-tab-chart') && !document.getElementById('app-boot-splash');"),
            what="page mounted")
        window.execute(HEARTBEAT_START)
        window.click(window.execute("return document.getElementById('main-tab-chart');"))
        first = window.drawn_load_after(0, full=True)
        results["first load"] = figures(window, first, native["median_ms"], first_load_start=window.loads()[0]["load"])

        if args.ticks_only:
            window.execute(HEARTBEAT_START)
            window.click(window.button("aside", "^Start collection$"))
            counters = Counters(app.bluez, blocks)
            counters.start()
            return native, rows, results, None, measure_ticks(window, args.ticks)

        # 2. To the demo data and back: the live chart is made anew and loads everything.
        step("demo and back")
        window.click(window.button("aside", "^Settings$"))
        window.click(window.button("[role=dialog]", "^Switch to demo$"))
        harness.wait_for(lambda: window.execute(
            "return [...document.querySelectorAll('[role=dialog] button')].some((b) => b.textContent === 'Switch to live');"),
            timeout=120, what="demo mode")
        time.sleep(1.0)
        results["demo and back"] = full_load(
            window, lambda: window.click(window.button("[role=dialog]", "^Switch to live$")), native["median_ms"])
        window.click(window.button("[role=dialog]", "^Close$"))

        # 3. Every day: every point drawn.
        step("every day")
        choose_every_day(window)
        window.drawn_load_after(0, full=True)
        pick_devices(window, False)
        time.sleep(1.0)
        results["every day"] = full_load(window, lambda: pick_devices(window, True), native["median_ms"])
        bare = None
        # The bare canvas reads the columns reply; an older build has none (the canvas is the same
        # WebKitGTK drawing the same points, so the newer build's figure serves both).
        if with_bare and native["command"] != "get_live_chart_series":
            size = window.execute("const h = document.querySelector('[data-testid=chart-canvas-host]');"
                                  "return [h.clientWidth, h.clientHeight];")
            y_max = max(80, -(-97 * 108 // 100))
            bare = window.session.execute_async(BARE_CANVAS, size[0], size[1], y_max)

        if args.loads_only:
            return native, rows, results, bare, []

        # 4. Ticks while collecting, on the latest day as a user leaves the chart.
        step("collecting")
        choose_latest_day(window)
        time.sleep(2.0)
        window.click(window.button("aside", "^Start collection$"))
        counters = Counters(app.bluez, blocks)
        counters.start()
        harness.wait_for(lambda: window.execute(
            "return [...document.querySelectorAll('aside button')].some((b) => b.textContent.trim() === 'Stop collection');"),
            timeout=30, what="collection started")
        window.execute(HEARTBEAT_START)
        ticks = measure_ticks(window, args.ticks)
        return native, rows, results, bare, ticks
    finally:
        if counters:
            counters.stop.set()
            counters.join(timeout=5)
        if window:
            window.close()
        app.close()


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--series-bench", required=True)
    parser.add_argument("--builder", help="the bench_chart_series that builds the data sets (default: --series-bench)")
    parser.add_argument("--sizes", type=int, nargs="+", default=[7, 30], help="days of each data set")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--ticks", type=int, default=3)
    parser.add_argument("--adv-key-file")
    parser.add_argument("--ticks-only", action="store_true", help="only the first load and the ticks")
    parser.add_argument("--loads-only", action="store_true", help="only the full loads, no ticks")
    args = parser.parse_args()
    args.app = os.path.abspath(args.app)
    args.series_bench = os.path.abspath(args.series_bench)
    args.builder = os.path.abspath(args.builder or args.series_bench)
    blocks = soak.counter_blocks(harness.read_adv_key(args.adv_key_file, app=args.app).hex(), datetime.date.today())
    tick_rows = {}
    for k, days in enumerate(args.sizes):
        native, rows, results, bare, ticks = run_size(args, days, blocks, with_bare=k == 0)
        print(f"\n{rows:,} samples of {DEVICES} devices over {days} days; {native['command']} "
              f"{native['median_ms']:.0f} ms, {native['bytes']:,} bytes")
        print(f"{'full load':<14} {'total ms':>9} {'native':>8} {'bridge':>8} {'page':>8} {'drawing':>8} "
              f"{'x native':>9} {'longest task':>13} {'GTK held':>9} {'points':>9}")
        for name, r in results.items():
            print(f"{name:<14} {r['total']:>9.0f} {r['native']:>8.0f} {r['bridge']:>8.0f} {r['page']:>8.0f} "
                  f"{r['drawing']:>8.0f} {r['total'] / r['native']:>9.2f} {r['longest']:>10.0f} ms "
                  f"{r['gtk']:>6.0f} ms {r['points'] if r['points'] is not None else '—':>9}")
        if bare:
            every = results["every day"]
            print(f"every day against a bare canvas drawing the same {bare['points']:,} points from typed arrays: "
                  f"{bare['drawn']:.0f} ms drawn, {bare['painted']:.0f} ms painted; chart total "
                  f"{every['total']:.0f} ms = {every['total'] / bare['painted']:.2f}x (goal 1.5x), "
                  f"longest task {every['longest']:.0f} ms (goal 100 ms)")
        if ticks:
            print(f"{'tick':<6} {'points':>7} {'longest task':>13} {'page work':>10} {'GTK held':>9} "
                  f"{'chart ms':>9} {'quiet: longest':>15} {'GTK':>5}")
            for i, t in enumerate(ticks, 1):
                print(f"{i:<6} {t['points'] if t['points'] is not None else '—':>7} {t['longest']:>10.0f} ms "
                      f"{t['work']:>7.0f} ms {t['gtk']:>6.0f} ms {t['chart']:>9.0f} {t['quiet_longest']:>12.0f} ms "
                      f"{t['quiet_gtk']:>5.0f}")
            tick_rows[days] = {k2: median([t[k2] for t in ticks]) for k2 in ("longest", "work", "gtk", "chart")}
            m = tick_rows[days]
            print(f"median tick: longest task {m['longest']:.0f} ms (goal 50), page work {m['work']:.0f} ms (goal 100), "
                  f"GTK held {m['gtk']:.0f} ms (goal 20)")
    if len(tick_rows) >= 2:
        (small, a), (large, b) = list(tick_rows.items())[0], list(tick_rows.items())[-1]
        print(f"\nticks at {large} days against {small} days (goal within 1.2x): "
              + ", ".join(f"{k} {b[k] / a[k]:.2f}x" if a[k] else f"{k} —" for k in ("longest", "work", "gtk", "chart")))


if __name__ == "__main__":
    main()
