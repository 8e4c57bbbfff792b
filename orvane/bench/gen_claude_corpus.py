#!/usr/bin/env python3
"""Generates a Claude Code history for cost and search benchmarks.

Writes N transcripts of about M MB in all, spread over D days, under HOME/.claude/projects/, shaped
like the ones Claude Code 2.1 writes: a typed prompt, a reply written as two `assistant` lines with
the same message id, request id and usage (its text, then its tool call), the tool's result as a
large `user` line (the filler that makes up most of the bytes), a closing text reply, and the
bookkeeping records around them (attachments, system lines, titles). A few sessions cross midnight
(UTC), a few replies use the "fast" speed, and a few lines carry the "<synthetic>" model.

The output depends only on the arguments (and --seed), so two runs give the same bytes.

usage: orvane/bench/gen_claude_corpus.py HOME [--transcripts 200] [--mb 500] [--days 30]
                                       [--end 2026-12-01] [--projects 20] [--seed 1]
                                       [--subagents 0]

With --subagents K every session also gets K sub-agent transcripts, as Claude Code 2.1 writes them
for its Agent tool: <project>/<session id>/subagents/agent-<id>.jsonl (sidechain lines with their
own usage) and agent-<id>.meta.json beside it; they take a fifth of the session's bytes.

Then, for example:
  HOME=HOME orvane cost --daily
  CLAUDE_CONFIG_DIR=HOME/.claude npx ccusage@20.0.24 daily --json --offline
  orvane/bench/claude_cost_sum.py HOME/.claude          # the reference totals
"""

import argparse
import datetime
import json
import os
import random
import uuid

MODELS = [
    ("claude-sonnet-4-5-20250929", 6),
    ("claude-opus-4-6", 3),
    ("claude-opus-4-1-20250805", 1),
    ("claude-haiku-4-5-20251001", 2),
]

WORDS = ("the build passes now and the tests cover the reader of the file that the agent "
         "wrote while it kept working on the change; next the cache is stored again and "
         "checked once more before the report is printed").split()

# Bytes that make the tool output look like real output: escapes, tabs, quotes, some non-ASCII.
OUTPUT_LINES = [
    "drwxr-xr-x  2 dev dev  4096 Dec  1 10:00 src",
    "-rw-r--r--  1 dev dev 12873 Dec  1 10:00 main.cpp",
    "\tat Reader::next (reader.cpp:118)",
    "error: expected ';' after \"return value\"",
    "Übersetzung fertig — 12 Dateien, 0 Fehler ✓",
    "test result: ok. 42 passed; 0 failed; 0 ignored",
    "{\"level\":\"info\",\"msg\":\"cache stored\",\"bytes\":48213}",
    "warning: unused variable 'count' [-Wunused-variable]",
]


def encode_project(path):
    return "".join(c if c.isascii() and c.isalnum() else "-" for c in path)


def stamp(when):
    return when.strftime("%Y-%m-%dT%H:%M:%S.") + f"{when.microsecond // 1000:03d}Z"


class Transcript:
    """One session's lines, written as Claude Code does."""

    def __init__(self, rng, session_id, cwd, agent_id=None):
        self.rng = rng
        self.session_id = session_id
        self.cwd = cwd
        self.agent_id = agent_id
        self.parent = None
        self.lines = []
        self.size = 0

    def common(self, when):
        fields = {"isSidechain": self.agent_id is not None, "userType": "external", "entrypoint": "cli",
                  "cwd": self.cwd, "sessionId": self.session_id, "version": "2.1.346", "gitBranch": "main",
                  "timestamp": stamp(when)}
        if self.agent_id is not None:
            fields["agentId"] = self.agent_id
        return fields

    def add(self, record):
        line = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
        self.lines.append(line)
        self.size += len(line.encode("utf-8")) + 1

    def new_uuid(self):
        return str(uuid.UUID(int=self.rng.getrandbits(128), version=4))

    def entry(self, kind, when, **fields):
        own = self.new_uuid()
        record = {"parentUuid": self.parent, "type": kind, "uuid": own}
        record.update(fields)
        record.update(self.common(when))
        self.parent = own
        self.add(record)

    def words(self, count):
        return " ".join(self.rng.choice(WORDS) for _ in range(count))

    def prompt(self, when, text):
        self.entry("user", when, message={"role": "user", "content": text},
                   permissionMode="default", promptSource="typed")

    def usage(self, model, speed):
        rng = self.rng
        created = rng.choice([0, 0, rng.randint(100, 30000)])
        return {"input_tokens": rng.randint(3, 4000),
                "cache_creation_input_tokens": created,
                "cache_read_input_tokens": rng.randint(0, 150000),
                "output_tokens": rng.randint(1, 3000),
                "server_tool_use": {"web_search_requests": 0, "web_fetch_requests": 0},
                "service_tier": "standard",
                "cache_creation": {"ephemeral_1h_input_tokens": 0, "ephemeral_5m_input_tokens": created},
                "speed": speed}

    def assistant(self, when, message_id, request_id, model, content, usage, stop):
        message = {"id": message_id, "type": "message", "role": "assistant", "model": model,
                   "content": content, "stop_reason": stop, "stop_sequence": None, "usage": usage}
        fields = {"message": message}
        if request_id is not None:
            fields["requestId"] = request_id
        self.entry("assistant", when, **fields)

    def reply_pair(self, when, model, speed, tool_id):
        """One model reply holding text and a tool call: two lines, one message id, one usage."""
        message_id = "msg_" + self.rng.getrandbits(96).to_bytes(12, "big").hex()
        request_id = "req_" + self.rng.getrandbits(96).to_bytes(12, "big").hex()
        usage = self.usage(model, speed)
        self.assistant(when, message_id, request_id, model,
                       [{"type": "text", "text": self.words(30)}], usage, "tool_use")
        self.assistant(when + datetime.timedelta(milliseconds=7), message_id, request_id, model,
                       [{"type": "tool_use", "id": tool_id, "name": "Bash",
                         "input": {"command": "make test", "description": "Run the tests"}}],
                       usage, "tool_use")

    def tool_result(self, when, tool_id, size):
        rng = self.rng
        parts, length = [], 0
        while length < size:
            line = rng.choice(OUTPUT_LINES) + f" #{rng.randint(0, 99999)}"
            parts.append(line)
            length += len(line) + 1
        output = "\n".join(parts)
        self.entry("user", when,
                   message={"role": "user", "content": [{"tool_use_id": tool_id, "type": "tool_result",
                                                         "content": output, "is_error": False}]},
                   toolUseResult={"stdout": output[: len(output) // 4], "stderr": "", "interrupted": False})

    def closing_reply(self, when, model, speed):
        message_id = "msg_" + self.rng.getrandbits(96).to_bytes(12, "big").hex()
        request_id = "req_" + self.rng.getrandbits(96).to_bytes(12, "big").hex()
        self.assistant(when, message_id, request_id, model,
                       [{"type": "text", "text": self.words(60)}], self.usage(model, speed), "end_turn")

    def synthetic(self, when):
        message_id = str(uuid.UUID(int=self.rng.getrandbits(128), version=4))
        self.assistant(when, message_id, None, "<synthetic>",
                       [{"type": "text", "text": "No response requested."}],
                       {"input_tokens": 0, "output_tokens": 0, "cache_creation_input_tokens": 0,
                        "cache_read_input_tokens": 0}, "stop_sequence")

    def bookkeeping(self, when):
        self.entry("system", when, subtype="turn_duration", durationMs=self.rng.randint(500, 90000),
                   isMeta=False)
        self.add({"type": "last-prompt", "lastPrompt": self.words(6), "sessionId": self.session_id})


def pick_model(rng):
    names = [name for name, weight in MODELS for _ in range(weight)]
    return rng.choice(names)


def write_transcript(rng, path, session_id, cwd, start, target_bytes, agent_id=None):
    t = Transcript(rng, session_id, cwd, agent_id)
    if agent_id is None:
        t.add({"type": "permission-mode", "permissionMode": "default", "sessionId": session_id})
    when = start
    model = pick_model(rng)
    speed = "fast" if model == "claude-opus-4-6" and rng.random() < 0.3 else "standard"
    t.prompt(when, "Please " + t.words(12))
    turn = 0
    while t.size < target_bytes:
        turn += 1
        when += datetime.timedelta(seconds=rng.randint(5, 40))
        tool_id = "toolu_" + rng.getrandbits(96).to_bytes(12, "big").hex()
        t.reply_pair(when, model, speed, tool_id)
        when += datetime.timedelta(seconds=rng.randint(1, 20))
        filler = rng.randint(2_000, 60_000) if rng.random() < 0.95 else rng.randint(200_000, 400_000)
        t.tool_result(when, tool_id, filler)
        when += datetime.timedelta(seconds=rng.randint(2, 30))
        t.closing_reply(when, model, speed)
        t.bookkeeping(when)
        if turn % 7 == 0:
            when += datetime.timedelta(seconds=rng.randint(10, 120))
            t.prompt(when, "Now " + t.words(10))
        if turn % 23 == 0:
            t.synthetic(when)
        if turn == 3 and agent_id is None:
            t.add({"type": "custom-title", "customTitle": "bench " + t.words(3), "sessionId": session_id})
    with open(path, "w", encoding="utf-8") as out:
        out.write("\n".join(t.lines))
        out.write("\n")
    return t.size


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("home", help="the home folder to fill (transcripts go to HOME/.claude/projects)")
    parser.add_argument("--transcripts", "-n", type=int, default=200)
    parser.add_argument("--mb", "-m", type=float, default=500.0, help="total size in MB (10^6 bytes)")
    parser.add_argument("--days", "-d", type=int, default=30)
    parser.add_argument("--end", default="2026-12-01", help="the last day (UTC) of the history")
    parser.add_argument("--projects", type=int, default=20)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--subagents", type=int, default=0, help="sub-agent transcripts per session")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    end = datetime.datetime.strptime(args.end, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
    projects_root = os.path.join(args.home, ".claude", "projects")
    per_transcript = int(args.mb * 1_000_000 / max(args.transcripts, 1))
    total = 0
    subagent_files = 0
    for n in range(args.transcripts):
        cwd = f"/home/bench/project-{n % args.projects}"
        folder = os.path.join(projects_root, encode_project(cwd))
        os.makedirs(folder, exist_ok=True)
        day = end - datetime.timedelta(days=n % max(args.days, 1))
        # One in ten sessions starts just before midnight, so its usage spans two dates.
        if n % 10 == 0:
            start = day.replace(hour=23, minute=50)
        else:
            start = day.replace(hour=rng.randint(7, 20), minute=rng.randint(0, 59))
        session_id = str(uuid.UUID(int=rng.getrandbits(128), version=4))
        path = os.path.join(folder, session_id + ".jsonl")
        own = per_transcript if args.subagents <= 0 else per_transcript * 4 // 5
        total += write_transcript(rng, path, session_id, cwd, start, own)
        if args.subagents > 0:
            agents = os.path.join(folder, session_id, "subagents")
            os.makedirs(agents, exist_ok=True)
            for k in range(args.subagents):
                agent_id = rng.getrandbits(64).to_bytes(8, "big").hex()[:17]
                stem = os.path.join(agents, "agent-" + agent_id)
                total += write_transcript(rng, stem + ".jsonl", session_id, cwd,
                                          start + datetime.timedelta(minutes=1 + k), (per_transcript - own) // args.subagents,
                                          agent_id)
                with open(stem + ".meta.json", "w", encoding="utf-8") as meta:
                    meta.write(json.dumps({"agentType": "general-purpose", "description": "bench task"}) + "\n")
                subagent_files += 1
    print(json.dumps({"home": args.home, "transcripts": args.transcripts, "subagentFiles": subagent_files,
                      "bytes": total, "days": args.days, "projects": min(args.projects, args.transcripts)}))


if __name__ == "__main__":
    main()
