#!/usr/bin/env python3
"""Whole-process time and peak memory of `orvane list --compact` over one live session whose
transcript holds a runaway record: a 200 MB line among ordinary ones, or a 2 GB file without a
single newline (sparse: it costs no disk). Such a line is skipped without being held, so neither
figure may grow with it.

Needs /usr/bin/time (Debian package "time"). The session is a live `claude` process (a copy of
/bin/sleep in its working folder) and the legacy backend is chosen, so no `claude` tool runs.

usage: core/bench/huge_line_bench.py build/release/orvane [--runs 3]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time
import uuid


def encode(path):
    return "".join(c if c.isascii() and c.isalnum() else "-" for c in path)


def record(kind, index, stamp, text):
    when = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(stamp)) + ".000Z"
    if kind == "user":
        return json.dumps({"type": "user", "uuid": f"u{index}", "timestamp": when,
                           "message": {"role": "user", "content": text}})
    return json.dumps({"type": "assistant", "uuid": f"a{index}", "timestamp": when,
                       "message": {"model": "claude-x", "id": f"m{index}", "role": "assistant",
                                   "stop_reason": "end_turn", "content": [{"type": "text", "text": text}]}})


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
        start = time.perf_counter()
        timed = subprocess.run(["/usr/bin/time", "-f", "%M", *command], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        walls.append(time.perf_counter() - start)
        if timed.returncode != 0:
            raise SystemExit(f"orvane failed ({timed.returncode}): {timed.stderr.decode()}")
        sessions = json.loads(timed.stdout)["sessions"]
        if len(sessions) != expected:
            raise SystemExit(f"expected {expected} sessions, got {len(sessions)}")
        peaks.append(int(timed.stderr.decode().strip().splitlines()[-1]) / 1024)
    return statistics.median(walls), max(peaks)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("orvane")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="orvane-huge-line-bench-")
    sleeper = None
    try:
        program = os.path.join(home, "bin", "claude")
        os.makedirs(os.path.dirname(program))
        shutil.copy("/bin/sleep", program)
        cwd = os.path.join(home, "project")
        os.makedirs(cwd)
        folder = os.path.join(home, ".claude", "projects", encode(cwd))
        os.makedirs(folder)
        transcript = os.path.join(folder, f"{uuid.uuid4()}.jsonl")
        sleeper = subprocess.Popen([program, "600"], cwd=cwd, executable=program)

        env = {"HOME": home, "PATH": "/usr/bin:/bin", "ORVANE_DETECTOR_BACKEND": "legacy"}
        commands = [[os.path.abspath(args.orvane), "list", "--compact"], [os.path.abspath(args.orvane), "list"]]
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
                store = os.path.join(home, ".cache", "orvane", "titles.json")
                if os.path.exists(store):
                    os.remove(store)
                wall, peak = measure(command, env, args.runs, expected)
                print(f"{name:28} {' '.join(command[1:]):16} wall median {wall * 1000:8.1f} ms   "
                      f"peak memory {peak:6.1f} MB")
        print(f"load average {os.getloadavg()[0]:.1f}")
    finally:
        if sleeper:
            sleeper.kill()
            sleeper.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
