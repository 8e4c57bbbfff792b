#!/usr/bin/env python3
"""Tovrin left alone for a while: its own CPU time and memory.

Usage: tovrin/bench/tovrin_idle_bench.py build/release/Tovrin [seconds] [--always-with-icon | --wifi-engine]

Runs Tovrin on the simulated platform with a private home, settings and runtime folder, then reads
its own user and system time (children excluded) and its peak resident memory from /proc before
stopping it with SIGTERM.

By default it runs headless in "agentOnly" with no agent at work, so it runs
`orvane list --compact` every 5 seconds and holds nothing. With --always-with-icon it runs in
"always" with its icon in a tray host (trayer) on a virtual display (Xvfb), where the model is
synced every second.

With --wifi-engine it runs headless in "off" with only the Wi-Fi feature on (so the agent watcher
stays off) and the Wi-Fi engine running: a
simulated world already on the network of its one rule ("Force switch"), so every 20-second scan
decides to stay. The CPU time of the first 20 seconds (start-up, the first scans) is left out and
the rest is scaled to an hour.
"""

import base64
import json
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
    server = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"],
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


def write_wifi_world(root):
    """A world on "Office", the network of the one rule, starred and verified."""
    world = {"onAC": True, "location": {"servicesEnabled": True, "authorization": 3},
             "wifi": {"device": "wlan0", "power": True, "current": "Office", "joinDelay": 0.5,
                      "networks": [{"ssid": "Office", "security": "open", "strength": -40},
                                   {"ssid": "Cafe", "security": "open", "strength": -70}]}}
    with open(os.path.join(root, "sim/world.json"), "w") as out:
        json.dump(world, out)
    ids = iter(f"00000000-0000-4000-8000-00000000000{n}" for n in range(1, 4))
    rule = {"id": next(ids), "name": "Office", "enabled": True, "networks": ["Office"],
            "condition": {"id": next(ids), "predicate": {"group": {"_0": "all", "_1": []}}}}
    rules = {"id": next(ids), "name": "Default", "rules": [rule]}
    prefs = {"mode": "force", "sets": [rules], "selectedID": rules["id"], "verified": ["Office"],
             "starred": ["Office"]}
    data = base64.b64encode(json.dumps(prefs).encode()).decode()
    # Only the Wi-Fi feature: the phone link would have the agent watcher run for its status.
    platform = {"plugins": ["wifi"], "cards": ["wake", "wifi"], "scenes": []}
    platform_data = base64.b64encode(json.dumps(platform).encode()).decode()
    return {"awakeMode": "off", "wifi.preferences.v1": {"data": data},
            "platform.preferences.v1": {"data": platform_data}}


def own_cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def main():
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    with_icon = "--always-with-icon" in sys.argv
    wifi_engine = "--wifi-engine" in sys.argv
    program = os.path.abspath(arguments[0])
    seconds = float(arguments[1]) if len(arguments) > 1 else 300.0
    display, helpers = start_display() if with_icon else (None, [])
    ticks = os.sysconf("SC_CLK_TCK")
    with tempfile.TemporaryDirectory(prefix="tovrin-bench-") as root:
        for folder in ("config/tovrin", "run", "sim", "home"):
            os.makedirs(os.path.join(root, folder), mode=0o700, exist_ok=True)
        settings = {"awakeMode": "always" if with_icon else "agentOnly"}
        if wifi_engine:
            settings = write_wifi_world(root)
        with open(os.path.join(root, "config/tovrin/defaults.json"), "w") as out:
            json.dump(settings, out)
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
        skipped = 0
        if wifi_engine:
            time.sleep(20)
            skipped = own_cpu_ticks(process.pid)
            started = time.monotonic()
        time.sleep(seconds)
        used = own_cpu_ticks(process.pid) - skipped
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
    cpu = used / ticks
    print(f"{elapsed:.0f} s: own CPU {cpu:.2f} s ({100 * cpu / elapsed:.3f} %, "
          f"{cpu * 3600 / elapsed:.2f} s per hour), peak RSS {peak / 1024:.1f} MB, exit status {code}")


if __name__ == "__main__":
    main()
