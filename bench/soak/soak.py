#!/usr/bin/python3
"""Soak benchmark (not a test): memory of a long collection run.

The real application, in a window under Xvfb, collects from 100 counters of the mock BlueZ that
advertise twice a second. The page works as a user leaves it: collection started (its listeners of
velmori-device, device-name-updated and device-init-ready, a sample row per counter each minute)
and the BLE scan log window open (its ble-debug-log listener, at most 2,500 lines). After a warm-up
it prints the slope of the application's heap in use (mallinfo2, read by a preloaded probe), of its
RSS, and of the web process's RSS and anonymous memory, each as MiB per hour with the fit's R².

    /usr/bin/python3 bench/soak/soak.py --app build/release/velmori-tallymere [--minutes 60]

The baseline is the same process at the end of its warm-up: a flat run has slopes near zero.

The page's own listeners do the work: the bench only counts events, with listeners that keep
nothing. Listeners that keep what they hear, put into the page through WebDriver, made the web
process grow by about 1 GiB an hour on WebKitGTK 2.50, while the same code in the page's bundle
kept it flat; that is why the page is driven through its controls instead.
"""
import argparse
import datetime
import json
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "window"))
import harness  # noqa: E402

APP_EXE = "velmori-tallymere"
COMPANY_ID = str(harness.VELMORI_CID)  # decimal text, as the mock takes it

# Counts what the page hears, keeping nothing of it.
COUNT = """
const c = window.__soak = { device: 0, name: 0, init: 0, log: 0 };
const t = window.__tallymere;
t.listen('velmori-device', () => { c.device += 1; });
t.listen('device-name-updated', () => { c.name += 1; });
t.listen('device-init-ready', () => { c.init += 1; });
t.listen('ble-debug-log', () => { c.log += 1; });
return true;
"""

# What the page holds: its device rows and the lines of the scan log (the log draws only the lines
# in view, inside a box as high as all of them, 16 px a line).
STATE = """
const rows = document.querySelectorAll('#main-panel-devices tbody tr[data-device-id]').length;
const a = document.querySelector('[data-testid=ble-log-area]');
const box = a && a.firstElementChild;
return { ...window.__soak, rows, lines: box ? Math.round(box.offsetHeight / 16) : 0 };
"""

CLICK = """
const b = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0]);
if (!b) return false;
b.click();
return true;
"""

HAS_BUTTON = "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === arguments[0]);"


def counter_blocks(key_hex, day):
    """The encrypted advertisement block for every lap count (ECB: one block per plain block)."""
    date = day.year * 10000 + day.month * 100 + day.day
    plain = bytearray()
    for laps in range(65536):
        plain += bytes([1, 10]) + date.to_bytes(4, "little") + laps.to_bytes(2, "little") + bytes(8)
    out = subprocess.run(["openssl", "enc", "-aes-128-ecb", "-nopad", "-K", key_hex], input=bytes(plain),
                         capture_output=True, check=True).stdout
    return [out[i * 16:(i + 1) * 16].hex() for i in range(65536)]


class Counters:
    """100 counters advertising through the mock: every round, one advertisement each."""

    def __init__(self, bluez, count, blocks):
        self.bluez = bluez
        self.blocks = blocks
        self.rng = random.Random(7)
        self.devices = [{"address": "AA:BB:CC:00:%02X:%02X" % (i // 256, i % 256),
                         "name": "VelmoriCounter-%03d" % i, "laps": self.rng.randrange(5000)}
                        for i in range(count)]
        self.sent = 0

    def round(self):
        lines = []
        for d in self.devices:
            d["laps"] = (d["laps"] + self.rng.randrange(4)) % 65536
            lines.append(json.dumps({"op": "advertise", "address": d["address"], "name": d["name"],
                                     "rssi": -50 - self.rng.randrange(30),
                                     "mfg": {COMPANY_ID: self.blocks[d["laps"]]}}))
        # All requests first, then all answers: one pipe round trip per round, not per counter.
        self.bluez.mock.stdin.write("\n".join(lines) + "\n")
        self.bluez.mock.stdin.flush()
        heard = []
        for d in self.devices:
            reply = json.loads(self.bluez.mock.stdout.readline())
            if not reply.get("ok"):
                raise RuntimeError(f"the mock refused an advertisement: {reply}")
            if reply.get("heard"):
                heard.append(d)
        self.sent += len(heard)
        for i, d in enumerate(self.devices):
            if d in heard and not d.get("named"):
                # What the counter answers when asked its name (at most 12 characters, as the
                # counters store them); the mock knows a device once it has been heard.
                d["named"] = True
                reply = self.bluez.control({"op": "script", "address": d["address"], "script": {},
                                            "counter_name": "Wheel-%03d" % i})
                if not reply.get("ok"):
                    raise RuntimeError(f"the mock refused a counter name: {reply}")


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def web_process(app_pid):
    for p in harness.descendants(app_pid):
        if harness._exe_name(p) == "WebKitWebProcess":
            return p
    return None


def last_heap(probe_file):
    try:
        with open(probe_file) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for line in reversed(lines):
        parts = line.split()
        if len(parts) == 3:
            return int(parts[1])
    return None


def fit(samples):
    """Least-squares slope (per hour) and R² of (seconds, value) pairs."""
    n = len(samples)
    if n < 3:
        return float("nan"), float("nan")
    xs = [s[0] / 3600.0 for s in samples]
    ys = [s[1] for s in samples]
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    syy = sum((y - my) ** 2 for y in ys)
    slope = sxy / sxx if sxx else float("nan")
    r2 = (sxy * sxy) / (sxx * syy) if sxx and syy else 0.0
    return slope, r2


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--app", required=True)
    parser.add_argument("--minutes", type=float, default=60.0, help="length of the run (default 60)")
    parser.add_argument("--warm-up", type=float, default=None,
                        help="minutes left out of the slopes (default: 10, or a third of a shorter run)")
    parser.add_argument("--counters", type=int, default=100)
    parser.add_argument("--per-second", type=float, default=2.0, help="advertisements per counter per second")
    parser.add_argument("--sample-seconds", type=float, default=10.0)
    parser.add_argument("--probe", help="the heap probe library (default: next to the app under bench/soak)")
    parser.add_argument("--adv-key-file", help="the build's key as hex (default: the file the build writes for "
                                                  "the window tests beside the application)")
    opts = parser.parse_args()
    app_path = os.path.abspath(opts.app)
    probe = opts.probe or os.path.join(os.path.dirname(app_path), "bench", "soak", "libtallymere_heap_probe.so")
    if not os.path.exists(probe):
        raise SystemExit(f"no heap probe at {probe}: build the project first")
    total_s = opts.minutes * 60.0
    warm_s = (opts.warm_up if opts.warm_up is not None else min(10.0, opts.minutes / 3.0)) * 60.0
    blocks = counter_blocks(harness.read_adv_key(opts.adv_key_file, app=app_path).hex(), datetime.date.today())

    app = harness.App(app_path, bluez=True)
    probe_file = os.path.join(app.env.root, "heap-probe.log")
    try:
        app.env.env.update({"LD_PRELOAD": probe, "TALLYMERE_HEAP_PROBE_EXE": APP_EXE,
                            "TALLYMERE_HEAP_PROBE_FILE": probe_file})
        session = app.start()
        app_pid = harness.wait_for(session.app_pid, what="application process")
        harness.wait_for(lambda: session.execute(
            "return !!document.getElementById('main-panel-devices') && !document.getElementById('app-boot-splash');"),
            what="page mounted")
        session.execute(COUNT)
        if not session.execute(CLICK, "Start collection"):
            raise RuntimeError("no Start collection button")
        harness.wait_for(lambda: session.execute(HAS_BUTTON, "Stop collection"), timeout=15, what="collection started")
        if not session.execute(CLICK, "BLE scan log (debug)"):
            raise RuntimeError("no button that opens the scan log")
        counters = Counters(app.bluez, opts.counters, blocks)
        web_pid = None
        period = 1.0 / opts.per_second
        t0 = time.monotonic()
        next_round = t0
        next_sample = t0
        late = 0
        samples = []  # (seconds, app heap bytes, app RSS KiB, web RSS KiB, web anonymous KiB)
        print(f"{opts.counters} counters, {opts.per_second:g} advertisements a second each, "
              f"{opts.minutes:g} min with {warm_s / 60:g} min warm-up; application pid {app_pid}", flush=True)
        print("   min  app heap  app RSS  web RSS  web anon   events heard  page rows, log lines", flush=True)
        while True:
            now = time.monotonic()
            if now - t0 >= total_s:
                break
            if now >= next_round:
                counters.round()
                next_round += period
                if time.monotonic() > next_round:
                    late += 1
                    next_round = time.monotonic() + period
            if now >= next_sample:
                next_sample += opts.sample_seconds
                if not (web_pid and os.path.exists(f"/proc/{web_pid}")):
                    web_pid = web_process(app_pid)
                row = (now - t0, last_heap(probe_file), status_kib(app_pid, "VmRSS"),
                       status_kib(web_pid, "VmRSS") if web_pid else None,
                       status_kib(web_pid, "RssAnon") if web_pid else None)
                samples.append(row)
                st = session.execute(STATE)
                heard = st["device"] + st["name"] + st["init"] + st["log"]
                print(f"{row[0] / 60:6.1f}  {mib(row[1], 1 << 20):>8}  {mib(row[2], 1024):>7}  {mib(row[3], 1024):>7}  "
                      f"{mib(row[4], 1024):>8}  {heard:>13}  {st['rows']}, {st['lines']}", flush=True)
            time.sleep(max(0.0, min(next_round, next_sample) - time.monotonic()))

        st = session.execute(STATE)
        elapsed = time.monotonic() - t0
        print(f"\n{counters.sent} advertisements heard in {elapsed / 60:.1f} min ({counters.sent / elapsed:.0f}/s, "
              f"{late} rounds late); the page heard {st['device']} velmori-device, {st['name']} device-name-updated, "
              f"{st['init']} device-init-ready, {st['log']} ble-debug-log and shows {st['rows']} rows and "
              f"{st['lines']} log lines")
        after = [s for s in samples if s[0] >= warm_s]
        print(f"slopes after the warm-up ({len(after)} samples over {(elapsed - warm_s) / 60:.1f} min), MiB per hour:")
        for label, index, unit in (("application heap in use", 1, 1 << 20), ("application RSS", 2, 1024),
                                   ("web process RSS", 3, 1024), ("web process anonymous", 4, 1024)):
            points = [(s[0], s[index] / unit) for s in after if s[index] is not None]
            slope, r2 = fit(points)
            span = f"{points[0][1]:.1f} -> {points[-1][1]:.1f} MiB" if points else "no samples"
            print(f"  {label:24} {slope:+9.2f}  (R² {r2:.2f}; {span})")
    finally:
        app.close()


def mib(value, unit):
    return "-" if value is None else f"{value / unit:.1f}"


if __name__ == "__main__":
    main()
