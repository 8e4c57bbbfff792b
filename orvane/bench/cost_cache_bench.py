#!/usr/bin/env python3
"""Whole-process timing of `orvane cost` over a cost cache of years, most of whose transcripts are gone.

Claude Code removes old transcripts; the cost cache (~/.claude/cost-cache.json) then holds their
records' only copy. This builds a private home with a few transcripts and a cache of --records
records (about 490 bytes each with their modification-time entries; 48,000 make 23.5 MB) of
transcripts that no longer exist. Each run puts that cache back, touches one transcript so the pass
rescans and stores, and runs `orvane cost` under /usr/bin/time -v. It prints the wall time and peak
resident memory with the load average beside them, and checks that every record is in the report
and still in the file afterwards.

Needs /usr/bin/time (Debian package "time").

usage: orvane/bench/cost_cache_bench.py build/release/orvane [--home /tmp/cost-cache-bench]
                                        [--records 48000] [--runs 3]
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import time

TRANSCRIPTS = 5


def reply(session, input_tokens, day):
    return json.dumps({
        "parentUuid": "u-1", "isSidechain": False,
        "message": {"id": f"msg_{session}", "type": "message", "role": "assistant",
                    "model": "claude-sonnet-4-5-20250929", "content": [{"type": "text", "text": "Done."}],
                    "stop_reason": "end_turn",
                    "usage": {"input_tokens": input_tokens, "cache_creation_input_tokens": 0,
                              "cache_read_input_tokens": 0, "output_tokens": 10, "service_tier": "standard"}},
        "requestId": f"req_{session}", "type": "assistant", "uuid": "a-1",
        "timestamp": f"2026-12-{day:02d}T10:00:00.000Z", "cwd": "/home/dev/alpha", "sessionId": session,
        "version": "2.1.346"}, separators=(",", ":")) + "\n"


def record(i):
    day = 1 + i % 28
    month = 1 + (i // 28) % 12
    year = 2023 + i // (28 * 12 * 40) % 3
    project = f"project-{i % 60}"
    return {"sessionId": f"0b5e55ed-0000-4000-8000-{i:012d}", "project": f"/home/dev/work/{project}",
            "projectName": project, "model": "claude-sonnet-4-5-20250929", "provider": "claudeCode",
            "cost": 0.125, "costAvailable": True, "inputTokens": 1000, "cachedInputTokens": 0,
            "outputTokens": 200, "reasoningOutputTokens": 0, "totalTokens": 1200,
            "timestamp": f"{year}-{month:02d}-{day:02d}T10:00:00.000Z", "date": f"{year}-{month:02d}-{day:02d}",
            "sessionName": f"Tidy the parser of {project} and write its tests"}


def build(home, records):
    projects = os.path.join(home, ".claude", "projects")
    alpha = os.path.join(projects, "-home-dev-alpha")
    os.makedirs(alpha, exist_ok=True)
    for n in range(TRANSCRIPTS):
        with open(os.path.join(alpha, f"live-{n}.jsonl"), "w") as out:
            out.write(reply(f"live-{n}", 100 + n, 1 + n))
    gone = os.path.join(projects, "-home-dev-work")
    mtimes = {os.path.join(gone, f"0b5e55ed-0000-4000-8000-{i:012d}.jsonl"): 1_700_000_000 for i in range(records)}
    cache = {"version": 6, "file_mtimes": mtimes, "sessions": [record(i) for i in range(records)]}
    pristine = os.path.join(home, "cost-cache.pristine.json")
    with open(pristine, "w") as out:
        json.dump(cache, out, separators=(",", ":"))
    return pristine


def uptime():
    return subprocess.run(["uptime"], stdout=subprocess.PIPE, text=True, check=True).stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("orvane")
    parser.add_argument("--home", default="/tmp/cost-cache-bench")
    parser.add_argument("--records", type=int, default=48000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    shutil.rmtree(args.home, ignore_errors=True)
    pristine = build(args.home, args.records)
    cache = os.path.join(args.home, ".claude", "cost-cache.json")
    touched = os.path.join(args.home, ".claude", "projects", "-home-dev-alpha", "live-0.jsonl")
    env = {"HOME": args.home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC",
           "CODEX_HOME": os.path.join(args.home, ".codex")}
    print(f"cache: {args.records} records of removed transcripts, {os.path.getsize(pristine) / 1e6:.1f} MB")
    failed = False
    for run in range(args.runs):
        shutil.copyfile(pristine, cache)
        stamp = time.time() + run + 1
        os.utime(touched, (stamp, stamp))
        result = subprocess.run(["/usr/bin/time", "-v", os.path.abspath(args.orvane), "cost"], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            print(result.stderr, file=sys.stderr)
            sys.exit(1)
        wall = re.search(r"Elapsed \(wall clock\) time.*: (\S+)", result.stderr).group(1)
        peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", result.stderr).group(1))
        report = json.loads(result.stdout)
        in_report = sum(len(p["sessions"]) for p in report["projectCosts"])
        with open(cache) as stored:
            in_file = len(json.load(stored)["sessions"])
        expected = args.records + TRANSCRIPTS
        failed = failed or in_report != expected or in_file != expected
        print(f"run {run + 1}: wall {wall}  peak {peak / 1024:.1f} MB  records in report {in_report}  "
              f"in file {in_file} (of {expected}, file {os.path.getsize(cache) / 1e6:.1f} MB)  [{uptime()}]")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
