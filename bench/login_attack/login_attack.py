#!/usr/bin/env python3
"""The administrator's login while many IPv6 /64s guess the password, on loopback.

    python3 bench/login_attack/login_attack.py COLLECTOR [--sources 400] [--seconds 40]
                                                       [--threads 16] [--spread-48] [--rate R]
                                                       [--guessers-nice N]

Starts COLLECTOR (plain HTTP on 127.0.0.1, SQLite in a temporary folder, --trusted-proxy 127.0.0.1)
with the production password hash. The administrator logs in once before the attack, as a browser
does, and keeps the cookies it is given. Then THREADS clients guess as fast as they can, each
request from the next of SOURCES /64s (of one /48, or with --spread-48 each in a /48 of its own),
named in X-Forwarded-For as a trusted proxy on 127.0.0.1 would; with --rate, R guesses a second in
all, so that the guessing clients leave the processor to the collector; with --guessers-nice N, the
guessing threads run at that nice value, as if the guesses came from other machines while the
collector still shares the cores with whatever else runs here. Meanwhile, once a second, the
administrator logs in again (from a process of its own) with the right password from an address of
its own, with its cookies,
and loads the overview. Prints the administrator's login times (median, max) and answers, the
guesses' answers, and the CPU time the collector used. Only loopback traffic.
"""
import argparse
import http.client
import multiprocessing
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from urllib.parse import urlencode

PASSWORD = "bench password 登录"


def form(password):
    return urlencode({"csrf": "t0k3n", "password": password})


def login(conn, address, password, cookies):
    """One POST /login; (status, seconds, Set-Cookie pairs)."""
    cookie = "; ".join(["nc_login=t0k3n"] + [f"{k}={v}" for k, v in cookies.items()])
    started = time.monotonic()
    conn.request(
        "POST",
        "/login",
        body=form(password),
        headers={
            "Content-Type": "application/x-www-form-urlencoded",
            "Cookie": cookie,
            "X-Forwarded-For": address,
        },
    )
    res = conn.getresponse()
    res.read()
    elapsed = time.monotonic() - started
    got = {}
    for name, value in res.getheaders():
        if name.lower() == "set-cookie":
            pair = value.split(";", 1)[0]
            key, _, val = pair.partition("=")
            if "Max-Age=0" not in value:
                got[key] = val
    return res.status, elapsed, got


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def guess_all(port, args, stop, results):
    """The guessing clients (a process of their own): THREADS threads until `stop`, then the count
    of each answer into `results`."""
    guesses = {}
    lock = threading.Lock()
    counter = [0]

    def guess():
        if args["guessers_nice"]:
            os.setpriority(os.PRIO_PROCESS, threading.get_native_id(), args["guessers_nice"])
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        interval = args["threads"] / args["rate"] if args["rate"] > 0 else 0
        due = time.monotonic()
        while not stop.is_set():
            if interval:
                due += interval
                time.sleep(max(0.0, due - time.monotonic()))
            with lock:
                n = counter[0]
                counter[0] += 1
            source = n % args["sources"]
            if args["spread_48"]:
                address = f"2001:db8:{0x1000 + source:x}:1::1"
            else:
                address = f"2001:db8:4:{source:x}::{n % 7 + 1}"
            try:
                status, _, _ = login(c, address, f"guess {n}", {})
            except (OSError, http.client.HTTPException):
                c.close()
                c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                status = "error"
            with lock:
                guesses[status] = guesses.get(status, 0) + 1

    workers = [threading.Thread(target=guess) for _ in range(args["threads"])]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    results.put(guesses)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("collector")
    parser.add_argument("--sources", type=int, default=400)
    parser.add_argument("--seconds", type=float, default=40)
    parser.add_argument("--threads", type=int, default=16)
    parser.add_argument("--spread-48", action="store_true")
    parser.add_argument("--rate", type=float, default=0,
                        help="guesses a second in all (0: as fast as the clients can)")
    parser.add_argument("--guessers-nice", type=int, default=0,
                        help="nice value of the guessing threads (Linux: per thread)")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="login_attack.")
    password_file = os.path.join(folder, "admin-password")
    with open(password_file, "w") as f:
        f.write(PASSWORD + "\n")
    os.chmod(password_file, 0o600)
    collector = subprocess.Popen(
        [args.collector, "--listen", "127.0.0.1:0", "--db", f"sqlite:{folder}/netcheck.db",
         "--admin-password-file", password_file, "--trusted-proxy", "127.0.0.1",
         "--rate-limit", "0"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    port = None
    for line in collector.stdout:
        found = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
        if found:
            port = int(found.group(1))
            break
    if port is None:
        sys.exit("the collector did not start")
    threading.Thread(target=lambda: [None for _ in collector.stdout], daemon=True).start()

    admin_address = "2001:db8:ad::10"
    cookies = {}
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    status, first, cookies = login(conn, admin_address, PASSWORD, cookies)
    if status != 303:
        sys.exit(f"the first login got {status}")
    print(f"first login before the attack: {first * 1000:.0f} ms, cookies: {sorted(cookies)}")

    # The guessing clients run in a process of their own, so that the administrator's client never
    # waits for the interpreter's lock behind them: only the collector's answer is timed.
    context = multiprocessing.get_context("spawn")
    stop = context.Event()
    results = context.Queue()
    cpu_before = cpu_seconds(collector.pid)
    started = time.monotonic()
    guessers = context.Process(target=guess_all, args=(port, vars(args), stop, results))
    guessers.start()
    time.sleep(2)  # the attack under way
    times, answers, pages = [], {}, []
    while time.monotonic() - started < args.seconds:
        tick = time.monotonic()
        status, elapsed, got = login(conn, admin_address, PASSWORD, cookies)
        cookies.update(got)
        times.append(elapsed)
        answers[status] = answers.get(status, 0) + 1
        page_start = time.monotonic()
        conn.request("GET", "/", headers={"Cookie": "; ".join(f"{k}={v}" for k, v in cookies.items())})
        res = conn.getresponse()
        res.read()
        pages.append((res.status, time.monotonic() - page_start))
        time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
    stop.set()
    guesses = results.get(timeout=120)
    guessers.join()
    wall = time.monotonic() - started
    cpu = cpu_seconds(collector.pid) - cpu_before
    collector.terminate()
    collector.wait(timeout=30)

    ms = sorted(t * 1000 for t in times)
    print(f"sources: {args.sources} /64s ({'each in its own /48' if args.spread_48 else 'one /48'}),"
          f" {args.threads} guessing clients"
          f"{f' at {args.rate:g} guesses/s' if args.rate else ''}"
          f"{f' at nice {args.guessers_nice}' if args.guessers_nice else ''}, {wall:.0f} s")
    print(f"guesses: {sum(guesses.values())} answered {dict(sorted(guesses.items(), key=str))}")
    print(f"administrator's logins: {len(ms)}, answers {dict(sorted(answers.items()))}, "
          f"median {statistics.median(ms):.1f} ms, max {ms[-1]:.1f} ms")
    in_ok = [t for (s, t) in pages if s == 200]
    print(f"overview after each login: {len(in_ok)} of {len(pages)} answered 200"
          + (f", median {statistics.median(in_ok) * 1000:.1f} ms" if in_ok else ""))
    print(f"collector CPU: {cpu:.1f} s in {wall:.0f} s")


if __name__ == "__main__":
    main()
