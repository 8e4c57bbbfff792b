#!/usr/bin/env python3
"""Whole-process timing of `orvane cost` on a generated Claude Code history, against ccusage.

Generates the history with gen_claude_corpus.py when HOME holds none yet, then runs, with the page
cache warm: `orvane cost --daily` cold (no cache file) and warm (the cache file written by the run
before), on all cores and on one (taskset -c 0); optionally ccusage 20.0.24 the same ways. Prints
the median and best wall time and the peak resident memory of each, the load average, and checks
that the input, output and cache-read totals of orvane, ccusage and claude_cost_sum.py agree.

Needs /usr/bin/time (Debian package "time"); --ccusage needs npx (the npm registry).

usage: orvane/bench/cost_bench.py build/release/orvane [--home /tmp/cost-bench] [--runs 5] [--ccusage]
                               [--subagents K]

--subagents K generates the history with K sub-agent transcripts per session (a fifth of its bytes;
use a home of its own, such as /tmp/cost-bench-subagents).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

from claude_home import SEARCH_PATH

HERE = os.path.dirname(os.path.abspath(__file__))


def timed(command, env, runs, before=None):
    walls, peaks, out = [], [], None
    for _ in range(runs):
        if before:
            before()
        with tempfile.NamedTemporaryFile("r") as report:
            result = subprocess.run(["/usr/bin/time", "-o", report.name, "-f", "%e %M"] + command, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
            wall, peak = report.read().split()[-2:]
        walls.append(float(wall))
        peaks.append(int(peak) / 1024)
        out = result.stdout
    return statistics.median(walls), min(walls), max(peaks), out


def load():
    return os.getloadavg()[0]


def show(name, figures):
    median, best, peak, _ = figures
    print(f"{name:<34} median {median:6.3f} s  best {best:6.3f} s  peak {peak:6.1f} MB  (load {load():.1f})")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("orvane")
    parser.add_argument("--home", default="/tmp/cost-bench")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--ccusage", action="store_true")
    parser.add_argument("--subagents", type=int, default=0)
    args = parser.parse_args()

    config = os.path.join(args.home, ".claude")
    if not os.path.isdir(os.path.join(config, "projects")):
        subprocess.run([sys.executable, os.path.join(HERE, "gen_claude_corpus.py"), args.home,
                        "--transcripts", "200", "--mb", "500", "--days", "30",
                        "--subagents", str(args.subagents)], check=True)
    cache = os.path.join(config, "cost-cache.json")
    env = {"HOME": args.home, "PATH": SEARCH_PATH, "TZ": "UTC"}
    # Page cache warm.
    subprocess.run(["sh", "-c", f"cat {config}/projects/*/*.jsonl > /dev/null; "
                    f"find {config}/projects -path '*/subagents/*' -name '*.jsonl' -exec cat {{}} + > /dev/null"],
                   check=True)

    def drop_cache():
        if os.path.exists(cache):
            os.unlink(cache)

    orvane = [os.path.abspath(args.orvane), "cost", "--daily"]
    cold = timed(orvane, env, args.runs, drop_cache)
    show("orvane cost --daily, cold", cold)
    show("orvane cost --daily, cold, 1 core", timed(["taskset", "-c", "0"] + orvane, env, args.runs, drop_cache))
    show("orvane cost --daily, warm", timed(orvane, env, args.runs))
    show("orvane cost --daily, warm, 1 core", timed(["taskset", "-c", "0"] + orvane, env, args.runs))

    whole = json.loads(subprocess.run([os.path.abspath(args.orvane), "cost"], env=env, stdout=subprocess.PIPE,
                                      check=True).stdout)
    records = [r for p in whole["projectCosts"] for r in p["sessions"]]
    ours = {"inputTokens": sum(r["inputTokens"] for r in records),
            "outputTokens": sum(r["outputTokens"] for r in records),
            "cacheReadTokens": sum(r["cachedInputTokens"] for r in records),
            "cost": whole["totalCost"]}
    reference = json.loads(subprocess.run([sys.executable, os.path.join(HERE, "claude_cost_sum.py"), config],
                                          stdout=subprocess.PIPE, check=True).stdout)
    totals = {"orvane": ours, "reference": {k: reference[k] for k in ours}}

    if args.ccusage:
        cc_env = dict(os.environ, CLAUDE_CONFIG_DIR=config, TZ="UTC")
        ccusage = ["npx", "-y", "ccusage@20.0.24", "daily", "--json", "--offline"]
        figures = timed(ccusage, cc_env, args.runs)
        show("ccusage daily", figures)
        show("ccusage daily, 1 core", timed(["taskset", "-c", "0"] + ccusage, cc_env, args.runs))
        cc = json.loads(figures[3])["totals"]
        totals["ccusage"] = {"inputTokens": cc["inputTokens"], "outputTokens": cc["outputTokens"],
                             "cacheReadTokens": cc["cacheReadTokens"], "cost": cc["totalCost"]}

    for name, t in totals.items():
        print(f"{name:<10} input {t['inputTokens']}  output {t['outputTokens']}  cache read {t['cacheReadTokens']}"
              f"  cost {t['cost']:.6f}")
    keys = ("inputTokens", "outputTokens", "cacheReadTokens")
    agree = all(t[k] == totals["reference"][k] for t in totals.values() for k in keys)
    print("token totals agree" if agree else "TOKEN TOTALS DIFFER")
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
