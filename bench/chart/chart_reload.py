#!/usr/bin/python3
"""Chart reload in the real window, against the native series time alone in the same run.

For each size (default 100,000 and 1,000,000 samples of 20 devices, one per device and minute, the
last day today) it builds the live database, times get_live_chart_series natively (dispatcher and
JSON text, bench_chart_series --time), then starts the application under Xvfb and measures from
the chart's User Timing marks:

  native   the native series alone (median of --runs)
  bridge   load start to the reply in the page, less the native time (transfer and JSON parsing)
  page     reply to the option handed to ECharts: the page's own work (mapping, ranges, statistics,
           the option) and ECharts' synchronous part of setOption
  drawing  from there to ECharts' "finished": its progressive chunks (5,000 points a frame) and,
           below 25,000 points, the entry animation (about a second)
  longest  the longest gap of a MessageChannel heartbeat during the reload: the longest task the
           window's main thread ran, during which it could not answer input

Three reloads per size: the first load after start (the chart library evaluated then), a reload of
the latest day (what every sampling tick causes), and a reload with every day chosen in the
calendar (every point drawn, large mode). Goal: reload within 2x of the native series.

Run: /usr/bin/python3 bench/chart/chart_reload.py --app build/release/velmori-tallymere \
        --series-bench build/release/bench/chart/bench_chart_series [--rows 100000 1000000]
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "window"))
import harness  # noqa: E402

APP_ID = "com.rk-lumen.ble-tallymere"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# Heartbeat: a MessageChannel ping-pong; a gap between two beats is a task that held the main
# thread. Gaps are kept with their times, so that only those of the reload count (WebDriver's own
# clicks also hold the page for a while).
HEARTBEAT_START = """
const hb = { gaps: [], last: performance.now(), on: true };
const ch = new MessageChannel();
ch.port1.onmessage = () => {
  const now = performance.now();
  if (now - hb.last > 8) hb.gaps.push([hb.last, now]);
  hb.last = now;
  if (hb.on) ch.port2.postMessage(0);
};
window.__benchHeartbeat = hb;
ch.port2.postMessage(0);
return true;
"""

MARKS = """
const [load] = arguments;
const t = (k) => { const m = performance.getEntriesByName('tallymere:chart-' + k + ':' + load); return m.length ? m[0].startTime : null; };
return { load: t('load'), reply: t('reply'), option: t('option'), drawn: t('drawn') };
"""

LAST_LOAD = """
const loads = performance.getEntriesByType('mark').filter((m) => m.name.startsWith('tallymere:chart-load:'));
return loads.length ? Number(loads[loads.length - 1].name.split(':').pop()) : 0;
"""


def step(text):
    print(f"  .. {text}", file=sys.stderr, flush=True)


def native_series(tool, data_dir, runs):
    out = subprocess.run([tool, "--data-dir", data_dir, "--time", "--runs", str(runs)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


class Window:
    def __init__(self, app, env):
        self.session = harness.Session(app, env.env)
        s = self.session
        s._request("POST", f"/session/{s.id}/timeouts", {"script": 600000})

    def execute(self, script, *args):
        return self.session.execute(script, *args)

    def click(self, ref):
        s = self.session
        s._request("POST", f"/session/{s.id}/element/{ref[ELEMENT]}/click", {})

    def button(self, scope, pattern):
        return harness.wait_for(lambda: self.execute(
            "const re = new RegExp(arguments[1]);"
            "return [...document.querySelectorAll(arguments[0] + ' button')]"
            ".find((b) => !b.disabled && re.test(b.textContent)) || null;", scope, pattern),
            timeout=600, what=f"button {pattern}")

    def wait_drawn(self, load, timeout=900):
        return harness.wait_for(lambda: (lambda m: m if m["drawn"] is not None else None)(self.execute(MARKS, load)),
                                timeout=timeout, interval=0.2, what=f"load {load} drawn")

    def close(self):
        self.session.close()


def measure(window, trigger, native_ms):
    """Runs `trigger` (which starts one chart load) under the heartbeat; the figures of that load."""
    before = window.execute(LAST_LOAD)
    window.execute(HEARTBEAT_START)
    trigger()
    load = harness.wait_for(lambda: (lambda n: n if n > before else None)(window.execute(LAST_LOAD)),
                            timeout=600, what="a new chart load")
    marks = window.wait_drawn(load)
    # Let the heartbeat see the frames right after the drawing too.
    time.sleep(0.3)
    longest = window.execute(
        "const [from, to] = arguments; const hb = window.__benchHeartbeat; hb.on = false;"
        "return Math.max(0, ...hb.gaps.map(([a, b]) => Math.min(b, to) - Math.max(a, from)));",
        marks["load"], marks["drawn"])
    return dict(split(marks, native_ms), longest=longest)


def split(marks, native_ms):
    # A small chart finishes drawing inside setOption: its option mark comes after "drawn".
    option = min(marks["option"] if marks["option"] is not None else marks["drawn"], marks["drawn"])
    return {"total": marks["drawn"] - marks["load"], "native": native_ms,
            "bridge": max(0.0, marks["reply"] - marks["load"] - native_ms),
            "page": option - marks["reply"], "drawing": marks["drawn"] - option}


def run_size(args, rows):
    display = harness.Display()
    env = harness.AppEnv(display)
    window = None
    try:
        data_dir = os.path.join(env.dirs["XDG_DATA_HOME"], APP_ID)
        step(f"building {rows:,} samples")
        subprocess.run([args.series_bench, "--data-dir", data_dir, "--build", "--rows", str(rows)], check=True)
        step("native series")
        native = native_series(args.series_bench, data_dir, args.runs)
        step("starting the window")
        window = Window(args.app, env)
        results = {}

        # 1. The first load: the page creates the chart when it is first idle (the heartbeat
        # cannot run before the page's own script, so this one has no longest task). The stored
        # devices-table rows arrive meanwhile and change the reload key, so a second load may
        # overtake the first: the figures are those of the load that drew, its total counted
        # from the first load's start.
        harness.wait_for(lambda: window.execute(
            "return !!document.getElementById('main-tab-chart') && !document.getElementById('app-boot-splash');"),
            what="page mounted")
        window.click(window.execute("return document.getElementById('main-tab-chart');"))
        drew = harness.wait_for(lambda: window.execute(
            "const d = performance.getEntriesByType('mark').find((m) => m.name.startsWith('tallymere:chart-drawn:'));"
            "return d ? Number(d.name.split(':').pop()) : null;"), timeout=900, interval=0.2, what="the first drawing")
        marks = window.execute(MARKS, drew)
        first = dict(split(marks, native["median_ms"]), longest=None)
        first["total"] = marks["drawn"] - window.execute(MARKS, 1)["load"]
        results["first load" if drew == 1 else f"first load ({drew - 1} overtaken)"] = first

        # 2. A reload of the latest day: the device selection changes (19 of 20, then all again).
        def pick_devices(all_devices):
            def trigger():
                window.click(window.button("#main-panel-chart", "^Filter"))
                if all_devices:
                    window.click(window.button("[role=dialog]", "^Select all$"))
                else:
                    box = window.execute("return document.querySelector('[role=dialog] input[type=checkbox]');")
                    window.click(box)
                window.click(window.button("[role=dialog]", "^OK$"))
            return trigger
        step("reloads of the latest day")
        measure(window, pick_devices(False), native["median_ms"])
        results["latest day"] = measure(window, pick_devices(True), native["median_ms"])

        step("every day")
        # 3. Every day chosen in the calendar, then a reload: every point drawn. The calendar
        # opens on the latest day's month: go back to the first month with a day to pick.
        window.click(window.button("#main-panel-chart", r"^\d{4}-\d\d-\d\d"))
        enabled = "return document.querySelectorAll('[role=dialog] td[data-day] button:not([disabled])').length;"
        while True:
            window.click(window.execute("return document.querySelector('[role=dialog] .rdp-button_previous');"))
            if window.execute(enabled) == 0:
                window.click(window.execute("return document.querySelector('[role=dialog] .rdp-button_next');"))
                break
        window.click(window.execute(
            "return document.querySelector('[role=dialog] td[data-day] button:not([disabled])');"))
        window.click(window.button("[role=dialog]", "^OK$"))
        measure(window, pick_devices(False), native["median_ms"])
        results["every day"] = measure(window, pick_devices(True), native["median_ms"])
        results["every day"]["points"] = window.execute(
            "return document.querySelector('[data-stat=\"chart.stats.countLabel\"]').textContent;")
        return native, results
    finally:
        if window:
            window.close()
        display.close()
        env.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--series-bench", required=True)
    parser.add_argument("--rows", type=int, nargs="+", default=[100_000, 1_000_000])
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    args.app = os.path.abspath(args.app)
    args.series_bench = os.path.abspath(args.series_bench)
    for rows in args.rows:
        native, results = run_size(args, rows)
        print(f"\n{rows:,} samples of 20 devices; reply {native['bytes']:,} bytes of JSON")
        print(f"{'reload':<12} {'total ms':>10} {'native':>9} {'bridge':>9} {'page':>9} {'drawing':>9} {'x native':>9}"
              f" {'longest task':>13}")
        for name, r in results.items():
            longest = "—" if r["longest"] is None else f"{r['longest']:.0f} ms"
            print(f"{name:<12} {r['total']:>10.0f} {r['native']:>9.0f} {r['bridge']:>9.0f} {r['page']:>9.0f} "
                  f"{r['drawing']:>9.0f} {r['total'] / r['native']:>9.2f} {longest:>13}")
        if "points" in results.get("every day", {}):
            print(f"(every day: {results['every day']['points']} points drawn)")


if __name__ == "__main__":
    main()
