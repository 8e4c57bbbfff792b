#!/usr/bin/env python3
"""Times `orvane search` beside `rg -F -l` over the same Claude Code transcripts, and `orvane history`.

The corpus is the one gen_claude_corpus.py writes (500 MB by default). This script adds what a
search needs on top: a history.jsonl naming every session (so `history` has entries to list) and
one prompt holding a rare phrase in three transcripts (the query "found in a few"). Every query
runs on all processors and on one (taskset), the median of --runs runs each.

usage: orvane/bench/search_bench.py ORVANE HOME [--runs 5] [--mb 500] [--cpu N]
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import time

from claude_home import SEARCH_PATH

HERE = pathlib.Path(__file__).resolve().parent
PHRASE = "zebra crossing 42"


def prepare(home, mb):
    projects = home / ".claude" / "projects"
    if not projects.is_dir():
        subprocess.run([sys.executable, str(HERE / "gen_claude_corpus.py"), str(home), "--mb", str(mb)], check=True)
    transcripts = sorted(projects.glob("*/*.jsonl"))
    history = home / ".claude" / "history.jsonl"
    if not history.exists():
        lines = []
        for path in transcripts:
            with open(path, encoding="utf-8") as f:
                for raw in f:
                    record = json.loads(raw)
                    content = record.get("message", {}).get("content") if record.get("type") == "user" else None
                    if isinstance(content, str):
                        stamp = record["timestamp"]
                        ms = int(time.mktime(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")) * 1000)
                        lines.append(json.dumps({"display": content, "timestamp": ms, "project": record["cwd"],
                                                 "sessionId": path.stem}))
                        break
        history.write_text("\n".join(lines) + "\n", encoding="utf-8")
    marker = home / ".claude" / "search-bench-marker"
    if not marker.exists():
        for path in transcripts[:3]:
            with open(path, "a", encoding="utf-8") as f:
                f.write(json.dumps({"type": "user", "message": {"role": "user", "content": f"cross at the {PHRASE} now"}})
                        + "\n")
        marker.write_text("3\n")
    return projects, len(transcripts)


def run_timed(command, env):
    """Wall-clock and processor seconds (user + system, all threads) of one run."""
    start = time.perf_counter()
    child = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(child.pid, 0)
    child.returncode = 0
    return time.perf_counter() - start, usage.ru_utime + usage.ru_stime


def median_seconds(command, env, runs):
    """Median wall-clock and median processor seconds. On a loaded machine the processor time
    moves much less than the wall-clock time, which waits for free processors."""
    walls, cpus = [], []
    for _ in range(runs):
        wall, cpu = run_timed(command, env)
        walls.append(wall)
        cpus.append(cpu)
    return statistics.median(walls), statistics.median(cpus)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("orvane")
    parser.add_argument("home")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--mb", type=int, default=500)
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    args = parser.parse_args()
    home = pathlib.Path(args.home).resolve()
    projects, count = prepare(home, args.mb)
    env = dict(os.environ, HOME=str(home))
    # orvane's own work: no `claude` to start at each run.
    orvane_env = dict(env, PATH=SEARCH_PATH)

    # `history` keeps the transcripts' titles in a store under the cache folder: cold runs start
    # without it (every transcript read whole), warm ones with the store the last run left.
    store = home / ".cache" / "orvane" / "history-titles.json"
    colds, cold_cpus = [], []
    for _ in range(args.runs):
        store.unlink(missing_ok=True)
        wall, cpu = run_timed([args.orvane, "history"], orvane_env)
        colds.append(wall)
        cold_cpus.append(cpu)
    history, history_cpu = median_seconds([args.orvane, "history"], orvane_env, args.runs)
    print(f"transcripts {count}, load average {os.getloadavg()[0]:.1f}")
    print(f"orvane history: cold (no title store) median {statistics.median(colds) * 1000:.0f} ms "
          f"(processor {statistics.median(cold_cpus) * 1000:.0f} ms), "
          f"warm median {history * 1000:.0f} ms (processor {history_cpu * 1000:.0f} ms)")

    queries = [
        ("found in no file", "qzxwv absent", True),
        ("found in a few", PHRASE, True),
        ("case-insensitive, in a few", PHRASE.upper(), False),
    ]
    print("| query | cores | orvane search | rg -F -l | ratio | orvane CPU | rg CPU | CPU ratio |")
    print("|---|---|---|---|---|---|---|---|")
    for name, query, exact in queries:
        orvane = [args.orvane, "search", query, "--limit", "1000"] + (["--case-sensitive"] if exact else [])
        rg = ["rg", "-F", "-l"] + ([] if exact else ["-i"]) + [query, str(projects)]
        for cores, prefix in (("all", []), ("one", ["taskset", "-c", str(args.cpu)])):
            ours, ours_cpu = median_seconds(prefix + orvane, orvane_env, args.runs)
            theirs, theirs_cpu = median_seconds(prefix + rg, env, args.runs)
            print(f"| {name} | {cores} | {ours * 1000:.0f} ms | {theirs * 1000:.0f} ms | {ours / theirs:.2f} "
                  f"| {ours_cpu * 1000:.0f} ms | {theirs_cpu * 1000:.0f} ms | {ours_cpu / theirs_cpu:.2f} |")
    print(f"load average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
