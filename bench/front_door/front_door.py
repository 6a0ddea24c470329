#!/usr/bin/env python3
"""The collector's HTTPS front against nginx, side by side in one run.

    python3 bench/front_door/front_door.py COLLECTOR [--requests N] [--slow 500]

Both servers use the same certificate (collector/tools/make_demo_certs.sh) on 127.0.0.1. nginx
answers `return 200` for both paths and stands for the ceiling of HTTP over TLS on this machine.
h2load (--h1, 32 clients, keep-alive) measures, in turn:
  1. GET /api/ip on nginx and on the collector;
  2. POST /api/client_submit with a 3.9 KB report on nginx and on the collector (SQLite, every
     200 only after its commit, synchronous=FULL), and on a second collector whose database is
     in memory (/dev/shm), which shows how much of the gap the disk makes;
  3. GET /api/ip on the collector while 500 further connections send their request heads one byte
     a second; p50/p99 from h2load's per-request log.
Each pair runs back to back, so the ratio is what counts on a shared, noisy machine.
"""
import argparse
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "testing", "record"))
import record_fields  # noqa: E402


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise RuntimeError(f"nothing listens on {port}")


def report_body():
    routes = "Routing tables\n\nInternet:\nDestination        Gateway            Flags        Netif\n"
    while len(routes) < 3580:
        routes += f"10.{len(routes) % 250}.0.0/16        192.168.1.1        UGSc           en0\n"
    record = record_fields.report(
        school="第一中学",
        local_ip="192.168.1.23",
        public_ip="127.0.0.1",
        configured_dns="192.168.1.1",
        interfaces_info="en0|192.168.1.23|192.168.1.1",
        routes=routes,
        outbound_if="en0 (192.168.1.23)",
        c4_result="218.0.0.189 (电信)",
    )
    return json.dumps(record, ensure_ascii=False).encode()


def h2load(url, requests, log=None, body=None):
    cmd = ["h2load", "--h1", "-n", str(requests), "-c", "32", "-t", "1", url]
    if body:
        cmd += ["-d", body, "-H", "Content-Type: application/json"]
    if log:
        cmd += ["--log-file", log]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600).stdout
    rate = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    status = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    if not rate or not status:
        raise RuntimeError("h2load said:\n" + out)
    ok = int(status.group(1))
    if ok != requests:
        print(f"  warning: {ok} of {requests} answered 2xx\n{out}", file=sys.stderr)
    return float(rate.group(1))


def percentiles(log):
    times = sorted(int(line.split("\t")[2]) for line in open(log) if line.strip())
    pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] / 1000.0
    return pick(0.5), pick(0.99)


def hold_slow_connections(port, count, ca, stop):
    """TLS connections that send a request head one byte a second until `stop` is set."""
    context = ssl.create_default_context(cafile=ca)
    held = []
    for _ in range(count):
        raw = socket.create_connection(("127.0.0.1", port))
        held.append(context.wrap_socket(raw, server_hostname="localhost"))
    head = b"GET /api/ip HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"s" * 4096
    at = 0
    while not stop.is_set():
        for conn in held:
            try:
                conn.send(head[at:at + 1])
            except OSError:
                pass
        at = (at + 1) % len(head)
        stop.wait(1.0)
    for conn in held:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("collector")
    parser.add_argument("--requests", type=int, default=50000)
    parser.add_argument("--slow", type=int, default=500)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="front-door-")
    procs = []
    shm = None
    try:
        subprocess.run(["sh", os.path.join(ROOT, "collector/tools/make_demo_certs.sh"), work],
                       check=True)
        cert, key, ca = (os.path.join(work, n) for n in ("server.pem", "server.key", "ca.pem"))
        body = os.path.join(work, "report.json")
        with open(body, "wb") as f:
            f.write(report_body())

        nginx_port = free_port()
        os.makedirs(os.path.join(work, "nginx"))
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(f"""worker_processes auto;
pid {work}/nginx.pid;
error_log stderr error;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {work}/nginx;
  server {{
    listen 127.0.0.1:{nginx_port} ssl;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    location / {{ return 200; }}
  }}
}}
""")
        procs.append(subprocess.Popen(
            ["nginx", "-p", work, "-e", "stderr", "-c", os.path.join(work, "nginx.conf"),
             "-g", "daemon off;"]))
        collector_port = free_port()
        procs.append(subprocess.Popen(
            [args.collector, "--listen", f"127.0.0.1:{collector_port}", "--tls-cert", cert,
             "--tls-key", key, "--db", f"sqlite:{work}/reports.db", "--rate-limit", "0", "--daily-quota", "0",
             "--max-connections-per-address", "2000"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # The same collector with its database in memory (/dev/shm): what is left of POST when
        # the disk, its writes and its syncs, costs nothing.
        shm = tempfile.mkdtemp(prefix="front-door-", dir="/dev/shm") if os.path.isdir(
            "/dev/shm") else None
        memory_port = free_port()
        if shm:
            procs.append(subprocess.Popen(
                [args.collector, "--listen", f"127.0.0.1:{memory_port}", "--tls-cert", cert,
                 "--tls-key", key, "--db", f"sqlite:{shm}/reports.db", "--rate-limit", "0", "--daily-quota", "0",
                 "--max-connections-per-address", "2000"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            wait_for_port(memory_port)
        wait_for_port(nginx_port)
        wait_for_port(collector_port)
        nginx = f"https://127.0.0.1:{nginx_port}"
        collector = f"https://127.0.0.1:{collector_port}"
        n = args.requests

        print(f"h2load --h1 -c 32 -t 1, {n} requests each; {os.cpu_count()} cores, shared")
        h2load(collector + "/api/ip", 2000)  # warm-up
        get_nginx = h2load(nginx + "/api/ip", n)
        get_collector = h2load(collector + "/api/ip", n)
        print(f"GET /api/ip            nginx {get_nginx:10.0f}/s  collector {get_collector:10.0f}/s"
              f"  ratio {get_collector / get_nginx:.2f}  (goal >= 0.6)")
        post_nginx = h2load(nginx + "/api/client_submit", n, body=body)
        post_collector = h2load(collector + "/api/client_submit", n, body=body)
        print(f"POST /api/client_submit nginx {post_nginx:9.0f}/s  collector {post_collector:10.0f}/s"
              f"  ratio {post_collector / post_nginx:.2f}  (goal >= 0.3; "
              f"{os.path.getsize(body)}-byte body, SQLite, durable commits)")
        if shm:
            post_memory = h2load(f"https://127.0.0.1:{memory_port}/api/client_submit", n,
                                 body=body)
            print(f"  the same, database in memory (no disk): {post_memory:.0f}/s"
                  f"  ratio {post_memory / post_nginx:.2f}")

        quiet_log = os.path.join(work, "quiet.log")
        h2load(collector + "/api/ip", n // 5, log=quiet_log)
        stop = threading.Event()
        holder = threading.Thread(target=hold_slow_connections,
                                  args=(collector_port, args.slow, ca, stop))
        holder.start()
        time.sleep(3)  # every slow connection open and dripping
        log = os.path.join(work, "slow.log")
        slow_rate = h2load(collector + "/api/ip", n // 5, log=log)
        stop.set()
        holder.join()
        q50, q99 = percentiles(quiet_log)
        p50, p99 = percentiles(log)
        print(f"GET /api/ip, {args.slow} slow-header connections held: {slow_rate:.0f}/s, "
              f"p50 {p50:.2f} ms, p99 {p99:.2f} ms (goal p99 < 100 ms; "
              f"without them just before: p50 {q50:.2f} ms, p99 {q99:.2f} ms)")
    finally:
        for proc in procs:
            proc.terminate()
        for proc in procs:
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(work, ignore_errors=True)
        if shm:
            shutil.rmtree(shm, ignore_errors=True)


if __name__ == "__main__":
    main()
