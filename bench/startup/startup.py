#!/usr/bin/python3
"""Start-up benchmark (not a test): the time from process start to the page mounted, and the PSS
of the whole process tree (the program plus WebKit's processes), of the application against a
baseline in the same run: the smallest GTK 3 + WebKitGTK window serving a one-line page from a
custom scheme (bench/startup/baseline_window.cpp). A second baseline is the same window serving the
application's own page (dist/index.html), which tells what the shell adds from what the page
costs. The three run in turn, each on a display and in directories of its own; the medians and the
ratios are printed. Goals: the application within 1.15x of the baseline's time and 1.1x of its
PSS.

    /usr/bin/python3 bench/startup/startup.py --app build/release/velmori-tallymere [--runs 7]

Both are watched through WebKitWebDriver (started with --automation), polling the same condition:
an element inside #root. The process start comes from /proc, not from when the driver was asked.
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "window"))
import harness  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
GOAL_TIME = 1.15
GOAL_PSS = 1.10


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


def one_run(program, args):
    display = harness.Display()
    env = harness.AppEnv(display)
    session = None
    try:
        session = harness.Session(program, env.env, args=args)
        pid = harness.wait_for(session.app_pid, what="program process")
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
    parser.add_argument("--baseline", help="default: bench/startup/startup_baseline beside the application")
    parser.add_argument("--page", help="the application's page, default: dist/index.html of the source tree")
    parser.add_argument("--runs", type=int, default=7)
    opts = parser.parse_args()
    app = os.path.abspath(opts.app)
    baseline = os.path.abspath(opts.baseline or os.path.join(os.path.dirname(app), "bench", "startup",
                                                             "startup_baseline"))
    page = os.path.abspath(opts.page or os.path.join(os.path.dirname(__file__), "..", "..", "dist", "index.html"))
    programs = (("baseline", baseline, ["--automation"]),
                ("baseline with the page", baseline, ["--automation", "--page", page]),
                ("application", app, ["--automation"]))
    results = {name: ([], []) for name, _, _ in programs}
    for i in range(opts.runs):
        # In turn, so that a change of the machine's load meets all alike.
        for name, program, args in programs:
            t, kib, n = one_run(program, args)
            results[name][0].append(t)
            results[name][1].append(kib)
            print(f"run {i + 1} {name}: mounted after {t * 1000:.0f} ms, PSS {kib / 1024:.1f} MiB over {n} processes")
    med = {name: (statistics.median(ts), statistics.median(ps)) for name, (ts, ps) in results.items()}
    for name, (ts, ps) in results.items():
        print(f"{name}: median start-to-mounted {med[name][0] * 1000:.0f} ms "
              f"(min {min(ts) * 1000:.0f}, max {max(ts) * 1000:.0f}), median process-tree PSS {med[name][1] / 1024:.1f} MiB")
    for against in ("baseline", "baseline with the page"):
        time_ratio = med["application"][0] / med[against][0]
        pss_ratio = med["application"][1] / med[against][1]
        goal = against == "baseline"
        print(f"time ratio application / {against}: {time_ratio:.2f}" + (f" (goal at most {GOAL_TIME})" if goal else ""))
        print(f"PSS ratio application / {against}: {pss_ratio:.2f}" + (f" (goal at most {GOAL_PSS})" if goal else ""))


if __name__ == "__main__":
    main()
