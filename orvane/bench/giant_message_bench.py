#!/usr/bin/env python3
"""Time and peak memory of whole `orvane` runs over a giant message: a live Claude Code session
whose transcript ends with a user message of --claude-mb MB (default 1024 and 200) written without
a final newline, and a Codex rollout (started from the editor, so listed without a process) with a
user message of --codex-mb MB. `view`, `list`, `list --compact` and `cost` run over each; every
document must be valid JSON, and `view` must print the message cut with its note of what was left
out. Memory must not grow with the message.

The files are written to a private folder under /tmp (about 1.3 GB) and removed afterwards.
Needs /usr/bin/time (Debian package "time").

usage: orvane/bench/giant_message_bench.py build/release/orvane [--claude-mb 1024 200] [--codex-mb 100]
"""

import argparse
import json
import os
import subprocess
import time

from claude_home import ClaudeHome, transcript_lines

NOTE_END = " bytes left out]"


def write_giant(f, head, megabytes, tail):
    f.write(head)
    chunk = "p" * (1 << 20)
    for _ in range(megabytes):
        f.write(chunk)
    f.write(tail)


def claude_transcript(path, megabytes):
    stamp = int(time.time()) - 60
    when = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(stamp)) + ".000Z"
    with open(path, "w") as f:
        f.write(transcript_lines(400, stamp))
        write_giant(f, json.dumps({"type": "user", "uuid": "giant", "timestamp": when,
                                   "message": {"role": "user", "content": "@@"}}).split("@@")[0],
                    megabytes, "\"}}")  # no final newline: the agent is still writing


def codex_rollout(home, thread, megabytes):
    day = os.path.join(home, ".codex", "sessions", time.strftime("%Y/%m/%d", time.localtime()))
    os.makedirs(day, exist_ok=True)
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime()) + ".000Z"
    path = os.path.join(day, f"rollout-2026-05-01T10-00-00-{thread}.jsonl")
    with open(path, "w") as f:
        f.write(json.dumps({"timestamp": stamp, "type": "session_meta",
                            "payload": {"id": thread, "timestamp": stamp, "cwd": "/w/proj",
                                        "originator": "codex_vscode", "source": "vscode"}}) + "\n")
        f.write(json.dumps({"timestamp": stamp, "type": "turn_context",
                            "payload": {"turn_id": "t1", "cwd": "/w/proj", "model": "gpt-5"}}) + "\n")
        head = json.dumps({"timestamp": stamp, "type": "response_item",
                           "payload": {"type": "message", "role": "user",
                                       "content": [{"type": "input_text", "text": "@@"}]}}).split("@@")
        write_giant(f, head[0], megabytes, head[1] + "\n")
        f.write(json.dumps({"timestamp": stamp, "type": "event_msg",
                            "payload": {"type": "token_count",
                                        "info": {"total_token_usage": {"input_tokens": 10, "output_tokens": 5}}}}) + "\n")
        f.write(json.dumps({"timestamp": stamp, "type": "response_item",
                            "payload": {"type": "message", "role": "assistant",
                                        "content": [{"type": "output_text", "text": "Done."}]}}) + "\n")
    return path


def timed(orvane, args, env):
    run = subprocess.run(["/usr/bin/time", "-f", "%e %M", orvane, *args], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if run.returncode != 0:
        raise SystemExit(f"orvane {' '.join(args)} failed ({run.returncode}): {run.stderr.decode()[-500:]}")
    wall, peak = run.stderr.decode().strip().splitlines()[-1].split()
    document = json.loads(run.stdout)
    return float(wall), int(peak) / 1024, document


def cut_messages(document):
    return sum(1 for m in document.get("messages", []) if m["content"].endswith(NOTE_END))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("orvane")
    parser.add_argument("--claude-mb", type=int, nargs="*", default=[1024, 200])
    parser.add_argument("--codex-mb", type=int, default=100)
    args = parser.parse_args()
    orvane = os.path.abspath(args.orvane)

    print(f"load average {os.getloadavg()[0]:.1f}")
    print(f"{'fixture':34} {'command':16} {'wall s':>7} {'peak MB':>8}  note")
    with ClaudeHome("orvane-giant-message-bench-") as home:
        transcript = home.add_session("project", seconds=3600)
        claude_id = os.path.basename(transcript)[:-len(".jsonl")]
        for megabytes in args.claude_mb:
            claude_transcript(transcript, megabytes)
            name = f"Claude Code, {megabytes} MB last line"
            for command in (["view", claude_id], ["list"], ["list", "--compact"], ["cost"]):
                wall, peak, document = timed(orvane, command, home.env)
                note = f"{cut_messages(document)} cut" if command[0] == "view" else ""
                print(f"{name:34} {' '.join(command)[:16]:16} {wall:7.2f} {peak:8.1f}  {note}")
        if os.path.exists(transcript):
            os.remove(transcript)

        thread = "0199e000-0000-7000-8000-000000000001"
        codex_rollout(home.path, thread, args.codex_mb)
        name = f"Codex, {args.codex_mb} MB user message"
        archive = os.path.join(home.path, ".codex", "orvane-archive-cache.json")
        for command in (["view", f"codex:{thread}"], ["list"], ["list", "--compact"], ["cost"]):
            # `cost` reads the rollout through the archive: none kept, so it is read anew.
            if os.path.exists(archive):
                os.remove(archive)
            wall, peak, document = timed(orvane, command, home.env)
            note = f"{cut_messages(document)} cut" if command[0] == "view" else ""
            print(f"{name:34} {' '.join(command)[:16]:16} {wall:7.2f} {peak:8.1f}  {note}")
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
