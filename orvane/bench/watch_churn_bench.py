#!/usr/bin/env python3
"""Memory of `orvane watch -i 1` while sessions come and go: --rate new Claude Code sessions a
second (a live `claude`, a copy of /bin/sleep in a working folder of its own, and a short
transcript), each ending after --life seconds, for --seconds. What the watcher keeps must follow
the live sessions (about rate x life of them), not the sessions seen: its resident memory is
sampled every --sample seconds, and the growth per session seen is given between the first sample
after --warmup and the last.

usage: orvane/bench/watch_churn_bench.py build/release/orvane [--rate 10] [--life 3] [--seconds 150]
"""

import argparse
import os
import shutil
import subprocess
import time

from claude_home import ClaudeHome, transcript_lines


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise SystemExit("watch has gone")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("orvane")
    parser.add_argument("--rate", type=float, default=10)
    parser.add_argument("--life", type=float, default=3)
    parser.add_argument("--seconds", type=float, default=150)
    parser.add_argument("--warmup", type=float, default=20)
    parser.add_argument("--sample", type=float, default=10)
    parser.add_argument("--remove-ended", action="store_true",
                        help="remove an ended session's transcript and folders, so the files on disk stay few")
    args = parser.parse_args()

    with ClaudeHome("orvane-watch-churn-") as home:
        watcher = subprocess.Popen([os.path.abspath(args.orvane), "watch", "-i", "1"], env=home.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            churn(home, watcher, args)
        finally:
            if watcher.poll() is None:
                watcher.kill()
                watcher.wait()


def reap(home, files, remove):
    live = []
    for s in home.sleepers:
        if s.poll() is None:
            live.append(s)
        elif remove:
            for folder in files.pop(s.pid, ()):
                shutil.rmtree(folder, ignore_errors=True)
    home.sleepers = live


def churn(home, watcher, args):
    start = time.monotonic()
    next_session = start
    next_sample = start
    started = 0
    samples = []  # (seconds, sessions started, live, RSS kB)
    files = {}  # sleeper's pid -> its working folder and transcript folder
    loads = []
    while True:
        t = time.monotonic()
        if t - start >= args.seconds:
            break
        if t >= next_session:
            transcript = home.add_session(f"project-{started}", body=transcript_lines(20, int(time.time())),
                                          seconds=args.life)
            files[home.sleepers[-1].pid] = (os.path.join(home.path, f"project-{started}"), os.path.dirname(transcript))
            started += 1
            next_session += 1 / args.rate
        if t >= next_sample:
            # Ended sleepers are reaped, so no zombie stays in the process table.
            reap(home, files, args.remove_ended)
            samples.append((t - start, started, len(home.sleepers), rss_kb(watcher.pid)))
            loads.append(os.getloadavg()[0])
            next_sample += args.sample
        if watcher.poll() is not None:
            raise SystemExit(f"watch ended early ({watcher.returncode})")
        time.sleep(max(0.0, min(next_session, next_sample) - time.monotonic()))
    reap(home, files, args.remove_ended)
    samples.append((time.monotonic() - start, started, len(home.sleepers), rss_kb(watcher.pid)))

    print(f"rate {args.rate:g}/s, life {args.life:g} s, {args.seconds:g} s, "
          f"ended sessions' files {'removed' if args.remove_ended else 'kept'}, load {min(loads):.1f}-{max(loads):.1f}")
    print(f"{'time s':>7} {'seen':>6} {'live':>5} {'RSS kB':>8}")
    for seconds, seen, live, rss in samples:
        print(f"{seconds:7.0f} {seen:6d} {live:5d} {rss:8d}")
    first = next(s for s in samples if s[0] >= args.warmup)
    last = samples[-1]
    seen = last[1] - first[1]
    print(f"growth after {first[0]:.0f} s: {last[3] - first[3]} kB over {seen} sessions = "
          f"{1024 * (last[3] - first[3]) / max(seen, 1):.0f} bytes per session seen")


if __name__ == "__main__":
    main()
