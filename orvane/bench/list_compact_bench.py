#!/usr/bin/env python3
"""Whole-process timing of `orvane list --compact`, the command the tray application runs every
5 seconds.

Needs /usr/bin/time (Debian package "time"). Builds a private home folder with live `claude` processes (copies of /bin/sleep in their working
folders) and one transcript each, then runs the given orvane binary repeatedly with the legacy
backend chosen, so no `claude` tool runs. Prints the median and 90th-percentile wall time and the
peak resident memory of the runs.

With --megabytes each transcript is instead filled to about that size with long answers and an
AI title every few hundred lines (one transcript is written and copied). --full runs `list`
instead of `list --compact`; --cold removes the title store file before every run; --evict drops
the transcripts from the page cache before every run (posix_fadvise DONTNEED on each file after an
fsync, so only these files leave the cache, not the whole machine's). --syscalls
also counts the system calls of one more run with `strace -f -c` (Debian package "strace"): run
it with --agents 0 as well, and (calls with N agents - calls with 0) / N is the cost per session.

usage: orvane/bench/list_compact_bench.py build/release/orvane [--agents 10] [--lines 400] [--runs 40]
                                        [--megabytes 40] [--full] [--cold] [--evict] [--syscalls]
"""

import argparse
import os
import subprocess
import statistics
import time

from claude_home import ClaudeHome, big_transcript, timed_list, timed_list_with_processor_time, transcript_lines


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("orvane")
    parser.add_argument("--agents", type=int, default=10)
    parser.add_argument("--lines", type=int, default=400)
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--megabytes", type=float, default=0)
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--cold", action="store_true")
    parser.add_argument("--evict", action="store_true")
    parser.add_argument("--syscalls", action="store_true")
    args = parser.parse_args()

    with ClaudeHome("orvane-list-bench-") as home:
        now = time.time()
        body = big_transcript(args.megabytes, int(now) - 600) if args.megabytes else None
        first = None
        for n in range(args.agents):
            if args.megabytes:
                # One transcript is written and copied.
                transcript = home.add_session(f"project-{n}", body=None if first else body, copy_of=first)
                first = first or transcript
            else:
                home.add_session(f"project-{n}", body=transcript_lines(args.lines, int(now) - 600))
        del body

        command = [os.path.abspath(args.orvane), "list"] + ([] if args.full else ["--compact"])

        def forget_store():
            if args.cold:
                home.forget_titles()
            if args.evict:
                home.evict_transcripts()

        walls, cpus, peaks = [], [], []
        for run in range(args.runs + 3):
            forget_store()
            wall, _, cpu = timed_list_with_processor_time(command, home.env, args.agents)
            if run >= 3:
                walls.append(wall)
                cpus.append(cpu)
        for _ in range(min(args.runs, 10)):
            forget_store()
            peaks.append(timed_list(command, home.env, args.agents, peak=True)[1])

        walls.sort()
        size = f"{args.megabytes:g} MB transcripts" if args.megabytes else f"transcript lines {args.lines}"
        print(f"agents {args.agents}, {size}, {' '.join(command[1:])}, {'cold' if args.cold else 'warm'}"
              f"{', evicted' if args.evict else ''}, "
              f"runs {args.runs}, load {os.getloadavg()[0]:.1f}")
        print(f"wall min {walls[0] * 1000:.1f} ms")
        print(f"wall median {statistics.median(walls) * 1000:.1f} ms, "
              f"p90 {walls[int(len(walls) * 0.9) - 1] * 1000:.1f} ms")
        print(f"processor time median {statistics.median(cpus) * 1000:.1f} ms")
        print(f"peak memory median {statistics.median(peaks):.1f} MB, max {max(peaks):.1f} MB")
        if args.syscalls:
            forget_store()
            summary = os.path.join(home.path, "strace.txt")
            subprocess.run(["strace", "-f", "-c", "-o", summary, *command], env=home.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
            with open(summary) as f:
                total = [line for line in f if line.rstrip().endswith(" total")][-1].split()
            # "% time, seconds, usecs/call, calls, [errors,] total"
            print(f"system calls {total[3]}, of them failed {total[4] if len(total) > 5 else 0}")


if __name__ == "__main__":
    main()
