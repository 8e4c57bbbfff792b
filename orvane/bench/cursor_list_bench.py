#!/usr/bin/env python3
"""Whole `orvane list` runs over Cursor's files: the share a cold Cursor pass adds to a run.

Builds a private home with 50 Cursor transcripts of about 2 MB modified just now and a 50 MB
state.vscdb holding 2,000 composers (the shape of cursor_bench.cpp), then times `orvane list`
there and in an empty home. Each run is a new process, so each reads every transcript and waits
for the composer map as a fresh `list` does. Also counts the sessions that came out with their
composer's name (the map arrived within the pass's wait).

    orvane/bench/cursor_list_bench.py build/release/orvane [--runs 15] [--taskset 3] [--compact]
"""

import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import tempfile
import time


def session_id(n):
    return f"{n:08d}-0000-4000-8000-{n:012d}"


def build_home(home):
    user = json.dumps({"role": "user", "message": {"content": [{"type": "text", "text":
        "<timestamp>Sunday</timestamp>\n<user_query>Please look at the failing test in src/parser and fix the "
        "off-by-one error.</user_query>"}]}}, separators=(",", ":"))
    assistant = json.dumps({"role": "assistant", "message": {"content": [
        {"type": "text", "text": "a" * 1200},
        {"type": "tool_use", "name": "Shell", "input": {"command": "make test 2>&1 | tail -40", "cwd": "/work/app"}},
    ]}}, separators=(",", ":"))
    group = user + "\n" + assistant + "\n" + '{"type":"turn_ended"}' + "\n"
    body = group * (2 * 1024 * 1024 // len(group) + 1)
    for n in range(50):
        folder = os.path.join(home, ".cursor/projects/work-app/agent-transcripts", session_id(n))
        os.makedirs(folder)
        with open(os.path.join(folder, session_id(n) + ".jsonl"), "w") as out:
            out.write(body)
    db_dir = os.path.join(home, ".config/Cursor/User/globalStorage")
    os.makedirs(db_dir)
    db = sqlite3.connect(os.path.join(db_dir, "state.vscdb"))
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("CREATE TABLE cursorDiskKV (key TEXT UNIQUE, value BLOB)")
    bubbles = "b" * 24000
    db.executemany("INSERT INTO cursorDiskKV VALUES (?, ?)", (
        ("composerData:" + session_id(n), json.dumps({"name": f"Composer {n}", "workspaceIdentifier": {
            "uri": {"fsPath": "/work/app"}}, "generatingBubbleIds": [], "text": bubbles}))
        for n in range(2000)))
    db.commit()
    db.close()


def run(binary, home, args, runs, taskset):
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "ORVANE_DETECTOR_BACKEND": "legacy"}
    command = [binary, "list", *args]
    if taskset is not None:
        command = ["taskset", "-c", str(taskset), *command]
    walls, cpus, titled = [], [], []
    for _ in range(runs):
        before = os.times()
        start = time.perf_counter()
        done = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True)
        walls.append((time.perf_counter() - start) * 1000)
        after = os.times()
        cpus.append((after.children_user + after.children_system - before.children_user - before.children_system) * 1000)
        titled.append(done.stdout.count(b'"Composer '))
    return walls, cpus, titled


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--taskset", type=int, default=None, help="run on this one processor")
    parser.add_argument("--compact", action="store_true")
    options = parser.parse_args()
    args = ["--compact"] if options.compact else []
    with tempfile.TemporaryDirectory(prefix="orvane-cursor-list-") as root:
        empty = os.path.join(root, "empty")
        cursor = os.path.join(root, "cursor")
        os.makedirs(empty)
        build_home(cursor)
        print(f"load average {os.getloadavg()[0]:.1f}")
        results = {}
        for name, home in (("empty home", empty), ("cursor home", cursor)):
            run(options.binary, home, args, 1, options.taskset)  # page cache and first start
            walls, cpus, titled = run(options.binary, home, args, options.runs, options.taskset)
            results[name] = walls
            print(f"{name}: wall min {min(walls):.1f} / median {statistics.median(walls):.1f} ms, "
                  f"CPU median {statistics.median(cpus):.1f} ms, sessions with a composer name "
                  f"{min(titled)}-{max(titled)}")
        share = statistics.median(results["cursor home"]) - statistics.median(results["empty home"])
        print(f"Cursor's share of a run (median minus median): {share:.1f} ms")
        print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
