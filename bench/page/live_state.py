#!/usr/bin/python3
"""Live-state benchmark (not a test): 100 counters into the page in the real window, over the mock
BlueZ, at 1,000 `velmori-device` events a second (the device link reports each advertisement twice,
as a property update and as a decoded counter reading, so 5 advertisements per counter and second).

    /usr/bin/python3 bench/page/live_state.py --app build/release/velmori-tallymere [--seconds 10] [--no-compositing]

Three phases:
  idle       nothing advertises;
  baseline   the scan runs but the page is not collecting: events reach the page, nobody but a
             counting listener handles them (the cost of delivery alone);
  collecting the same stream while the page collects: its live-state path handles every event.
Reported per phase: events/s seen by the page, the busy share of the web process's main thread
(its CPU time from /proc over the wall time), page time per event (main-thread time over the
baseline's, per event), animation frames/s and renders/s of the devices panel (DOM commits seen
by a MutationObserver).
Goal: at most one render per frame, and under 30 % of the main thread busy.
"""
import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "window"))
import harness  # noqa: E402

DEVICES = 100
PER_SECOND = 5

# Runs in the page: counts events with a listener of its own, frames with requestAnimationFrame and
# commits to the devices panel with a MutationObserver.
PROBE = """
const seconds = arguments[0];
const out = { events: 0, frames: 0, commits: 0 };
window.__tallymere.listen('velmori-device', () => { out.events++; }).then((unlisten) => {
  const panel = document.getElementById('main-panel-devices');
  const mo = new MutationObserver(() => { out.commits++; });
  mo.observe(panel, { subtree: true, childList: true, characterData: true, attributes: true });
  let running = true;
  const frame = () => { if (!running) return; out.frames++; requestAnimationFrame(frame); };
  requestAnimationFrame(frame);
  const start = performance.now();
  setTimeout(() => {
    running = false;
    out.wallMs = performance.now() - start;
    mo.disconnect();
    unlisten();
    done(out);
  }, seconds * 1000);
});
"""


class Advertiser(threading.Thread):
    """Every 1/PER_SECOND s, one advertisement of each of the DEVICES counters (new laps, new RSSI)."""

    def __init__(self, bluez, key):
        super().__init__(daemon=True)
        self.bluez, self.key = bluez, key
        self.running = threading.Event()
        self.stopped = threading.Event()
        self.sent = 0
        self.round = 0
        self.lock = threading.Lock()

    def address(self, i):
        return f"AA:BB:CC:DD:{i // 256:02X}:{i % 256:02X}"

    def one_round(self):
        self.round += 1
        blocks = {}
        for i in range(DEVICES):
            laps = self.round + i
            blocks.setdefault(laps, harness.counter_block(self.key, laps))
            self.bluez.control({"op": "advertise", "address": self.address(i), "name": f"VelmoriCounter{i:03d}",
                                "rssi": -40 - (self.round + i) % 50, "mfg": {str(harness.VELMORI_CID): blocks[laps]}})
        self.sent += DEVICES

    def run(self):
        period = 1.0 / PER_SECOND
        next_at = time.monotonic()
        while not self.stopped.is_set():
            if not self.running.is_set():
                self.running.wait(0.1)
                next_at = time.monotonic()
                continue
            with self.lock:
                self.one_round()
            next_at += period
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                next_at = time.monotonic()


def phase(session, advertiser, seconds, web_pid):
    advertiser.sent = 0
    started = time.monotonic()
    cpu0 = harness.main_thread_cpu(web_pid)
    result = session.execute_async(PROBE, seconds)
    wall = time.monotonic() - started
    result["busy"] = (harness.main_thread_cpu(web_pid) - cpu0) / wall
    result["sentPerSecond"] = advertiser.sent / wall
    return result


def report(name, r, baseline=None):
    secs = r["wallMs"] / 1000
    events = r["events"] / secs
    line = (f"{name:<11} adverts {r['sentPerSecond']:6.0f}/s  events {events:6.0f}/s  main thread busy {r['busy']:6.1%}  "
            f"frames {r['frames'] / secs:5.1f}/s  renders {r['commits'] / secs:5.1f}/s")
    if baseline is not None:
        extra = max(0.0, r["busy"] - baseline["busy"])
        line += f"  page time/event {extra * 1e6 / max(1.0, events):6.1f} µs"
        line += "  renders/frame {:.2f}".format(r["commits"] / max(1, r["frames"]))
    print(line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--no-compositing", action="store_true",
                        help="run with WEBKIT_DISABLE_COMPOSITING_MODE=1: every repaint, the collecting "
                             "indicator's pulse included, is then painted on the main thread")
    parser.add_argument("--adv-key-file", help="the build's key as hex (default: the file the build writes for "
                                                  "the window tests beside the application)")
    opts = parser.parse_args()
    key = harness.read_adv_key(opts.adv_key_file, app=opts.app)

    app = harness.App(os.path.abspath(opts.app), bluez=True)
    if opts.no_compositing:
        app.env.env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
    advertiser = Advertiser(app.bluez, key)
    try:
        session = app.start()
        harness.wait_for(lambda: session.execute(
            "return !!document.getElementById('main-panel-devices') && !document.getElementById('app-boot-splash');"),
            what="page mounted")
        web_pid = harness.web_process(session)
        advertiser.start()

        # Idle: nothing advertises.
        time.sleep(1.0)
        idle = phase(session, advertiser, opts.seconds, web_pid)

        # Baseline: the scan runs, the page does not collect.
        assert session.invoke("ble_start_scan") == ("ok", None)
        time.sleep(1.0)
        advertiser.running.set()
        time.sleep(2.0)
        baseline = phase(session, advertiser, opts.seconds, web_pid)
        advertiser.running.clear()
        assert session.invoke("ble_stop_scan") == ("ok", None)
        time.sleep(1.0)

        # Collecting through the page's own button.
        session.execute("[...document.querySelectorAll('button')].find((b) => b.textContent.trim() === "
                        "'Start collection').click(); return true;")
        harness.wait_for(lambda: session.execute(
            "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Stop collection');"),
            what="collection started")
        advertiser.running.set()
        time.sleep(2.0)
        collecting = phase(session, advertiser, opts.seconds, web_pid)
        advertiser.running.clear()

        rows = session.execute("return document.querySelectorAll('#main-panel-devices li, #main-panel-devices tbody tr').length;")
        report("idle", idle)
        report("baseline", baseline)
        report("collecting", collecting, baseline)
        print(f"devices listed: {rows}")
        print("samples stored (each counter's first advertisement brings a tick):",
              harness.query(app.env.data_file("tallymere.db"), "SELECT COUNT(*) FROM velmori_device_samples")[0][0])
    finally:
        advertiser.stopped.set()
        advertiser.running.set()
        if advertiser.is_alive():
            advertiser.join(timeout=10)
        app.close()


if __name__ == "__main__":
    main()
