#!/usr/bin/env python3
"""The installed collector package as an administrator meets it (run by test-package.sh as root).

usage: package_check.py UNIT_FILE DEB

Checks the user and the files the package made, starts the installed binary as that user with
the unit's ExecStart line, sends it a report, and follows the data through remove, install and
purge.
"""
import grp
import json
import os
import pwd
import shlex
import signal
import socket
import sqlite3
import stat
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../testing/record"))
import record_fields  # noqa: E402

STATE = "/var/lib/netcheck"
DB = STATE + "/netcheck.db"
CONF = "/etc/netcheck/collector.conf"


def fail(message):
    sys.exit("package_check: " + message)


def check(condition, message):
    if not condition:
        fail(message)


def mode_owner(path):
    info = os.stat(path)
    return (stat.S_IMODE(info.st_mode), pwd.getpwuid(info.st_uid).pw_name,
            grp.getgrgid(info.st_gid).gr_name)


def exec_start(unit_file):
    for line in open(unit_file, encoding="utf-8"):
        if line.startswith("ExecStart="):
            return shlex.split(line[len("ExecStart="):])
    fail("the unit has no ExecStart")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Collector:
    """The installed binary, started as the unit starts it: as netcheck, with umask 077."""

    def __init__(self, argv):
        self.port = free_port()
        env = {"PATH": "/usr/bin:/bin", "NETCHECK_COLLECTOR_LISTEN": f"127.0.0.1:{self.port}"}
        user = pwd.getpwnam("netcheck")
        self.process = subprocess.Popen(
            ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}", "--init-groups",
             "--"] + argv, env=env, cwd="/", stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            preexec_fn=lambda: os.umask(0o077), text=True)
        self.log = []
        deadline = time.time() + 30
        while time.time() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            self.log.append(line)
            if "listening on" in line:
                return
        self.process.kill()
        fail("the installed collector did not start:\n" + "".join(self.log))

    def submit(self, school):
        record = record_fields.report(school=school)
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.port}/api/client_submit",
            data=json.dumps(record).encode(), headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=20) as reply:
            check(reply.status == 200, f"the report got {reply.status}")

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        check(self.process.wait(timeout=30) == 0, "the collector did not stop cleanly")


def schools():
    with sqlite3.connect(f"file:{DB}?mode=ro", uri=True) as db:
        return [row[0] for row in db.execute("SELECT school FROM reports ORDER BY id")]


def dpkg(*args):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(list(args), check=True, env=env, stdout=subprocess.DEVNULL)


def main():
    unit_file, deb = sys.argv[1], sys.argv[2]
    user = pwd.getpwnam("netcheck")
    check(user.pw_uid < 1000, "netcheck is not a system user")
    check(user.pw_shell == "/usr/sbin/nologin", f"netcheck has the shell {user.pw_shell}")
    check(user.pw_dir == STATE, f"netcheck's home is {user.pw_dir}")
    check(mode_owner(STATE) == (0o700, "netcheck", "netcheck"), f"{STATE}: {mode_owner(STATE)}")
    check(mode_owner(CONF) == (0o640, "root", "netcheck"), f"{CONF}: {mode_owner(CONF)}")
    check(mode_owner("/usr/bin/netcheck-collector")[0] == 0o755, "the binary is not 0755")

    collector = Collector(exec_start(unit_file))
    collector.submit("第一实验小学")
    collector.stop()
    check(schools() == ["第一实验小学"], f"stored: {schools()}")
    for path in (DB, DB + "-wal", DB + "-shm"):
        if os.path.exists(path):
            check(mode_owner(path)[:2] == (0o600, "netcheck"), f"{path}: {mode_owner(path)}")

    dpkg("dpkg", "--remove", "netcheck-collector")
    check(not os.path.exists("/usr/bin/netcheck-collector"), "remove left the binary")
    check(os.path.exists(DB), "remove deleted the reports")
    dpkg("apt-get", "install", "-y", "-q", deb)
    collector = Collector(exec_start(unit_file))
    collector.submit("第二中学")
    collector.stop()
    check(schools() == ["第一实验小学", "第二中学"], f"after a new install: {schools()}")

    dpkg("dpkg", "--purge", "netcheck-collector")
    for path in (STATE, "/etc/netcheck", "/usr/bin/netcheck-collector"):
        check(not os.path.exists(path), f"purge left {path}")
    try:
        pwd.getpwnam("netcheck")
        fail("purge left the netcheck user")
    except KeyError:
        pass
    print("package_check: user, files, start as the unit, remove, install and purge all right")


if __name__ == "__main__":
    main()
