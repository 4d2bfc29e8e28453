#!/usr/bin/env python3
"""An opening of the panel by its tray icon beside 5, 100 and 400 windows of the desktop, in one run, on an X
server of its own (Xvfb), without a window manager or under openbox; optionally on one core shared with a busy
loop.

bench/opening's vantor-opening runs the app in its tray (the panel without its refreshes) and, round by round
in a shuffled order, makes 5, 100 and 400 windows at the top level, each with 16 windows nested in it as an
application's have, and measures
  - from the icon's click to the swap of the first frame that draws the card (the median of 5 openings);
  - what the X server alone takes to show a bare window that bypasses the manager, as large as the panel's,
    above those windows (the median of 5): the part of an opening no popup avoids;
and this reports the medians over the rounds and the ratios of 100 and 400 windows against 5, round by round
(min and median).

    bench/opening.py [--rounds N] [--manager none|openbox] [--busy-core CPU] [--no-build] [--build-dir DIR]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from bench_support import ROOT, build, fresh_home_env, start_x_server
from ratio_table import print_ratio_table


def start_manager(manager, display, home):
    """The window manager (the program waits until it has taken the screen); none for "none"."""
    if manager == "none":
        return None
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    return subprocess.Popen([manager, "--sm-disable"], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def measure(program, rounds, core, display, home, managed):
    env = fresh_home_env(home)
    env.update({
        "QT_QPA_PLATFORM": "xcb",
        "DISPLAY": display,
        # Drawn on the GUI thread by the software renderer, as Xvfb has no GL of its own.
        "QT_QUICK_BACKEND": "software",
        # The panel alone: no refreshes, probes or programs run beside the openings.
        "VANTOR_UI_PREVIEW_STATE": "paired",
    })
    command = [program, "--rounds", str(rounds)] + (["--managed"] if managed else [])
    if core is not None:
        command = ["taskset", "-c", str(core)] + command
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          errors="replace", timeout=1800)
    if done.returncode != 0:
        raise RuntimeError(f"{program} ended with {done.returncode}: {done.stderr.strip()[-400:]}")
    return [[float(v) for v in line.split()] for line in done.stdout.splitlines() if line.strip()]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=8)
    parser.add_argument("--manager", choices=("none", "openbox"), default="none")
    parser.add_argument("--busy-core", type=int, help="run the app on this CPU, beside a busy loop on it")
    parser.add_argument("--build-dir", help="an existing build folder (default: the release preset's)")
    parser.add_argument("--no-build", action="store_true")
    args = parser.parse_args()

    build_dir = args.build_dir or os.path.join(ROOT, "build", "release")
    if not args.no_build:
        build_dir = build(args.build_dir, ["vantor-opening"])
    program = os.path.join(build_dir, "bench", "opening", "vantor-opening")

    home = tempfile.mkdtemp(prefix="vantor-opening-")
    x_server, display = start_x_server()
    manager = None
    busy = None
    try:
        manager = start_manager(args.manager, display, home)
        if args.busy_core is not None:
            busy = subprocess.Popen(["taskset", "-c", str(args.busy_core), "sh", "-c", "while :; do :; done"])
        runs = measure(program, args.rounds, args.busy_core, display, home, manager is not None)
    finally:
        for process in (busy, manager, x_server):
            if process:
                process.kill()
                process.wait()
        shutil.rmtree(home, ignore_errors=True)

    for index, (few, some, many, bare_few, bare_some, bare_many) in enumerate(runs):
        print(f"round {index + 1}: opening with 5 windows {few:7.1f} ms, 100 {some:7.1f} ms, 400 {many:7.1f} ms;"
              f" bare window {bare_few:5.2f}, {bare_some:5.2f}, {bare_many:5.2f} ms")
    print(f"\nload average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}"
          f" on {os.cpu_count()} CPUs; window manager: {args.manager}"
          + ("" if args.busy_core is None else f"; app on CPU {args.busy_core} beside a busy loop"))
    print_ratio_table(36, "many", "5 windows", [
        ("100 windows: click to card (ms)", [r[1] for r in runs], [r[0] for r in runs]),
        ("400 windows: click to card (ms)", [r[2] for r in runs], [r[0] for r in runs]),
        ("100 windows: bare window shown (ms)", [r[4] for r in runs], [r[3] for r in runs]),
        ("400 windows: bare window shown (ms)", [r[5] for r in runs], [r[3] for r in runs])])
    return 0


if __name__ == "__main__":
    sys.exit(main())
