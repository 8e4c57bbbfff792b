#!/usr/bin/env python3
"""What the direct channel costs a Tovrin that never uses it: a build with the channel's module
against a build without the channel.

Usage: tovrin/bench/tovrin_direct_module_bench.py BUILD_WITH BUILD_WITHOUT [runs] [seconds]

Each build's Tovrin runs headless on the simulated platform in "agentOnly" with a private home and
no phone paired, `runs` times (default 5). Per run: the time from starting it to its first event
(the line it prints from the first turn of its event loop), the shared objects mapped then, and,
once per build, the median VmRSS sampled every second for `seconds` (default 30) after 10 s of
settling. One more run per build under LD_DEBUG=statistics counts the relocations the dynamic
loader applied before the program began.
"""

import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def start(program, root, extra_env=None):
    for folder in ("config/tovrin", "run", "sim", "home"):
        os.makedirs(os.path.join(root, folder), mode=0o700, exist_ok=True)
    with open(os.path.join(root, "config/tovrin/defaults.json"), "w") as out:
        json.dump({"awakeMode": "agentOnly"}, out)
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
        **(extra_env or {}),
    }
    log = open(os.path.join(root, "tovrin.log"), "w+")
    began = time.monotonic()
    process = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    return process, log, began


def first_event(log, began, process):
    """Seconds to the "runs without a window" line."""
    while time.monotonic() - began < 60:
        log.seek(0)
        if "without a window" in log.read():
            return time.monotonic() - began
        if process.poll() is not None:
            break
        time.sleep(0.002)
    sys.exit("Tovrin did not start")


def shared_objects(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return len({line.split()[-1] for line in maps if ".so" in line.split()[-1]})


def rss(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def stop(process):
    process.send_signal(signal.SIGTERM)
    process.wait(timeout=30)


def measure(program, runs, seconds):
    times, objects = [], []
    median_rss = None
    for run in range(runs):
        with tempfile.TemporaryDirectory(prefix="tovrin-module-bench-") as root:
            process, log, began = start(program, root)
            times.append(first_event(log, began, process))
            objects.append(shared_objects(process.pid))
            if run == 0:
                time.sleep(10)
                samples = []
                for _ in range(int(seconds)):
                    samples.append(rss(process.pid))
                    time.sleep(1)
                median_rss = statistics.median(samples)
            stop(process)
    with tempfile.TemporaryDirectory(prefix="tovrin-module-bench-") as root:
        process, log, began = start(program, root, {"LD_DEBUG": "statistics"})
        first_event(log, began, process)
        stop(process)
        log.seek(0)
        found = re.search(r"\bnumber of relocations:\s*(\d+)", log.read())
        relocations = int(found.group(1)) if found else -1
    return statistics.median(times), min(times), max(times), statistics.median(objects), median_rss, relocations


def main():
    arguments = sys.argv[1:]
    if len(arguments) < 2:
        sys.exit(__doc__)
    runs = int(arguments[2]) if len(arguments) > 2 else 5
    seconds = float(arguments[3]) if len(arguments) > 3 else 30.0
    for name, build in (("with the module", arguments[0]), ("without the channel", arguments[1])):
        program = os.path.join(os.path.abspath(build), "Tovrin")
        median, low, high, objects, memory, relocations = measure(program, runs, seconds)
        print(f"{name:20} first event {median * 1000:.0f} ms (median of {runs}, {low * 1000:.0f}-{high * 1000:.0f}), "
              f"{objects:.0f} shared objects, {relocations} relocations, idle VmRSS {memory / 1024:.1f} MB",
              flush=True)
    print(f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
