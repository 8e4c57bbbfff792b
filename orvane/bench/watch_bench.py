#!/usr/bin/env python3
"""CPU share of `orvane watch -i 1` over live sessions with long transcripts that keep growing.

Builds a private home with live `claude` processes (copies of /bin/sleep) and one transcript of
about --megabytes MB each (prompts, long answers, an AI title every 400 lines), starts the
watcher with the legacy backend (no `claude` tool runs), and appends one line to every
transcript every --every seconds. After --warmup seconds (the first pass reads every transcript
whole) the watcher's own CPU time (user + system, from /proc) is taken over --seconds.

usage: orvane/bench/watch_bench.py build/release/orvane [--agents 20] [--megabytes 40] [--seconds 60]
"""

import argparse
import json
import os
import subprocess
import time

from claude_home import ClaudeHome, big_transcript, timestamp


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("orvane")
    parser.add_argument("--agents", type=int, default=20)
    parser.add_argument("--megabytes", type=float, default=40)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--warmup", type=float, default=15)
    parser.add_argument("--every", type=float, default=2)
    args = parser.parse_args()

    with ClaudeHome("orvane-watch-bench-") as home:
        now = time.time()
        big = big_transcript(args.megabytes, int(now) - 600)
        transcripts = []
        for n in range(args.agents):
            # One transcript is written and copied.
            first = transcripts[0] if transcripts else None
            transcripts.append(home.add_session(f"project-{n}", body=None if first else big, copy_of=first,
                                                seconds=3600))
        del big

        watcher = subprocess.Popen([os.path.abspath(args.orvane), "watch", "-i", "1"], env=home.env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            measure(watcher, transcripts, args)
        finally:
            if watcher.poll() is None:
                watcher.kill()
                watcher.wait()


def measure(watcher, transcripts, args):
    start = time.monotonic()
    measured_from = start + args.warmup
    measured_until = measured_from + args.seconds
    cpu_start = None
    line_number = 0
    next_append = start
    loads = []
    while True:
        t = time.monotonic()
        if cpu_start is None and t >= measured_from:
            cpu_start, wall_start = cpu_seconds(watcher.pid), t
        if t >= measured_until:
            break
        if t >= next_append:
            stamp = timestamp(time.time())
            for path in transcripts:
                record = {"type": "assistant", "uuid": f"x{line_number}", "timestamp": stamp,
                          "message": {"model": "claude-x", "id": f"x{line_number}", "role": "assistant",
                                      "stop_reason": "end_turn",
                                      "content": [{"type": "text", "text": "Another step done. " * 40}]}}
                with open(path, "a") as f:
                    f.write(json.dumps(record) + "\n")
            line_number += 1
            next_append += args.every
            if cpu_start is not None:
                loads.append(os.getloadavg()[0])
        if watcher.poll() is not None:
            raise SystemExit(f"watch ended early ({watcher.returncode})")
        time.sleep(0.05)
    cpu = cpu_seconds(watcher.pid) - cpu_start
    wall = time.monotonic() - wall_start
    print(f"agents {args.agents}, {args.megabytes:g} MB transcripts, a line appended to each every "
          f"{args.every:g} s, watch -i 1, {wall:.0f} s measured after {args.warmup:g} s")
    print(f"watch CPU {cpu:.2f} s = {100 * cpu / wall:.2f} % of a core; "
          f"load {min(loads):.1f}-{max(loads):.1f}")


if __name__ == "__main__":
    main()
