#!/usr/bin/env python3
"""Reference totals of Claude Code usage, written apart from the watcher to check `orvane cost`.

Reads the transcripts the cost pass reads (CONFIG/projects/<project>/<name>.jsonl, one level deep,
the name's stem holding a "-" and not beginning with "agent-", and each session's sub-agent files
CONFIG/projects/<project>/<stem>/subagents/agent-*.jsonl) and adds up their usage lines:
`assistant` lines whose message has "usage", not of the model "<synthetic>", with a session id.
Within one transcript, a line whose (message.id, requestId) pair was already counted adds nothing
(Claude Code writes a reply holding text and a tool call as two lines with one usage); lines that
lack either id always count. A line that is not valid UTF-8 ends its transcript.

Prints one JSON object: the token totals, the cost (US dollars, with the watcher's Claude price
table), the number of counted and of repeated lines, and the same per date (the first ten
characters of the line's "timestamp", as the watcher dates usage).

usage: orvane/bench/claude_cost_sum.py CONFIG      (CONFIG is $CLAUDE_CONFIG_DIR or ~/.claude)
"""

import json
import os
import sys

# (prefix, input, output, cache creation, cache read) in US dollars per million tokens;
# the first prefix that matches wins. Opus 4.5 and 4.6 have a second price for the "fast" speed.
PRICES = [
    ("claude-sonnet", 3, 15, 3.75, 0.3),
    ("claude-opus-4-5", 5, 25, 6.25, 0.5),
    ("claude-opus-4-6", 5, 25, 6.25, 0.5),
    ("claude-opus", 15, 75, 18.75, 1.5),
    ("claude-haiku-4-5", 1, 5, 1.25, 0.1),
    ("claude-haiku", 0.8, 4, 1, 0.08),
]
FAST_OPUS = (30, 150, 37.5, 3)


def price(model, speed):
    for prefix, *rates in PRICES:
        if model.startswith(prefix):
            if speed == "fast" and prefix in ("claude-opus-4-5", "claude-opus-4-6"):
                return FAST_OPUS
            return tuple(rates)
    return None


def count(value):
    if isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 2**64:
        return value
    return 0


def text(value, default):
    return value if isinstance(value, str) else default


def transcripts(config):
    root = os.path.join(config, "projects")
    try:
        projects = os.listdir(root)
    except OSError:
        return
    for project in projects:
        folder = os.path.join(root, project)
        if not os.path.isdir(folder):
            continue
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        for name in names:
            if not name.endswith(".jsonl"):
                continue
            stem = name[: -len(".jsonl")]
            if stem.startswith("agent-") or "-" not in stem:
                continue
            yield os.path.join(folder, name)
            # The session's sub-agents: <project>/<session id>/subagents/agent-*.jsonl, regular files.
            agents = os.path.join(folder, stem, "subagents")
            try:
                children = os.listdir(agents)
            except OSError:
                continue
            for child in sorted(children):
                path = os.path.join(agents, child)
                if child.startswith("agent-") and child.endswith(".jsonl") and not os.path.islink(path) \
                        and os.path.isfile(path):
                    yield path


def lines_of(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return
    for raw in data.split(b"\n"):
        if raw.endswith(b"\r"):
            raw = raw[:-1]
        try:
            yield raw.decode("utf-8")
        except UnicodeDecodeError:
            return


def new_totals():
    return {"inputTokens": 0, "outputTokens": 0, "cacheReadTokens": 0, "cacheCreationTokens": 0,
            "totalTokens": 0, "cost": 0.0, "lines": 0}


def add(totals, usage, cost):
    totals["inputTokens"] += usage[0]
    totals["outputTokens"] += usage[1]
    totals["cacheCreationTokens"] += usage[2]
    totals["cacheReadTokens"] += usage[3]
    totals["totalTokens"] += usage[0] + usage[1]
    totals["cost"] += cost
    totals["lines"] += 1


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    totals, days, repeated = new_totals(), {}, 0
    for path in transcripts(sys.argv[1]):
        counted_pairs = set()
        for line in lines_of(path):
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if not isinstance(record, dict) or record.get("type") != "assistant":
                continue
            message = record.get("message")
            if not isinstance(message, dict) or "usage" not in message:
                continue
            model = text(message.get("model"), "unknown")
            session = text(record.get("sessionId"), "")
            if model == "<synthetic>" or not session:
                continue
            message_id, request_id = message.get("id"), record.get("requestId")
            if isinstance(message_id, str) and message_id and isinstance(request_id, str) and request_id:
                if (message_id, request_id) in counted_pairs:
                    repeated += 1
                    continue
                counted_pairs.add((message_id, request_id))
            usage = message["usage"] if isinstance(message["usage"], dict) else {}
            tokens = (count(usage.get("input_tokens")), count(usage.get("output_tokens")),
                      count(usage.get("cache_creation_input_tokens")), count(usage.get("cache_read_input_tokens")))
            rates = price(model, text(usage.get("speed"), "standard"))
            cost = 0.0 if rates is None else sum(n * r for n, r in zip(tokens, rates)) / 1_000_000
            stamp = text(record.get("timestamp"), "")
            raw = stamp.encode("utf-8")
            whole = len(raw) == 10 or (len(raw) > 10 and raw[10] & 0xC0 != 0x80)
            date = raw[:10].decode("utf-8") if whole else "unknown"
            add(totals, tokens, cost)
            add(days.setdefault(date, new_totals()), tokens, cost)
    totals["repeatedLines"] = repeated
    totals["daily"] = {date: days[date] for date in sorted(days)}
    print(json.dumps(totals, indent=2))


if __name__ == "__main__":
    main()
