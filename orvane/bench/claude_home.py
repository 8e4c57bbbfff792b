"""What the whole-process benchmarks of `orvane list` and `orvane watch` share: a private home
with live `claude` processes (renamed copies of /bin/sleep in their working folders) and one
Claude Code transcript each, the environment that runs the watcher there with the legacy backend
(so no `claude` tool runs), transcripts to fill it with, and one timed run of `orvane list`.
"""

import json
import os
import resource
import shutil
import subprocess
import tempfile
import time
import uuid


# The search path of every timed `orvane` run: no `claude` on it. Where `orvane` finds Claude
# Code's `claude` (on the search path, or in the folders it looks in to put one there) it runs
# `claude --version` at every start, about 18 ms and a 35 MB child, which a benchmark would time
# as orvane's own work.
SEARCH_PATH = "/usr/bin:/bin"


def claude_in_reach(home, search_path=SEARCH_PATH):
    """The `claude` that an `orvane` run with this home and search path would start, or None."""
    folders = search_path.split(":") + [os.path.join(home, ".local", "bin"), os.path.join(home, ".claude", "local"),
                                        "/opt/homebrew/bin", "/usr/local/bin"]
    for folder in folders:
        candidate = os.path.join(folder or ".", "claude")
        if os.path.isfile(candidate):
            return candidate
    return None


def encode(path):
    """A working folder's name under ~/.claude/projects."""
    return "".join(c if c.isascii() and c.isalnum() else "-" for c in path)


def timestamp(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".000Z"


def user_record(index, when, text):
    return {"type": "user", "uuid": f"u{index}", "timestamp": when, "message": {"role": "user", "content": text}}


def assistant_record(index, when, text):
    return {"type": "assistant", "uuid": f"a{index}", "timestamp": when,
            "message": {"model": "claude-x", "id": f"m{index}", "role": "assistant", "stop_reason": "end_turn",
                        "content": [{"type": "text", "text": text}]}}


def transcript_lines(count, stamp):
    """`count` short prompts and answers, one a second up to `stamp`."""
    lines = []
    for i in range(count):
        when = timestamp(stamp - count + i)
        if i % 2 == 0:
            record = user_record(i, when, f"step {i}: please carry on with the change")
        else:
            record = assistant_record(i, when, "Done with this step. " * 8)
        lines.append(json.dumps(record))
    return "\n".join(lines) + "\n"


def big_transcript(megabytes, stamp):
    """About `megabytes` MB of prompts, long answers and now and then an AI title."""
    target = int(megabytes * 1024 * 1024)
    when = timestamp(stamp)
    answer = "Reading the file and changing what the test needs. " * 160
    parts, size, i = [], 0, 0
    while size < target:
        if i % 400 == 399:
            record = {"type": "ai-title", "aiTitle": f"Title {i}", "sessionId": "s"}
        elif i % 2 == 0:
            record = user_record(i, when, f"step {i}: please carry on with the change")
        else:
            record = assistant_record(i, when, answer)
        line = json.dumps(record) + "\n"
        parts.append(line)
        size += len(line)
        i += 1
    return "".join(parts)


class ClaudeHome:
    """A private home, removed with its `claude` processes when the `with` block ends."""

    def __init__(self, prefix):
        self.path = tempfile.mkdtemp(prefix=prefix)
        self.sleepers = []
        self.program = os.path.join(self.path, "bin", "claude")
        os.makedirs(os.path.dirname(self.program))
        shutil.copy("/bin/sleep", self.program)
        self.env = {"HOME": self.path, "PATH": SEARCH_PATH, "ORVANE_DETECTOR_BACKEND": "legacy"}
        self.title_store = os.path.join(self.path, ".cache", "orvane", "titles.json")

    def add_session(self, name, body=None, copy_of=None, seconds=600):
        """A live `claude` for `seconds` in the working folder `name`, and its transcript: `body`,
        or a copy of the transcript `copy_of`, or none written yet. Returns the transcript's path."""
        cwd = os.path.join(self.path, name)
        os.makedirs(cwd)
        folder = os.path.join(self.path, ".claude", "projects", encode(cwd))
        os.makedirs(folder)
        transcript = os.path.join(folder, f"{uuid.uuid4()}.jsonl")
        if copy_of is not None:
            shutil.copyfile(copy_of, transcript)
        elif body is not None:
            with open(transcript, "w") as f:
                f.write(body)
        self.sleepers.append(subprocess.Popen([self.program, str(seconds)], cwd=cwd, executable=self.program))
        return transcript

    def evict_transcripts(self):
        """Drops the transcripts' pages from the page cache (written back first, since only clean
        pages can be dropped)."""
        for folder, _, names in os.walk(os.path.join(self.path, ".claude", "projects")):
            for name in names:
                fd = os.open(os.path.join(folder, name), os.O_RDONLY)
                try:
                    os.fsync(fd)
                    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                finally:
                    os.close(fd)

    def forget_titles(self):
        if os.path.exists(self.title_store):
            os.remove(self.title_store)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for s in self.sleepers:
            s.kill()
            s.wait()
        shutil.rmtree(self.path, ignore_errors=True)
        return False


def timed_list(command, env, expected, peak=False):
    """One run of `command`, an `orvane list`: its wall time in seconds and, with `peak`, its peak
    resident memory in MB as GNU time reports it for the program alone (a child forked from this
    script would count the script's own memory until its exec). Ends the benchmark unless the
    run succeeds with `expected` sessions."""
    return timed_list_with_processor_time(command, env, expected, peak)[:2]


def timed_list_with_processor_time(command, env, expected, peak=False):
    """As `timed_list`, with the run's processor time (user and system) in seconds as a third value:
    steadier than the wall time on a busy machine."""
    argv = ["/usr/bin/time", "-f", "%M", *command] if peak else command
    used = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    run = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - used.ru_utime) + (after.ru_stime - used.ru_stime)
    if run.returncode != 0:
        raise SystemExit(f"orvane failed ({run.returncode}): {run.stderr.decode()}")
    sessions = json.loads(run.stdout)["sessions"]
    if len(sessions) != expected:
        raise SystemExit(f"expected {expected} sessions, got {len(sessions)}")
    return wall, int(run.stderr.decode().strip().splitlines()[-1]) / 1024 if peak else None, cpu
