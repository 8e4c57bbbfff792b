#!/usr/bin/env python3
"""Whole-process timing of `orvane cost` over a cost cache of years, most of whose transcripts are gone.

Claude Code removes old transcripts; the cost cache (~/.claude/cost-cache.json) then holds their
records' only copy. For each size given to --records (about 490 bytes per record with its
modification-time entry; 48,000 make 23.5 MB) this builds a private home with a few transcripts and
a cache of that many records of transcripts that no longer exist, and runs under /usr/bin/time -v:

  rescan   `orvane cost` after one transcript was touched, so the pass rescans and stores the cache
  whole    `orvane cost` again, nothing to rescan
  and every answer of `cost`, each with and without `--since`: the session listing from a date
  (`since`), daily and weekly rows, one project's listing, one session's breakdown by its id and
  by a prefix of it (--answers picks some of them by name).

It prints the median wall time, CPU time and peak resident memory of each with the load average
beside them, checks that every record is in the report and still in the file after a rescan, and
compares the sizes against the goals. The goals judge orvane's own work, so every run has a
search path without Claude Code's `claude` (orvane would otherwise start `claude --version` at
each run, on both sides of every comparison); they are: over the largest cache up to 48,000
records, the median wall time of each answer's whole `orvane` process is at most 3 times that of
the same answer over the smallest cache, and its peak resident memory at most the smallest
cache's plus twice the cache file's size; the whole report's peak memory is at most its own
size. Where orvane would find a `claude` all the same (in /usr/local/bin, say), the run says so
and judges no goal.
With --compare, each document is also printed by another build of orvane (the one before a
change) over the same home, and any byte that differs fails the run.

Needs /usr/bin/time (Debian package "time").

usage: orvane/bench/cost_cache_bench.py build/release/orvane [--home /tmp/cost-cache-bench]
                                        [--records 1000,48000,200000] [--runs 3]
                                        [--answers daily,weekly,...] [--compare OTHER_ORVANE]
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from claude_home import SEARCH_PATH, claude_in_reach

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
        live = os.path.join(alpha, f"live-{n}.jsonl")
        with open(live, "w") as out:
            out.write(reply(f"live-{n}", 100 + n, 1 + n))
        # Well before any run: a time in the second of a run's listing is rescanned once more.
        os.utime(live, (1_700_000_000, 1_700_000_000))
    gone = os.path.join(projects, "-home-dev-work")
    mtimes = {os.path.join(gone, f"0b5e55ed-0000-4000-8000-{i:012d}.jsonl"): 1_700_000_000 for i in range(records)}
    cache = {"version": 6, "file_mtimes": mtimes, "sessions": [record(i) for i in range(records)]}
    pristine = os.path.join(home, "cost-cache.pristine.json")
    with open(pristine, "w") as out:
        json.dump(cache, out, separators=(",", ":"))
    return pristine


def uptime():
    return subprocess.run(["uptime"], stdout=subprocess.PIPE, text=True, check=True).stdout.strip()


def run(command, env):
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        started = time.perf_counter()
        child = subprocess.Popen(command, env=env, stdout=out, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - started
        err.seek(0)
        said = err.read().decode(errors="replace")
        if os.waitstatus_to_exitcode(status) != 0:
            print(said, file=sys.stderr)
            sys.exit(1)
        out.seek(0)
        return seconds, usage, out.read().decode(), said


SINCE = "2026-12-01"
# A record of the cache (of 2023-01-08) and its session, present in every size; a prefix names a
# live transcript's session (of 2026-12-04), resolved among all records all the same.
SESSION = "0b5e55ed-0000-4000-8000-000000000007"
ANSWERS = (
    ("since", ["--since", SINCE]),
    ("daily", ["--daily"]),
    ("daily since", ["--daily", "--since", SINCE]),
    ("weekly", ["--weekly"]),
    ("weekly since", ["--weekly", "--since", SINCE]),
    ("project", ["--project", "/home/dev/work/project-7"]),
    ("project since", ["--project", "/home/dev/work/project-7", "--since", "2023-06-01"]),
    ("session", ["--session", SESSION]),
    ("session since", ["--session", SESSION, "--since", "2023-01-01"]),
    ("prefix", ["--session-prefix", "live-3"]),
    ("prefix since", ["--session-prefix", "live-3", "--since", SINCE]),
)


def timed(orvane, args, env, prepare):
    # Time is taken here, to the microsecond (/usr/bin/time rounds to 10 ms, the whole of a small
    # answer, and adds its own start). The peak memory is /usr/bin/time's, from a second run: a
    # child forked from this script would count the script's own memory as its peak.
    command = [os.path.abspath(orvane), "cost"] + args
    prepare()
    seconds, usage, text, _ = run(command, env)
    prepare()
    _, _, _, said = run(["/usr/bin/time", "-v"] + command, env)
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", said).group(1)) * 1024
    return seconds, usage.ru_utime + usage.ru_stime, peak, text


def measure(orvane, home, records, runs, answers, compare):
    shutil.rmtree(home, ignore_errors=True)
    pristine = build(home, records)
    cache = os.path.join(home, ".claude", "cost-cache.json")
    touched = os.path.join(home, ".claude", "projects", "-home-dev-alpha", "live-0.jsonl")
    env = {"HOME": home, "PATH": SEARCH_PATH, "TZ": "UTC", "CODEX_HOME": os.path.join(home, ".codex")}
    size = os.path.getsize(pristine)
    print(f"cache: {records} records of removed transcripts, {size / 1e6:.1f} MB")
    figures = {}
    failed = False
    modes = [("rescan", []), ("whole", [])] + [a for a in ANSWERS if a[0] in answers]
    for mode, args in modes:
        walls, cpus, peaks = [], [], []
        for attempt in range(runs):
            def prepare():
                if mode == "rescan":
                    shutil.copyfile(pristine, cache)
                    stamp = time.time() - 3600 + attempt + 1
                    os.utime(touched, (stamp, stamp))
            wall, cpu, peak, out = timed(orvane, args, env, prepare)
            walls.append(wall)
            cpus.append(cpu)
            peaks.append(peak)
        if mode == "rescan":
            report = json.loads(out)
            in_report = sum(len(p["sessions"]) for p in report["projectCosts"])
            with open(cache) as stored:
                in_file = len(json.load(stored)["sessions"])
            expected = records + TRANSCRIPTS
            failed = failed or in_report != expected or in_file != expected
            print(f"  records in report {in_report}, in file {in_file} (of {expected})")
        if compare and mode != "rescan":
            _, _, theirs, _ = run([os.path.abspath(compare), "cost"] + args, env)
            if theirs != out:
                failed = True
                print(f"  {mode}: the output differs from {compare}'s ({len(out)} and {len(theirs)} bytes)")
        figures[mode] = (statistics.median(walls), statistics.median(cpus), max(peaks), len(out))
        print(f"  {mode:<13} wall {figures[mode][0]:7.3f} s  cpu {figures[mode][1]:7.3f} s  "
              f"max RSS {max(peaks) / 1e6:7.1f} MB  output {len(out) / 1e6:8.3f} MB  [{uptime()}]")
    return size, figures, failed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("orvane")
    parser.add_argument("--home", default="/tmp/cost-cache-bench")
    parser.add_argument("--records", default="1000,48000,200000")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--answers", default=",".join(name for name, _ in ANSWERS))
    parser.add_argument("--compare", help="another build of orvane whose documents must be the same")
    args = parser.parse_args()

    answers = [a for a in args.answers.split(",") if a]
    unknown = set(answers) - {name for name, _ in ANSWERS}
    if unknown:
        parser.error(f"no such answer: {', '.join(sorted(unknown))}")
    sizes = [int(n) for n in args.records.split(",")]
    claude = claude_in_reach(args.home)
    if claude:
        print(f"{claude} is started with --version at every run of orvane here: the figures are not orvane's "
              "own work, and no goal is judged")
    results = {}
    failed = False
    try:
        for records in sizes:
            size, figures, bad = measure(args.orvane, args.home, records, args.runs, answers, args.compare)
            results[records] = (size, figures)
            failed = failed or bad
    finally:
        shutil.rmtree(args.home, ignore_errors=True)

    small = min(sizes)
    goal_sizes = [n for n in sizes if n != small and n <= 48000]
    for records in goal_sizes:
        size, figures = results[records]
        for name in answers:
            base = results[small][1][name]
            answer = figures[name]
            ratio = answer[0] / base[0]
            allowed = base[2] + 2 * size
            met = "met" if ratio <= 3 and answer[2] <= allowed else "MISSED"
            print(f"{name:<13} over {records} records: {ratio:.1f}x the time over {small} (goal at most 3x), "
                  f"{answer[2] / 1e6:.1f} MB against {allowed / 1e6:.1f} MB allowed: "
                  f"{'not judged' if claude else met}")
    for records in sizes:
        whole = results[records][1]["whole"]
        print(f"whole report over {records} records: max RSS {whole[2] / 1e6:.1f} MB, "
              f"output {whole[3] / 1e6:.1f} MB (goal: no more than the output)")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
