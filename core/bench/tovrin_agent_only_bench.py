#!/usr/bin/env python3
"""Headless Tovrin in "agentOnly" for a while: its own CPU time and memory.

Usage: core/bench/tovrin_agent_only_bench.py build/release/Tovrin [seconds]

Runs Tovrin on the simulated platform with a private home, settings and runtime folder (no agent
at work, so it runs `orvane list --compact` every 5 seconds and holds nothing), then reads its own
user and system time (children excluded) and its peak resident memory from /proc before stopping
it with SIGTERM.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time


def main():
    program = os.path.abspath(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 300.0
    ticks = os.sysconf("SC_CLK_TCK")
    with tempfile.TemporaryDirectory(prefix="tovrin-bench-") as root:
        for folder in ("config/tovrin", "run", "sim", "home"):
            os.makedirs(os.path.join(root, folder), mode=0o700, exist_ok=True)
        with open(os.path.join(root, "config/tovrin/defaults.json"), "w") as settings:
            settings.write('{"awakeMode": "agentOnly"}')
        env = {
            "HOME": os.path.join(root, "home"),
            "PATH": "/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_RUNTIME_DIR": os.path.join(root, "run"),
            "XDG_STATE_HOME": os.path.join(root, "state"),
            "TOVRIN_PLATFORM": "sim",
            "TOVRIN_SIM_DIR": os.path.join(root, "sim"),
            "ORVANE_DETECTOR_BACKEND": "legacy",
        }
        process = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started = time.monotonic()
        time.sleep(seconds)
        with open(f"/proc/{process.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        user, system = int(fields[11]), int(fields[12])
        peak = 0
        with open(f"/proc/{process.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    peak = int(line.split()[1])
        elapsed = time.monotonic() - started
        process.send_signal(signal.SIGTERM)
        code = process.wait(timeout=30)
    cpu = (user + system) / ticks
    print(f"{elapsed:.0f} s: own CPU {cpu:.2f} s ({100 * cpu / elapsed:.3f} %), "
          f"peak RSS {peak / 1024:.1f} MB, exit status {code}")


if __name__ == "__main__":
    main()
