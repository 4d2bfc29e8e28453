#!/usr/bin/env python3
"""Start-up and idle of the app against the floor (a Qt Quick window with one label and one button, built
the same way), started alternately, offscreen, each with a fresh home.

For each start it measures
  - exec to first frame: from just before exec to the scene graph's first "Frame rendered" log line, both
    on the monotonic clock;
  - RSS after 10 s;
  - CPU time and wake-ups (context switches of all threads) over the 30 s idle that follow;
and reports each as the app/floor ratio of the pairs (min and median), with the medians of each side.

    bench/startup.py [--rounds N] [--no-build] [--build-dir DIR]
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from bench_support import ROOT, build, fresh_home_env
from ratio_table import print_ratio_table

FRAME = re.compile(r"^\s*(\d+\.\d+) .*Frame rendered")
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def context_switches(pid):
    """Context switches by thread id, voluntary and not: each one a wake-up of that thread."""
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                counts[tid] = sum(int(line.split()[1]) for line in f
                                  if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return counts


def wakeups_between(before, after):
    # Threads that ended during the window are not counted; threads that began in it count whole.
    return sum(count - before.get(tid, 0) for tid, count in after.items())


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def measure(program, settle, idle):
    home = tempfile.mkdtemp(prefix="vantor-startup-")
    env = fresh_home_env(home)
    env.update({
        "QT_QPA_PLATFORM": "offscreen",
        "QT_LOGGING_RULES": "qt.scenegraph.time.renderloop=true",
        # "boot" is the monotonic clock that time.monotonic() reads on Linux.
        "QT_MESSAGE_PATTERN": "%{time boot} %{message}",
    })
    frame = threading.Event()
    first_frame = []

    start = time.monotonic()
    process = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True, errors="replace")

    def read_log():
        for line in process.stderr:
            match = FRAME.match(line)
            if match and not frame.is_set():
                first_frame.append(float(match.group(1)))
                frame.set()

    reader = threading.Thread(target=read_log, daemon=True)
    reader.start()
    try:
        if not frame.wait(30):
            raise RuntimeError(f"{program}: no frame within 30 s")
        time.sleep(max(0.0, start + settle - time.monotonic()))
        rss = rss_kib(process.pid)
        ticks, switches = cpu_ticks(process.pid), context_switches(process.pid)
        time.sleep(idle)
        ticks = cpu_ticks(process.pid) - ticks
        switches = wakeups_between(switches, context_switches(process.pid))
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        reader.join(5)
        cache = os.path.join(home, ".cache")
        cached = [os.path.join(d, f) for d, _, files in os.walk(cache) for f in files if "qmlcache" in d]
        shutil.rmtree(home, ignore_errors=True)
    return {
        "frame_ms": (first_frame[0] - start) * 1000.0,
        "rss_mib": rss / 1024.0,
        "cpu_ms": ticks * 1000.0 / TICKS,
        "wakeups": switches,
        "qml_cache_files": len(cached),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--settle", type=float, default=10.0, help="seconds from exec to the RSS reading")
    parser.add_argument("--idle", type=float, default=30.0, help="seconds of idle CPU and wake-ups")
    parser.add_argument("--build-dir", help="an existing build folder (default: the release preset's)")
    parser.add_argument("--no-build", action="store_true")
    args = parser.parse_args()

    build_dir = args.build_dir or os.path.join(ROOT, "build", "release")
    if not args.no_build:
        build_dir = build(args.build_dir, ["VantorMac", "vantor-startup-floor"])
    programs = {
        "app": os.path.join(build_dir, "VantorMac", "VantorMac"),
        "floor": os.path.join(build_dir, "bench", "startup", "vantor-startup-floor"),
    }

    runs = {"app": [], "floor": []}
    for round_index in range(args.rounds):
        # Alternate which side goes first, so that neither always meets the machine in the same state.
        order = ["app", "floor"] if round_index % 2 == 0 else ["floor", "app"]
        for side in order:
            result = measure(programs[side], args.settle, args.idle)
            runs[side].append(result)
            print(f"round {round_index + 1} {side:5}: first frame {result['frame_ms']:7.1f} ms, "
                  f"RSS {result['rss_mib']:6.1f} MiB, idle CPU {result['cpu_ms']:6.0f} ms, "
                  f"wake-ups {result['wakeups']:5d}, QML cache files {result['qml_cache_files']}",
                  flush=True)

    print(f"\nload average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}"
          f" on {os.cpu_count()} CPUs")
    print_ratio_table(28, "app", "floor", [
        (label, [r[key] for r in runs["app"]], [r[key] for r in runs["floor"]])
        for key, label in (("frame_ms", "exec to first frame (ms)"), ("rss_mib", f"RSS at {args.settle:g} s (MiB)"),
                           ("cpu_ms", f"CPU over {args.idle:g} s idle (ms)"),
                           ("wakeups", f"wake-ups over {args.idle:g} s"))])
    return 0


if __name__ == "__main__":
    sys.exit(main())
