#!/usr/bin/env python3
"""Hand saves of Tovrin's settings while its store writes them, on a loaded machine.

Runs `tovrin_settings_race race` (one store process writing the settings file as fast as it can,
and a person's saves in every way a saver writes, in turn, each way a process of its own: by
rename, truncate-and-write, in place through one descriptor with a hold, write-then-truncate,
two saves microseconds apart, and a script's two edits through one descriptor in a row, the first
held) with busy processes beside it to raise the load, and prints how many
of the person's saves the store undid for each way, with the load average seen during the run.
Give several builds to compare them on the same load, and several holds:

    tovrin/bench/settings_race_bench.py --run before=/tmp/old/tovrin_settings_race \\
        --run after=build/release/tovrin_settings_race --rounds 1350 --hold-us 20000 --hold-us 200000
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time


def busy_processes(count):
    """`count` processes that only spin, each leading a group of its own."""
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"], start_new_session=True) for _ in range(count)]


def end(processes):
    for process in processes:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()


class LoadWatch:
    """The lowest and highest one-minute load average while it runs."""

    def __init__(self):
        self.low = self.high = os.getloadavg()[0]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _watch(self):
        while not self._stop.wait(1.0):
            now = os.getloadavg()[0]
            self.low = min(self.low, now)
            self.high = max(self.high, now)

    def stop(self):
        self._stop.set()
        self._thread.join()


WAYS = ["rename", "truncate-and-write", "one-descriptor", "write-then-truncate", "two-saves", "script"]


def figures(said):
    """The undone count of each way from the race's line, as "U of N"."""
    found = dict(re.findall(r"([a-z-]+) (\d+ of \d+)", said.split("(", 1)[-1]))
    return [found.get(way, "?") for way in WAYS]


def run_once(binary, rounds, pause_us, hold_us, trace):
    with tempfile.TemporaryDirectory(prefix="tovrin-settings-race-") as home:
        settings = os.path.join(home, "tovrin", "defaults.json")
        environment = dict(os.environ)
        if trace:
            environment["TOVRIN_SETTINGS_RACE_TRACE"] = "1"
        watch = LoadWatch()
        started = time.monotonic()
        done = subprocess.run([binary, "race", settings, str(rounds), str(pause_us), str(hold_us)],
                              capture_output=True, text=True, env=environment)
        elapsed = time.monotonic() - started
        watch.stop()
    if done.returncode != 0:
        sys.exit(f"{binary} failed ({done.returncode}): {done.stdout}{done.stderr}")
    return done.stdout.strip(), done.stderr.strip(), elapsed, watch


def told(store):
    """What the race said of each round that went wrong and each notice of the store, and the
    store's last line (its own count)."""
    lines = store.splitlines()
    kept = [line for line in lines if line.startswith("undone:") or line.startswith("store: ")]
    if lines and (not kept or kept[-1] != lines[-1]):
        kept.append(lines[-1])
    return kept


def keep_trace(folder, name, hold, store):
    """The whole standard error of a traced run, in `folder`; its path."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, f"{re.sub(r'[^A-Za-z0-9_.-]', '_', name)}-hold{hold}-{os.getpid()}-"
                                f"{time.strftime('%Y%m%dT%H%M%S')}.log")
    with open(path, "w") as out:
        out.write(store)
    return path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--run", action="append", required=True, metavar="NAME=BINARY",
                        help="a tovrin_settings_race build to run, under a name of its own")
    parser.add_argument("--rounds", type=int, default=1350, help="hand saves per run (all ways in turn)")
    parser.add_argument("--busy", type=int, default=0, help="busy processes beside the run")
    parser.add_argument("--hold-us", type=int, action="append", metavar="US",
                        help="the longest hold of a saver between its read and its write, one run each "
                             "(default: 20000, then 200000)")
    parser.add_argument("--pause-us", type=int, default=0,
                        help="the in-place saver's longest pause after its truncation and halfway (0: none)")
    parser.add_argument("--trace", metavar="FOLDER",
                        help="run the race traced (what each save wrote and found, and for a round whose save "
                             "was undone the store's last writes) and keep each run's standard error in FOLDER")
    parser.add_argument("--warm-up", type=float, default=60.0,
                        help="seconds the busy processes run before the first run, for the load average to rise")
    args = parser.parse_args()
    holds = args.hold_us or [20000, 200000]

    runs = []
    for item in args.run:
        name, _, binary = item.partition("=")
        if not binary or not os.access(binary, os.X_OK):
            sys.exit(f"not a program: {item}")
        runs.append((name, binary))

    busy = busy_processes(args.busy)
    try:
        if busy:
            time.sleep(args.warm_up)
        print(f"{args.rounds} hand saves per run, {args.busy} busy processes, "
              f"truncate-and-write pause up to {args.pause_us} us; undone saves of each way")
        print("| build | hold | " + " | ".join(WAYS) + " | load average | time |")
        print("|---|---|" + "---|" * len(WAYS) + "---|---|")
        for hold in holds:
            for name, binary in runs:
                said, store, elapsed, watch = run_once(binary, args.rounds, args.pause_us, hold, bool(args.trace))
                cells = " | ".join(figures(said))
                print(f"| {name} | 0–{hold / 1000:g} ms | {cells} | {watch.low:.1f}–{watch.high:.1f} | {elapsed:.0f} s |",
                      flush=True)
                print(f"  ({name}, hold {hold} us: {said})", file=sys.stderr)
                # Each round that went wrong and each notice, then the store's own count (its last line).
                for line in told(store):
                    print(f"    {line}", file=sys.stderr)
                if args.trace:
                    print(f"    trace: {keep_trace(args.trace, name, hold, store)}", file=sys.stderr)
    finally:
        end(busy)


if __name__ == "__main__":
    main()
