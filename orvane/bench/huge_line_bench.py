#!/usr/bin/env python3
"""Whole-process time and peak memory of `orvane list --compact` over one live session whose
transcript holds a runaway record: a 200 MB line among ordinary ones, or a 2 GB file without a
single newline (sparse: it costs no disk). Such a line is skipped without being held, so neither
figure may grow with it.

Needs /usr/bin/time (Debian package "time"). The session is a live `claude` process (a copy of
/bin/sleep in its working folder) and the legacy backend is chosen, so no `claude` tool runs.

usage: orvane/bench/huge_line_bench.py build/release/orvane [--runs 3]
"""

import argparse
import json
import os
import statistics
import time

from claude_home import ClaudeHome, assistant_record, timed_list, timestamp, user_record


def record(kind, index, stamp, text):
    make = user_record if kind == "user" else assistant_record
    return json.dumps(make(index, timestamp(stamp), text))


def write_long_line(path, stamp, megabytes):
    """400 ordinary lines, one user record of `megabytes` MB, then a last ordinary answer."""
    with open(path, "w") as f:
        for i in range(400):
            f.write(record("user" if i % 2 == 0 else "assistant", i, stamp - 400 + i, "step " * 8) + "\n")
        head = record("user", 400, stamp, "@@").split("@@")
        f.write(head[0])
        chunk = "p" * (1 << 20)
        for _ in range(megabytes):
            f.write(chunk)
        f.write(head[1] + "\n")
        f.write(record("assistant", 401, stamp, "Done.") + "\n")


def write_sparse(path, gigabytes):
    with open(path, "w") as f:
        f.write('{"type":"user","message":{"role":"user","content":"')
        f.truncate(gigabytes << 30)


def measure(command, env, runs, expected):
    walls, peaks = [], []
    for _ in range(runs):
        wall, peak = timed_list(command, env, expected, peak=True)
        walls.append(wall)
        peaks.append(peak)
    return statistics.median(walls), max(peaks)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("orvane")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    with ClaudeHome("orvane-huge-line-bench-") as home:
        transcript = home.add_session("project")
        orvane = os.path.abspath(args.orvane)
        commands = [[orvane, "list", "--compact"], [orvane, "list"]]
        stamp = int(time.time()) - 600
        # A transcript without a single whole line describes no session (no start time, no
        # message): the session is left out, as with an empty transcript.
        fixtures = [
            ("400 ordinary lines", lambda: write_long_line(transcript, stamp, 0), 1),
            ("a 200 MB line among them", lambda: write_long_line(transcript, stamp, 200), 1),
            ("empty transcript", lambda: open(transcript, "w").close(), 0),
            ("2 GB sparse, no newline", lambda: write_sparse(transcript, 2), 0),
        ]
        print(f"load average {os.getloadavg()[0]:.1f}, runs {args.runs}")
        for name, make, expected in fixtures:
            make()
            for command in commands:
                home.forget_titles()
                wall, peak = measure(command, home.env, args.runs, expected)
                print(f"{name:28} {' '.join(command[1:]):16} wall median {wall * 1000:8.1f} ms   "
                      f"peak memory {peak:6.1f} MB")
        print(f"load average {os.getloadavg()[0]:.1f}")

if __name__ == "__main__":
    main()
