#!/usr/bin/env python3
"""Tovrin left alone for a while: its own CPU time and memory.

Usage: core/bench/tovrin_idle_bench.py build/release/Tovrin [seconds] [--always-with-icon]

Runs Tovrin on the simulated platform with a private home, settings and runtime folder, then reads
its own user and system time (children excluded) and its peak resident memory from /proc before
stopping it with SIGTERM.

By default it runs headless in "agentOnly" with no agent at work, so it runs
`orvane list --compact` every 5 seconds and holds nothing. With --always-with-icon it runs in
"always" with its icon in a tray host (trayer) on a virtual display (Xvfb), where the model is
synced every second.
"""

import os
import signal
import subprocess
import sys
import tempfile
import time


def start_display():
    """Xvfb and trayer on a free display; returns (display, processes)."""
    for number in range(150, 250):
        if not os.path.exists(f"/tmp/.X11-unix/X{number}"):
            break
    display = f":{number}"
    server = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    env = dict(os.environ, DISPLAY=display)
    for _ in range(200):
        if subprocess.run(["xdpyinfo"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            break
        time.sleep(0.1)
    tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--height", "24"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return display, [tray, server]


def main():
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    with_icon = "--always-with-icon" in sys.argv
    program = os.path.abspath(arguments[0])
    seconds = float(arguments[1]) if len(arguments) > 1 else 300.0
    display, helpers = start_display() if with_icon else (None, [])
    ticks = os.sysconf("SC_CLK_TCK")
    with tempfile.TemporaryDirectory(prefix="tovrin-bench-") as root:
        for folder in ("config/tovrin", "run", "sim", "home"):
            os.makedirs(os.path.join(root, folder), mode=0o700, exist_ok=True)
        with open(os.path.join(root, "config/tovrin/defaults.json"), "w") as settings:
            settings.write('{"awakeMode": "always"}' if with_icon else '{"awakeMode": "agentOnly"}')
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
        if display:
            env["DISPLAY"] = display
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
    for helper in helpers:
        helper.terminate()
        helper.wait(timeout=30)
    cpu = (user + system) / ticks
    print(f"{elapsed:.0f} s: own CPU {cpu:.2f} s ({100 * cpu / elapsed:.3f} %), "
          f"peak RSS {peak / 1024:.1f} MB, exit status {code}")


if __name__ == "__main__":
    main()
