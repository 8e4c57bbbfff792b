#!/usr/bin/env python3
"""What live Codex rollouts add to a whole `orvane list --compact`.

Builds two private homes, one without Codex rollouts and one with --rollouts live rollouts of
--megabytes MB each in today's local sessions folder (shaped like real ones: mostly tool output, a
prompt, an answer and events per turn; started from the editor, so no process has to hold them),
and runs the given orvane binary alternately in both with the legacy backend (no `claude` runs).
Each run is a new process, so every rollout is read and fingerprinted from its first byte.

Prints, per home, the median wall time and the median processor time (user + system) of the runs,
and the difference: processor time is what load on a shared machine disturbs least.

usage: orvane/bench/codex_list_bench.py build/release/orvane [--rollouts 5] [--megabytes 5] [--runs 30]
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


def rollout(thread, megabytes):
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()) + ".000Z"
    lines = [json.dumps({"timestamp": stamp, "type": "session_meta",
                         "payload": {"id": thread, "timestamp": stamp, "cwd": "/w/proj", "originator": "codex_vscode",
                                     "source": "vscode", "base_instructions": {"text": "b" * 20000}}})]
    size, n = 0, 0
    while size < megabytes * 1024 * 1024:
        n += 1
        turn = [
            {"type": "event_msg", "payload": {"type": "task_started", "turn_id": f"t{n}"}},
            {"type": "turn_context", "payload": {"turn_id": f"t{n}", "cwd": "/w/proj", "model": "gpt-5"}},
            {"type": "response_item", "payload": {"type": "message", "role": "user",
                                                  "content": [{"type": "input_text", "text": f"Part {n}. " + "p" * 300}]}},
            {"type": "response_item", "payload": {"type": "function_call", "name": "exec_command",
                                                  "arguments": "{\"cmd\":\"rg x\"}", "call_id": f"c{n}"}},
            {"type": "response_item", "payload": {"type": "function_call_output", "call_id": f"c{n}",
                                                  "output": "o" * 60000}},
            {"type": "event_msg", "payload": {"type": "token_count",
                                              "info": {"total_token_usage": {"input_tokens": n, "output_tokens": n}}}},
            {"type": "response_item", "payload": {"type": "message", "role": "assistant",
                                                  "content": [{"type": "output_text", "text": f"Done {n}. " + "a" * 2000}]}},
            {"type": "event_msg", "payload": {"type": "task_complete", "turn_id": f"t{n}"}},
        ]
        for record in turn:
            line = json.dumps({"timestamp": stamp, **record})
            lines.append(line)
            size += len(line) + 1
    return "\n".join(lines) + "\n"


def make_home(rollouts, megabytes):
    home = tempfile.mkdtemp(prefix="orvane-codex-list-bench-")
    day = os.path.join(home, ".codex", "sessions", time.strftime("%Y/%m/%d", time.localtime()))
    os.makedirs(day)
    for i in range(rollouts):
        thread = f"0199e000-0000-7000-8000-{i:012d}"
        with open(os.path.join(day, f"rollout-2026-05-01T10-00-00-{thread}.jsonl"), "w") as f:
            f.write(rollout(thread, megabytes))
    return home


def run(orvane, home, expected):
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "ORVANE_DETECTOR_BACKEND": "legacy"}
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    done = subprocess.run([orvane, "list", "--compact"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if done.returncode != 0:
        raise SystemExit(f"orvane failed ({done.returncode}): {done.stderr.decode()}")
    sessions = json.loads(done.stdout)["sessions"]
    if len(sessions) != expected:
        raise SystemExit(f"expected {expected} sessions, got {len(sessions)}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("orvane")
    parser.add_argument("--rollouts", type=int, default=5)
    parser.add_argument("--megabytes", type=float, default=5)
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    orvane = os.path.abspath(args.orvane)
    empty = make_home(0, 0)
    live = make_home(args.rollouts, args.megabytes)
    try:
        results = {"empty": ([], []), "live": ([], [])}
        for i in range(args.runs + 2):
            for name, home, expected in (("empty", empty, 0), ("live", live, args.rollouts)):
                wall, cpu = run(orvane, home, expected)
                if i >= 2:
                    results[name][0].append(wall)
                    results[name][1].append(cpu)
        print(f"{args.rollouts} rollouts of {args.megabytes:g} MB, runs {args.runs}, load {os.getloadavg()[0]:.1f}")
        medians = {}
        for name, (walls, cpus) in results.items():
            medians[name] = (statistics.median(walls), statistics.median(cpus))
            print(f"{name}: wall median {medians[name][0] * 1000:.1f} ms, cpu median {medians[name][1] * 1000:.1f} ms")
        print(f"added: wall {(medians['live'][0] - medians['empty'][0]) * 1000:.1f} ms, "
              f"cpu {(medians['live'][1] - medians['empty'][1]) * 1000:.1f} ms")
    finally:
        shutil.rmtree(empty, ignore_errors=True)
        shutil.rmtree(live, ignore_errors=True)


if __name__ == "__main__":
    main()
