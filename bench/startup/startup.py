#!/usr/bin/python3
"""Start-up benchmark (not a test): median time from process start to the page mounted, and the
PSS of the whole process tree (the application plus WebKit's processes), over several runs.

    /usr/bin/python3 bench/startup/startup.py --app build/release/velmori-tallymere [--runs 7]

The page is watched through WebKitWebDriver, so the application runs with --automation; the
process start comes from /proc, not from when the driver was asked.
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "window"))
import harness  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def process_start(pid):
    """Wall-clock time at which `pid` started."""
    with open(f"/proc/{pid}/stat") as f:
        start_ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    return time.time() - uptime + start_ticks / CLK_TCK


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def one_run(app):
    display = harness.Display()
    env = harness.AppEnv(display)
    session = None
    try:
        session = harness.Session(app, env.env)
        pid = harness.wait_for(session.app_pid, what="application process")
        started = process_start(pid)
        harness.wait_for(lambda: session.execute(
            "const r = document.getElementById('root'); return !!r && r.childElementCount > 0;"),
            interval=0.005, what="page mounted")
        mounted = time.time()
        time.sleep(1.0)  # let the tree settle before it is measured
        tree = [pid] + harness.descendants(pid)
        return mounted - started, sum(pss_kib(p) for p in tree), len(tree)
    finally:
        if session:
            session.close()
        display.close()
        env.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--runs", type=int, default=7)
    opts = parser.parse_args()
    app = os.path.abspath(opts.app)
    times, pss = [], []
    for i in range(opts.runs):
        t, kib, n = one_run(app)
        times.append(t)
        pss.append(kib)
        print(f"run {i + 1}: mounted after {t * 1000:.0f} ms, PSS {kib / 1024:.1f} MiB over {n} processes")
    print(f"median start-to-mounted: {statistics.median(times) * 1000:.0f} ms "
          f"(min {min(times) * 1000:.0f}, max {max(times) * 1000:.0f})")
    print(f"median process-tree PSS: {statistics.median(pss) / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
