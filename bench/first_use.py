#!/usr/bin/env python3
"""The app's first opening and first use of 权限预授权 beside later ones in the same run, from a fresh start
(a fresh home, the app's real probes), on an X server of its own (Xvfb, the panel a popup as by its tray icon)
drawing as on a desktop (with a compositor drawing the screen, or without one), or offscreen; optionally on one
core shared with a busy loop.

Each round starts bench/startup's vantor-first-use once, which opens the panel as soon as the app runs (a
click on its icon as it appears; or --first-opening-after seconds later) and three times more once the app has
settled, and for each opening asks for 权限预授权 at once, as its first frame that shows is up. It measures
  - from the click to the opening's first frame that shows;
  - how much taller the status screen was once what the opening read had come in than in that first frame
    (a line that came after it);
  - from the request for 权限预授权 to the frame that shows its page;
  - keyboard moves at the first opening and at a later one, while each opening's refresh runs: how late each
    reached the panel (median and longest of the opening's moves);
and reports the medians over the rounds and the first/later ratios of each round (min and median).

    bench/first_use.py [--rounds N] [--busy-core CPU] [--compositor | --offscreen] [--first-opening-after S]
                       [--no-build] [--build-dir DIR]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from bench_support import ROOT, build, fresh_home_env, start_x_server
from ratio_table import print_ratio_table

FIELDS = ("first_opening", "later_opening", "first_grown", "later_grown", "first_use", "later_use",
          "first_keys_median", "first_keys_longest", "later_keys_median", "later_keys_longest")


def start_compositor(display):
    """picom drawing the screen of `display`, with its defaults and the X render backend (vantor-first-use
    waits until it owns the screen's compositing manager selection)."""
    return subprocess.Popen(["picom", "--backend", "xrender", "--config", "/dev/null"],
                            env=dict(os.environ, DISPLAY=display), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def measure(program, core, display, compositor, first_opening_after):
    home = tempfile.mkdtemp(prefix="vantor-first-use-")
    env = fresh_home_env(home)
    if display:
        env.update({"QT_QPA_PLATFORM": "xcb", "DISPLAY": display})
    else:
        env["QT_QPA_PLATFORM"] = "offscreen"
    command = [program, f"--first-opening-after={int(first_opening_after * 1000)}"]
    command += ["--compositor"] if compositor else []
    if core is not None:
        command = ["taskset", "-c", str(core)] + command
    try:
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              errors="replace", timeout=300)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    if done.returncode != 0:
        raise RuntimeError(f"{program} ended with {done.returncode}: {done.stderr.strip()[-400:]}")
    values = [float(v) for v in done.stdout.split()]
    return dict(zip(FIELDS, values))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--busy-core", type=int, help="run the app on this CPU, beside a busy loop on it")
    parser.add_argument("--offscreen", action="store_true", help="Qt's offscreen platform, no X server")
    parser.add_argument("--compositor", action="store_true", help="a compositor (picom) drawing the X server's screen")
    parser.add_argument("--first-opening-after", type=float, default=0.0,
                        help="seconds from the app's start to its first opening (default: as it starts)")
    parser.add_argument("--build-dir", help="an existing build folder (default: the release preset's)")
    parser.add_argument("--no-build", action="store_true")
    args = parser.parse_args()

    build_dir = args.build_dir or os.path.join(ROOT, "build", "release")
    if not args.no_build:
        build_dir = build(args.build_dir, ["vantor-first-use"])
    program = os.path.join(build_dir, "bench", "startup", "vantor-first-use")

    x_server, display = (None, None) if args.offscreen else start_x_server()
    compositor = start_compositor(display) if args.compositor and display else None
    busy = None
    if args.busy_core is not None:
        busy = subprocess.Popen(["taskset", "-c", str(args.busy_core), "sh", "-c", "while :; do :; done"])
    runs = []
    try:
        for round_index in range(args.rounds):
            result = measure(program, args.busy_core, display, compositor is not None, args.first_opening_after)
            runs.append(result)
            print(f"round {round_index + 1}: opening to its first frame, first {result['first_opening']:7.1f} ms, "
                  f"later {result['later_opening']:7.1f} ms; grown after it, first {result['first_grown']:3.0f} px, "
                  f"later {result['later_grown']:3.0f} px; 权限预授权 at once, first {result['first_use']:7.1f} ms, "
                  f"later {result['later_use']:7.1f} ms; keyboard moves, first opening "
                  f"{result['first_keys_median']:6.1f} ms (longest {result['first_keys_longest']:6.1f}), later "
                  f"{result['later_keys_median']:6.1f} ms (longest {result['later_keys_longest']:6.1f})", flush=True)
    finally:
        if busy:
            busy.kill()
            busy.wait()
        if compositor:
            compositor.kill()
            compositor.wait()
        if x_server:
            x_server.kill()
            x_server.wait()

    print(f"\nload average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}"
          f" on {os.cpu_count()} CPUs; {'offscreen' if args.offscreen else 'on Xvfb'}"
          + (", picom drawing the screen" if compositor else "")
          + (f"; first opening {args.first_opening_after:g} s after the start" if args.first_opening_after else "")
          + ("" if args.busy_core is None else f"; app on CPU {args.busy_core} beside a busy loop"))
    grown = " ".join(f"{r['first_grown']:.0f}" for r in runs)
    print(f"status screen grown after the opening's first frame: first openings {grown} px, "
          f"later openings at most {max(r['later_grown'] for r in runs):.0f} px")
    print_ratio_table(40, "first", "later", [
        (label, [r[first] for r in runs], [r[later] for r in runs])
        for first, later, label in (("first_opening", "later_opening", "opening to its first frame (ms)"),
                                    ("first_use", "later_use", "权限预授权 at once, to its page (ms)"),
                                    ("first_keys_median", "later_keys_median", "keyboard move delay, median (ms)"),
                                    ("first_keys_longest", "later_keys_longest", "keyboard move delay, longest (ms)"))])
    return 0


if __name__ == "__main__":
    sys.exit(main())
