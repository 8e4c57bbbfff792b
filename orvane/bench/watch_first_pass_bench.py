#!/usr/bin/env python3
"""The first pass of `orvane watch` against one `orvane list` over the same home: --agents live
Claude Code sessions with transcripts of --megabytes MB (page cache warm, no title store).

For `list`: wall time, processor time (user + system) and bytes read (rchar of /proc/self/io,
which takes in a reaped child's reads). For `watch -i 3600`: the time from its start to the
`started` event of the last session (printed once its first pass is done), and its processor
time and bytes read (/proc/<pid>/stat and /proc/<pid>/io) at that moment. Each is run --runs
times, alternately.

usage: orvane/bench/watch_first_pass_bench.py build/release/orvane [--agents 20] [--megabytes 40] [--runs 3]
"""

import argparse
import os
import resource
import statistics
import subprocess
import time

from claude_home import ClaudeHome, big_transcript


def rchar(pid="self"):
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_list(orvane, home):
    home.forget_titles()
    read_before = rchar()
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run([orvane, "list"], env=home.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - used.ru_utime) + (after.ru_stime - used.ru_stime)
    return wall, cpu, rchar() - read_before


def run_watch(orvane, home, agents):
    home.forget_titles()
    start = time.perf_counter()
    watcher = subprocess.Popen([orvane, "watch", "-i", "3600"], env=home.env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    try:
        started = 0
        while started < agents:
            line = watcher.stdout.readline()
            if not line:
                raise SystemExit("watch ended before its first pass was printed")
            started += b'"event":"started"' in line
        wall = time.perf_counter() - start
        return wall, cpu_seconds(watcher.pid), rchar(watcher.pid)
    finally:
        watcher.kill()
        watcher.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("orvane")
    parser.add_argument("--agents", type=int, default=20)
    parser.add_argument("--megabytes", type=float, default=40)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    orvane = os.path.abspath(args.orvane)

    with ClaudeHome("orvane-watch-first-pass-") as home:
        big = big_transcript(args.megabytes, int(time.time()) - 600)
        first = None
        for n in range(args.agents):
            path = home.add_session(f"project-{n}", body=None if first else big, copy_of=first, seconds=3600)
            first = first or path
        del big
        results = {"list": [], "watch first pass": []}
        loads = []
        for _ in range(args.runs):
            results["list"].append(run_list(orvane, home))
            results["watch first pass"].append(run_watch(orvane, home, args.agents))
            loads.append(os.getloadavg()[0])
        total = args.agents * args.megabytes
        print(f"{args.agents} sessions x {args.megabytes:g} MB ({total:g} MB), runs {args.runs}, "
              f"load {min(loads):.1f}-{max(loads):.1f}")
        for name, rows in results.items():
            wall = statistics.median(r[0] for r in rows)
            cpu = statistics.median(r[1] for r in rows)
            read = statistics.median(r[2] for r in rows) / 1e9
            print(f"{name:17} wall median {wall:6.2f} s   CPU median {cpu:6.2f} s   read {read:5.2f} GB "
                  f"({read * 1e9 / (total * 1024 * 1024):.2f} x the transcripts)")


if __name__ == "__main__":
    main()
