#!/usr/bin/env python3
"""Whole-process timing of `orvane list --compact`, the command the tray application runs every
5 seconds.

Needs /usr/bin/time (Debian package "time"). Builds a private home folder with live `claude` processes (copies of /bin/sleep in their working
folders) and one transcript each, then runs the given orvane binary repeatedly with the legacy
backend chosen, so no `claude` tool runs. Prints the median and 90th-percentile wall time and the
peak resident memory of the runs.

With --megabytes each transcript is instead filled to about that size with long answers and an
AI title every few hundred lines (one transcript is written and copied). --full runs `list`
instead of `list --compact`; --cold removes the title store file before every run. --syscalls
also counts the system calls of one more run with `strace -f -c` (Debian package "strace"): run
it with --agents 0 as well, and (calls with N agents - calls with 0) / N is the cost per session.

usage: core/bench/list_compact_bench.py build/release/orvane [--agents 10] [--lines 400] [--runs 40]
                                        [--megabytes 40] [--full] [--cold] [--syscalls]
"""

import argparse
import json
import os
import resource
import shutil
import statistics
import subprocess
import tempfile
import time
import uuid


def encode(path):
    return "".join(c if c.isascii() and c.isalnum() else "-" for c in path)


def transcript_lines(count, stamp):
    lines = []
    for i in range(count):
        when = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(stamp - count + i)) + ".000Z"
        if i % 2 == 0:
            record = {"type": "user", "uuid": f"u{i}", "timestamp": when,
                      "message": {"role": "user", "content": f"step {i}: please carry on with the change"}}
        else:
            record = {"type": "assistant", "uuid": f"a{i}", "timestamp": when,
                      "message": {"model": "claude-x", "id": f"m{i}", "role": "assistant", "stop_reason": "end_turn",
                                  "content": [{"type": "text", "text": "Done with this step. " * 8}]}}
        lines.append(json.dumps(record))
    return "\n".join(lines) + "\n"


def big_transcript(megabytes, stamp):
    """About `megabytes` MB of prompts, long answers and now and then an AI title."""
    target = int(megabytes * 1024 * 1024)
    when = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(stamp)) + ".000Z"
    answer = "Reading the file and changing what the test needs. " * 160
    parts, size, i = [], 0, 0
    while size < target:
        if i % 400 == 399:
            record = {"type": "ai-title", "aiTitle": f"Title {i}", "sessionId": "s"}
        elif i % 2 == 0:
            record = {"type": "user", "uuid": f"u{i}", "timestamp": when,
                      "message": {"role": "user", "content": f"step {i}: please carry on with the change"}}
        else:
            record = {"type": "assistant", "uuid": f"a{i}", "timestamp": when,
                      "message": {"model": "claude-x", "id": f"m{i}", "role": "assistant", "stop_reason": "end_turn",
                                  "content": [{"type": "text", "text": answer}]}}
        line = json.dumps(record) + "\n"
        parts.append(line)
        size += len(line)
        i += 1
    return "".join(parts)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("orvane")
    parser.add_argument("--agents", type=int, default=10)
    parser.add_argument("--lines", type=int, default=400)
    parser.add_argument("--runs", type=int, default=40)
    parser.add_argument("--megabytes", type=float, default=0)
    parser.add_argument("--full", action="store_true")
    parser.add_argument("--cold", action="store_true")
    parser.add_argument("--syscalls", action="store_true")
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="orvane-list-bench-")
    sleepers = []
    try:
        program = os.path.join(home, "bin", "claude")
        os.makedirs(os.path.dirname(program))
        shutil.copy("/bin/sleep", program)
        now = time.time()
        big = big_transcript(args.megabytes, int(now) - 600) if args.megabytes else None
        first_big = None
        for n in range(args.agents):
            cwd = os.path.join(home, f"project-{n}")
            os.makedirs(cwd)
            folder = os.path.join(home, ".claude", "projects", encode(cwd))
            os.makedirs(folder)
            transcript = os.path.join(folder, f"{uuid.uuid4()}.jsonl")
            if big is not None and first_big is not None:
                shutil.copyfile(first_big, transcript)
            else:
                with open(transcript, "w") as f:
                    f.write(big if big is not None else transcript_lines(args.lines, int(now) - 600))
                first_big = transcript
            sleepers.append(subprocess.Popen([program, "600"], cwd=cwd, executable=program))

        env = {"HOME": home, "PATH": "/usr/bin:/bin", "ORVANE_DETECTOR_BACKEND": "legacy"}
        command = [os.path.abspath(args.orvane), "list"] + ([] if args.full else ["--compact"])
        store = os.path.join(home, ".cache", "orvane", "titles.json")

        def forget_store():
            if args.cold and os.path.exists(store):
                os.remove(store)

        walls, cpus, peaks = [], [], []
        for run in range(args.runs + 3):
            forget_store()
            # The processor time of the program alone (user and system): steadier than the wall
            # time on a busy machine.
            used = resource.getrusage(resource.RUSAGE_CHILDREN)
            start = time.perf_counter()
            child = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            out, err = child.communicate()
            wall = time.perf_counter() - start
            after = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = (after.ru_utime - used.ru_utime) + (after.ru_stime - used.ru_stime)
            if child.returncode != 0:
                raise SystemExit(f"orvane failed ({child.returncode}): {err.decode()}")
            sessions = json.loads(out)["sessions"]
            if len(sessions) != args.agents:
                raise SystemExit(f"expected {args.agents} sessions, got {len(sessions)}")
            if run >= 3:
                walls.append(wall)
                cpus.append(cpu)
        # Peak memory as GNU time reports it for the program alone (a child forked from this
        # script would count the script's own memory until its exec).
        for _ in range(min(args.runs, 10)):
            forget_store()
            timed = subprocess.run(["/usr/bin/time", "-f", "%M", *command], env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE, check=True)
            peaks.append(int(timed.stderr.decode().strip().splitlines()[-1]) / 1024)

        walls.sort()
        size = f"{args.megabytes:g} MB transcripts" if args.megabytes else f"transcript lines {args.lines}"
        print(f"agents {args.agents}, {size}, {' '.join(command[1:])}, {'cold' if args.cold else 'warm'}, "
              f"runs {args.runs}, load {os.getloadavg()[0]:.1f}")
        print(f"wall min {walls[0] * 1000:.1f} ms")
        print(f"wall median {statistics.median(walls) * 1000:.1f} ms, "
              f"p90 {walls[int(len(walls) * 0.9) - 1] * 1000:.1f} ms")
        print(f"processor time median {statistics.median(cpus) * 1000:.1f} ms")
        print(f"peak memory median {statistics.median(peaks):.1f} MB, max {max(peaks):.1f} MB")
        if args.syscalls:
            forget_store()
            summary = os.path.join(home, "strace.txt")
            subprocess.run(["strace", "-f", "-c", "-o", summary, *command], env=env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
            with open(summary) as f:
                total = [line for line in f if line.rstrip().endswith(" total")][-1].split()
            # "% time, seconds, usecs/call, calls, [errors,] total"
            print(f"system calls {total[3]}, of them failed {total[4] if len(total) > 5 else 0}")
    finally:
        for s in sleepers:
            s.kill()
            s.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
