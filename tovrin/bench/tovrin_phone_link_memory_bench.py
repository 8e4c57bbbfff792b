#!/usr/bin/env python3
"""What the phone link costs Tovrin in memory: "devices" on with a paired phone, against "devices" off.

Usage: tovrin/bench/tovrin_phone_link_memory_bench.py BUILD_DIR [seconds]

BUILD_DIR holds Tovrin, orvane, tovrin_test_relay and tovrin_phone (a release build; configure it
with -DTOVRIN_DIRECT_CHANNEL=OFF to leave Qt WebEngine out). Runs on a private Secret Service
(scripts/with-secret-service), started by itself when needed.

Each case starts Tovrin headless on the simulated platform with a private home, waits, samples its
resident memory (VmRSS) every second for the given time (default 60 s) and gives the median and the
peak (VmHWM). The cases:

  off          "devices" off, awake mode "off": no agent watcher, no phone link.
  watcher      "devices" off, awake mode "agentOnly": the agent watcher runs, no phone link.
  paired       "devices" on (which runs the agent watcher for the phone's status), awake mode
               "off", a phone paired through the TLS test relay: the computer's control pipe is
               open on the relay, the phone (tovrin_phone) asked for the status once and went.
               No direct channel is open.

The pairing is seeded the way a finished pairing leaves it: the computer's record and the phone's
record, with the same fresh pair key, in the Secret Service; `tovrin_phone status` then proves the
computer answers through the relay before the sampling starts.
"""

import base64
import json
import os
import secrets
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def reexec_if_needed():
    """Runs again with a python that has libsecret's bindings, on a private Secret Service."""
    try:
        import gi  # noqa: F401
    except ImportError:
        if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
            os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
        sys.exit("needs python3-gi and gir1.2-secret-1 (Debian)")
    if not os.environ.get("TOVRIN_PRIVATE_SECRET_SERVICE"):
        script = os.path.join(HERE, "..", "..", "scripts", "with-secret-service")
        os.execv(script, [script, sys.executable, *sys.argv])


def store_secret(account, value):
    """One item as the application's secret store writes it."""
    import gi
    gi.require_version("Secret", "1")
    from gi.repository import Secret
    schema = Secret.Schema.new("com.tovrin.GenericPassword", Secret.SchemaFlags.NONE,
                               {"service": Secret.SchemaAttributeType.STRING,
                                "account": Secret.SchemaAttributeType.STRING})
    attributes = {"service": "com.tovrin.remote.v1", "account": account}
    Secret.password_clear_sync(schema, attributes, None)
    if not Secret.password_store_sync(schema, attributes, Secret.COLLECTION_DEFAULT,
                                      "Tovrin paired device", json.dumps(value), None):
        sys.exit("could not write to the Secret Service")


def seed_pairing(server):
    key = base64.b64encode(secrets.token_bytes(32)).decode()
    store_secret("paired-phone", {"server": server, "name": "Bench Phone", "key": key})
    store_secret("phone-simulator", {"device": {"server": server, "name": "Bench Computer", "key": key}})


def forget_pairing():
    import gi
    gi.require_version("Secret", "1")
    from gi.repository import Secret
    schema = Secret.Schema.new("com.tovrin.GenericPassword", Secret.SchemaFlags.NONE,
                               {"service": Secret.SchemaAttributeType.STRING,
                                "account": Secret.SchemaAttributeType.STRING})
    for account in ("paired-phone", "phone-simulator"):
        Secret.password_clear_sync(schema, {"service": "com.tovrin.remote.v1", "account": account}, None)


def memory(pid):
    """(VmRSS, VmHWM) in KiB."""
    values = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, rest = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                values[name] = int(rest.split()[0])
    return values["VmRSS"], values["VmHWM"]


def wait_for(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    sys.exit(f"gave up waiting for {what}")


def run_case(build, case, relay_ca, server, seconds):
    with tempfile.TemporaryDirectory(prefix="tovrin-link-bench-") as root:
        for folder in ("config/tovrin", "run", "sim", "home"):
            os.makedirs(os.path.join(root, folder), mode=0o700, exist_ok=True)
        with open(relay_ca, "rb") as source, open(os.path.join(root, "sim/relay-ca.pem"), "wb") as target:
            target.write(source.read())
        plugins = ["devices"] if case == "paired" else []
        platform = {"plugins": plugins, "cards": ["wake", *plugins], "scenes": []}
        settings = {"awakeMode": "agentOnly" if case == "watcher" else "off",
                    "platform.preferences.v1": {"data": base64.b64encode(json.dumps(platform).encode()).decode()}}
        with open(os.path.join(root, "config/tovrin/defaults.json"), "w") as out:
            json.dump(settings, out)
        if case == "paired":
            seed_pairing(server)
        else:
            forget_pairing()
        env = {
            "HOME": os.path.join(root, "home"),
            "PATH": "/usr/bin:/bin",
            "LANG": "C.UTF-8",
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_RUNTIME_DIR": os.path.join(root, "run"),
            "XDG_STATE_HOME": os.path.join(root, "state"),
            "DBUS_SESSION_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"],
            "TOVRIN_PLATFORM": "sim",
            "TOVRIN_SIM_DIR": os.path.join(root, "sim"),
            "ORVANE_DETECTOR_BACKEND": "legacy",
        }
        log_path = os.path.join(root, "tovrin.log")
        with open(log_path, "w") as log:
            process = subprocess.Popen([os.path.join(build, "Tovrin")], env=env, stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=log)
        wait_for(lambda: "without a window" in open(log_path).read(), 60, "Tovrin to start")
        answered = None
        if case == "paired":
            phone = subprocess.run([os.path.join(build, "tovrin_phone"), "--ca", relay_ca, "status"], env=env,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
            if phone.returncode != 0:
                sys.exit(f"the phone got no status (exit {phone.returncode}): {phone.stdout}{phone.stderr}")
            answered = json.loads(phone.stdout.strip().splitlines()[-1])
        time.sleep(10)  # start-up settles: the first watcher runs, the relay's welcome
        samples = []
        for _ in range(int(seconds)):
            samples.append(memory(process.pid)[0])
            time.sleep(1)
        peak = memory(process.pid)[1]
        process.send_signal(signal.SIGTERM)
        code = process.wait(timeout=30)
        return statistics.median(samples), peak, code, answered


def main():
    reexec_if_needed()
    arguments = [a for a in sys.argv[1:] if not a.startswith("--")]
    if not arguments:
        sys.exit(__doc__)
    build = os.path.abspath(arguments[0])
    seconds = float(arguments[1]) if len(arguments) > 1 else 60.0
    with tempfile.TemporaryDirectory(prefix="tovrin-link-relay-") as relay_dir:
        relay = subprocess.Popen([os.path.join(build, "tovrin_test_relay"), "--tls", relay_dir],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            port = int(relay.stdout.readline())
            relay_ca = os.path.join(relay_dir, "ca.pem")
            server = f"https://127.0.0.1:{port}"
            results = {}
            for case in ("off", "watcher", "paired"):
                results[case] = run_case(build, case, relay_ca, server, seconds)
                rss, peak, code, answered = results[case]
                extra = f", the phone read awake={answered.get('status', {}).get('awake')!r}" if answered else ""
                print(f"{case:8} RSS median {rss / 1024:.1f} MB, peak {peak / 1024:.1f} MB, "
                      f"exit status {code}{extra}", flush=True)
        finally:
            relay.terminate()
            relay.wait(timeout=30)
    off, watcher, paired = (results[c][0] for c in ("off", "watcher", "paired"))
    print(f"paired - off: {(paired - off) / 1024:+.1f} MB; paired - watcher: {(paired - watcher) / 1024:+.1f} MB; "
          f"load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
