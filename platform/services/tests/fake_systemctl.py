#!/usr/bin/env python3
# Stands in for systemctl under a test's machine root (KEEPLINE_ROOT): logs
# each call's words to "<root>/systemctl.log" and plays systemd's part for
# the units of "<root>/etc/systemd/system": "start" runs the unit's
# ExecStart with its Environment and a notify socket and returns once the
# program sent READY=1 (Type=notify), "stop" sends SIGTERM, "show" answers
# ActiveState and MainPID.
import os
import shlex
import signal
import socket
import subprocess
import sys
import time

root = os.environ["KEEPLINE_ROOT"]
words = sys.argv[1:]
with open(os.path.join(root, "systemctl.log"), "a") as log:
    log.write(" ".join(words) + "\n")

units = [w for w in words if w.endswith(".service")]
verb = words[0] if words else ""


def pid_file(unit):
    return os.path.join(root, "run", unit + ".pid")


def main_pid(unit):
    try:
        pid = int(open(pid_file(unit)).read())
        state = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()[0]
        return pid if state != "Z" else 0
    except (OSError, ValueError):
        return 0


if verb == "start":
    unit = units[0]
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
    env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    command = None
    for line in open(os.path.join(root, "etc/systemd/system", unit)):
        line = line.rstrip("\n")
        if line.startswith("Environment="):
            key, _, value = shlex.split(line[len("Environment="):])[0].partition("=")
            env[key] = value
        elif line.startswith("ExecStart="):
            command = shlex.split(line[len("ExecStart="):])
    path = os.path.join(root, "run", "notify-" + unit)
    if os.path.exists(path):
        os.unlink(path)
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(path)
    env["NOTIFY_SOCKET"] = path
    child = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True, cwd="/")
    with open(pid_file(unit), "w") as f:
        f.write(str(child.pid))
    notify.settimeout(0.2)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            if b"READY=1" in notify.recv(4096):
                sys.exit(0)
        except socket.timeout:
            if child.poll() is not None:
                sys.exit(1)
    sys.exit(1)
elif verb == "stop":
    pid = main_pid(units[0])
    if pid:
        os.kill(pid, signal.SIGTERM)
elif verb == "show":
    pid = main_pid(units[0])
    print("ActiveState=" + ("active" if pid else "inactive"))
    print("MainPID=%d" % pid)
sys.exit(0)
