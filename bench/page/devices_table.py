#!/usr/bin/python3
"""Devices table and scan log benchmark (not a test), in the real window over the mock BlueZ: 100
counters while the page collects, with the device link reporting 1,000 `velmori-device` events a
second (the mock sends 10 manufacturer-data updates per counter and second, each of which the link
reports as one decoded reading and one scan-log line).

    /usr/bin/python3 bench/page/devices_table.py --app build/release/velmori-tallymere [--seconds 15]

Measured in the page:
  table draw    from the start of the animation frame that publishes a tick's rows to the end of
                that frame's work (render and commit of the rows, then style and layout), for ticks
                brought by a newly heard counter, with about 100 rows. Baseline: the same ticks
                with no other events arriving.
  scan log      the web process's main-thread CPU time (from /proc) with the log window open and
                holding 2,500 lines, over the same event stream with the window closed, per line
                appended.
  long tasks    the largest lateness of a 5 ms timer and the largest gap between animation frames,
                in each phase: the goal is no main-thread task over 50 ms.
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "window"))
import harness  # noqa: E402

DEVICES = 100
PER_COUNTER_PER_SECOND = 10
GOAL_MS = 50.0

# Installed once: counts events with listeners of its own, and for every tick that the devices
# panel commits (a new first-row time or a new row count) records how long its frame took.
PROBE = r"""
const p = window.__bench = { ticks: [], events: 0, lines: 0, frameGaps: [], lateness: [], recording: false };
window.__tallymere.listen('velmori-device', () => { if (p.recording) p.events++; });
window.__tallymere.listen('ble-debug-log', () => { if (p.recording) p.lines++; });
let frameTs = 0, lastTs = 0;
const raf = (ts) => {
  if (p.recording && lastTs) p.frameGaps.push(ts - lastTs);
  lastTs = ts; frameTs = ts;
  requestAnimationFrame(raf);
};
requestAnimationFrame(raf);
let expected = performance.now() + 5;
const lag = () => {
  const now = performance.now();
  if (p.recording) p.lateness.push(now - expected);
  expected = now + 5;
  setTimeout(lag, 5);
};
setTimeout(lag, 5);
const panel = document.getElementById('main-panel-devices');
const stamp = () => {
  const rows = panel.querySelectorAll('tbody tr[data-device-id]');
  return rows.length + '|' + (rows.length ? rows[0].cells[6].textContent : '');
};
let last = stamp();
new MutationObserver(() => {
  const now = stamp();
  if (now === last) return;
  last = now;
  const commit = performance.now();
  const start = frameTs;
  const t0 = performance.now();
  panel.getBoundingClientRect();
  document.body.offsetHeight;
  const layout = performance.now() - t0;
  const rows = Number(now.split('|')[0]);
  p.ticks.push({ rows, render: commit - start, layout, draw: performance.now() - start, at: commit });
}).observe(panel, { subtree: true, childList: true, characterData: true });
return true;
"""


def address(i):
    return f"AA:BB:CC:EE:{i // 256:02X}:{i % 256:02X}"


class Bench:
    def __init__(self, opts, key):
        self.opts, self.key = opts, key
        self.next_device = 0

    def click(self, text):
        self.s.execute("const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]);"
                       " b.click(); return true;", text)

    def rows(self):
        return self.s.execute("return document.querySelectorAll('#main-panel-devices tbody tr[data-device-id]').length;")

    def new_counter(self, laps=100):
        """The next counter's first advertisement; False while BlueZ is not discovering yet."""
        i = self.next_device
        reply = self.bluez.control({"op": "advertise", "address": address(i), "name": f"VelmoriCounter{i:03d}",
                                    "counter_name": "", "rssi": -40 - i % 50,
                                    "mfg": {str(harness.VELMORI_CID): harness.counter_block(self.key, laps + i)}})
        assert reply.get("ok"), reply
        if reply["heard"]:
            self.next_device += 1
        return reply["heard"]

    def log_lines(self):
        """Lines the log holds: it draws only those in view, inside a box as high as all of them."""
        return self.s.execute(
            "const a = document.querySelector('[data-testid=ble-log-area]');"
            " const box = a && a.firstElementChild; return box ? Math.round(box.offsetHeight / 16) : 0;")

    def record(self, on):
        self.s.execute("window.__bench.recording = arguments[0]; if (arguments[0]) {"
                       " Object.assign(window.__bench, { ticks: [], events: 0, lines: 0, frameGaps: [], lateness: [] }); }"
                       " return true;", on)

    def phase(self, seconds, new_counters_every=None):
        """Records for `seconds`, adding a new counter (and so a tick) every `new_counters_every` s."""
        self.record(True)
        cpu0, t0 = harness.main_thread_cpu(self.web_pid), time.monotonic()
        next_new = t0 + (new_counters_every or seconds + 1)
        while time.monotonic() - t0 < seconds:
            if new_counters_every and time.monotonic() >= next_new:
                self.new_counter()
                next_new += new_counters_every
            time.sleep(0.05)
        wall = time.monotonic() - t0
        cpu = harness.main_thread_cpu(self.web_pid) - cpu0
        self.record(False)
        r = self.s.execute("return window.__bench;")
        r["wall"], r["cpu"] = wall, cpu
        return r

    def stream(self, seconds):
        devices = [{"address": address(i), "payloads": [harness.counter_block(self.key, 1000 + i + k) for k in range(8)]}
                   for i in range(DEVICES)]
        reply = self.bluez.control({"op": "advertise_stream", "devices": devices,
                                    "rate": self.opts.adverts_per_second, "seconds": seconds})
        assert reply.get("ok"), reply

    def run(self):
        opts = self.opts
        app = harness.App(os.path.abspath(opts.app), bluez=True)
        self.bluez = app.bluez
        try:
            self.s = app.start()
            self.s._request("POST", f"/session/{self.s.id}/timeouts", {"script": 120000})
            harness.wait_for(lambda: self.s.execute(
                "return !!document.getElementById('main-panel-devices') && !document.getElementById('app-boot-splash');"),
                what="page mounted")
            self.web_pid = harness.web_process(self.s)
            self.s.execute(PROBE)
            time.sleep(1.0)
            idle = self.phase(opts.quiet_seconds)
            self.click("Start collection")
            harness.wait_for(lambda: self.s.execute(
                "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Stop collection');"),
                what="collection started")

            # 100 counters, each first heard bringing a tick; BlueZ hears only while it discovers.
            harness.wait_for(self.new_counter, interval=0.2, what="the first counter heard")
            while self.next_device < DEVICES:
                self.new_counter()
                time.sleep(0.02)
            harness.wait_for(lambda: self.rows() >= DEVICES, timeout=60, what=f"{DEVICES} rows")
            time.sleep(3.0)  # initialisation of the counters over GATT settles

            quiet = self.phase(opts.quiet_seconds, new_counters_every=1.0)

            self.stream(opts.seconds * 2 + 30)
            time.sleep(2.0)
            closed = self.phase(opts.seconds, new_counters_every=2.0)

            self.click("BLE scan log (debug)")
            harness.wait_for(lambda: self.log_lines() >= 2500, timeout=30, what="2,500 lines in the log")
            opened = self.phase(opts.seconds, new_counters_every=2.0)
            shown = self.log_lines()
            sent = self.bluez.control({"op": "stop_stream"})

            self.report(idle, quiet, closed, opened, shown, sent)
        finally:
            app.close()

    def report(self, idle, quiet, closed, opened, shown, sent):
        def ticks(r):
            return [t for t in r["ticks"] if t["rows"] >= DEVICES]

        def pct(values, q):
            values = sorted(values)
            return values[min(len(values) - 1, int(q * len(values)))] if values else 0.0

        def stats(values):
            if not values:
                return "—"
            return (f"median {statistics.median(values):5.1f} ms  p95 {pct(values, 0.95):5.1f} ms  "
                    f"max {max(values):5.1f} ms  (n={len(values)})")

        print(f"counters: {DEVICES}, and one more for each tick; advertisements sent by the mock: {sent.get('sent')}")
        print("lateness of a 5 ms timer: how long the main thread kept it waiting (a task, or the OS not running "
              "the thread); the idle page, before collecting, is the baseline")
        phases = (("idle page", idle), ("collecting, quiet", quiet), ("1,000 events/s, log closed", closed),
                  ("1,000 events/s, log open", opened))
        for name, r in phases:
            secs = r["wall"]
            over = sum(1 for v in r["lateness"] if v > GOAL_MS)
            print(f"\n[{name}] velmori-device {r['events'] / secs:5.0f}/s  scan-log lines {r['lines'] / secs:5.0f}/s  "
                  f"main thread busy {r['cpu'] / secs:6.1%}")
            print(f"  timer lateness  p50 {pct(r['lateness'], 0.5):5.1f} ms  p99 {pct(r['lateness'], 0.99):5.1f} ms  "
                  f"max {max(r['lateness'] or [0]):6.1f} ms  over {GOAL_MS:.0f} ms: {over / secs * 60:5.1f}/min")
            tk = ticks(r)
            if tk:
                print(f"  table draw after a tick {stats([t['draw'] for t in tk])}")
                print(f"    render and commit     {stats([t['render'] for t in tk])}")
                print(f"    style and layout      {stats([t['layout'] for t in tk])}")
        extra = opened["cpu"] / opened["wall"] - closed["cpu"] / closed["wall"]
        per_line = extra * 1e6 / max(1.0, opened["lines"] / opened["wall"])
        print(f"\nscan log holding {shown} lines: main-thread time per appended line {per_line:5.1f} µs "
              f"({opened['cpu'] / opened['wall']:.1%} busy with the window open vs {closed['cpu'] / closed['wall']:.1%} closed)")
        q, c = [t["draw"] for t in ticks(quiet)], [t["draw"] for t in ticks(closed)]
        if q and c:
            print(f"table draw after a tick, median: {statistics.median(c):.1f} ms under load vs {statistics.median(q):.1f} ms quiet")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--seconds", type=float, default=15, help="length of each loaded phase")
    parser.add_argument("--quiet-seconds", type=float, default=8)
    parser.add_argument("--adverts-per-second", type=float, default=DEVICES * PER_COUNTER_PER_SECOND)
    parser.add_argument("--adv-key-file", help="the build's key as hex (default: the file the build writes for "
                                                  "the window tests beside the application)")
    opts = parser.parse_args()
    key = harness.read_adv_key(opts.adv_key_file, app=opts.app)
    Bench(opts, key).run()


if __name__ == "__main__":
    main()
