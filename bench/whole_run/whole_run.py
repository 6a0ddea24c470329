#!/usr/bin/env python3
"""Whole-run benchmark of netcheck-agent on a network path of known delay.

    whole_run.py AGENT COLLECTOR DELAYLINE [--delay-ms 50] [--runs 7]

AGENT must be built with NETCHECK_SERVER_URL=https://collector.lab.test/// and
NETCHECK_PROBE_DOMAIN=probe.lab.test (the network lab's agent). Needs root.

Topology: the client namespace reaches the world namespace only through a tun device on each side,
joined by the delay line, which holds every packet D ms in each direction. The world holds the
collector (10.78.0.1:443) and a DNS server (10.78.0.53), which answers the collector's host name and
the probe domain; the client's resolv.conf names it. Each figure is measured twice: with the
collector's name in the client's hosts file, and without, so that each request looks the name up
again (the namespace has no resolver cache), as it would in a school.

Figures:
  round trips  (t_D - t_0) / (2 D) of the agent's whole run, median of RUNS at each delay; the
               floor is 7 with the name in the hosts file (lookup: TCP, TLS, GET; probe; upload:
               TCP, TLS, POST) and 9 without (a name lookup, A and AAAA at once, before each call)
  ratio        agent / the same job scripted with curl, dig, netstat and curl, at delay D; its
               floor is 8 and 10 (dig asks A and AAAA one after the other)
  CPU, memory  user+system time and peak resident memory of one agent run, and of one curl
               process fetching one HTTPS address, side by side
  worst cases  wall time with no route at all, with a probe DNS server that never answers, and
               with a collector whose address drops every packet
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tests/e2e/lab"))
import netlab  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../testing/record"))
import record_fields  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LAB_DNS = os.path.join(HERE, "../../tests/e2e/lab/lab_dns.py")
CLIENT = "10.78.0.2"
COLLECTOR = "10.78.0.1"
DNS = "10.78.0.53"
BLACKHOLE = "10.78.0.99"
HOST = netlab.COLLECTOR_HOST
PROBE = "probe.lab.test"


class DelayLab(netlab.NetLab):
    def __init__(self, delayline):
        super().__init__()
        self.delayline = delayline
        self.line = None

    def _build(self):
        c, w = self.client, self.world
        run = netlab.run
        run("ip", "netns", "add", c)
        run("ip", "netns", "add", w)
        for ns in (c, w):
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "-n", c, "tuntap", "add", "dev", "en0", "mode", "tun")
        run("ip", "-n", w, "tuntap", "add", "dev", "w0", "mode", "tun")
        run("ip", "-n", c, "addr", "add", CLIENT + "/32", "dev", "en0")
        for address in (COLLECTOR, DNS):
            run("ip", "-n", w, "addr", "add", address + "/32", "dev", "w0")
        run("ip", "-n", c, "link", "set", "en0", "up")
        run("ip", "-n", w, "link", "set", "w0", "up")
        run("ip", "-n", c, "route", "add", "default", "dev", "en0")
        run("ip", "-n", w, "route", "add", CLIENT + "/32", "dev", "w0")
        os.makedirs(self.etc + "/ssl/certs")
        self.make_certificates()
        shutil.copy(self.path("ca.pem"), self.etc + "/ssl/certs/ca-certificates.crt")
        with open(self.etc + "/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n")
        self.set_resolv_conf("nameserver %s\n" % DNS)

    def set_delay(self, delay_ms):
        if self.line is not None:
            self.stop(self.line)
        self.line = self.start(None, [self.delayline, str(delay_ms), self.client, "en0",
                                      self.world, "w0"], ready="ready")


def timed(cmd, stdin=subprocess.DEVNULL):
    """Runs cmd; returns (wall seconds, cpu seconds, peak RSS KiB, exit status, stdout)."""
    start = time.monotonic()
    p = subprocess.Popen(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, p.returncode, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("agent")
    parser.add_argument("collector")
    parser.add_argument("delayline")
    parser.add_argument("--delay-ms", type=int, default=50)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("SKIP: the benchmark's network lab needs root")
        return 77
    with DelayLab(args.delayline) as lab:
        return bench(lab, args)


def bench(lab, args):
    bin_dir = lab.path("bin")
    os.mkdir(bin_dir)
    with open(os.path.join(bin_dir, "netstat"), "w") as f:
        f.write("#!/bin/sh\nexec /bin/netstat \"$@\" 2>/dev/null || printf 'Routing tables\\n'\n")
    os.chmod(os.path.join(bin_dir, "netstat"), 0o755)
    path = bin_dir + ":/usr/bin:/bin"
    dns_args = [HOST + "=" + COLLECTOR, PROBE + "=218.0.0.189,2001:db8::c612:1"]
    dns = lab.start(lab.world, [sys.executable, LAB_DNS, DNS, "53"] + dns_args, ready="ready")
    lab.start(lab.world, [args.collector, "--listen", COLLECTOR + ":443", "--tls-cert", lab.cert,
                          "--tls-key", lab.key, "--db", "sqlite:" + lab.path("bench.db"),
                          "--rate-limit", "0", "--daily-quota", "0"], ready="listening")
    in_client = ["ip", "netns", "exec", lab.client, "env", "-i", "PATH=" + path]
    agent = in_client + [args.agent]

    body = json.dumps(record_fields.report(school="bench"))
    script = ("curl -s https://%s/api/ip; dig +short +tries=1 @%s %s A; dig +short +tries=1 @%s %s "
              "AAAA; netstat -rn > /dev/null; curl -s -H 'Content-Type: application/json' -d '%s' "
              "https://%s/api/client_submit" % (HOST, DNS, PROBE, DNS, PROBE, body, HOST))
    scripted = in_client + ["sh", "-c", script]

    def median_wall(cmd, check=None):
        walls = []
        for _ in range(args.runs):
            wall, _, _, status, out = timed(cmd)
            if status != 0 or (check is not None and check not in out):
                raise RuntimeError("run failed (%d): %r" % (status, out[-300:]))
            walls.append(wall)
        return statistics.median(walls)

    def name_collector_in_hosts(named):
        with open(lab.etc + "/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n")
            if named:
                f.write("%s %s\n" % (COLLECTOR, HOST))

    accepted = "上报成功".encode()
    d = args.delay_ms / 1000.0
    print("Whole run through the delay line (median of %d runs each)" % args.runs)
    for named, label, floors in ((True, "collector's name in the hosts file", (7, 8)),
                                 (False, "collector's name looked up by each call", (9, 10))):
        name_collector_in_hosts(named)
        results = {}
        for delay in (0, args.delay_ms):
            lab.set_delay(delay)
            results[delay] = (median_wall(agent, accepted), median_wall(scripted, b'"id"'))
        (a0, s0), (ad, sd) = results[0], results[args.delay_ms]
        print("  %s" % label)
        print("    D = 0 ms:   agent %.3f s   scripted %.3f s" % (a0, s0))
        print("    D = %d ms:  agent %.3f s   scripted %.3f s" % (args.delay_ms, ad, sd))
        print("    round trips (t_D - t_0) / (2 D): agent %.2f (floor %d)  scripted %.2f (floor %d)"
              % ((ad - a0) / (2 * d), floors[0], (sd - s0) / (2 * d), floors[1]))
        print("    ratio agent / scripted at D = %d ms: %.2f" % (args.delay_ms, ad / sd))
    name_collector_in_hosts(False)

    lab.set_delay(0)
    curl = in_client + ["curl", "-s", "-o", "/dev/null", "https://%s/api/ip" % HOST]
    agent_usage = [timed(agent)[1:3] for _ in range(args.runs)]
    curl_usage = [timed(curl)[1:3] for _ in range(args.runs)]
    print("CPU time and peak resident memory (median of %d runs)" % args.runs)
    for name, usage in (("agent, whole run", agent_usage), ("curl, one HTTPS GET", curl_usage)):
        print("  %-20s cpu %.1f ms   peak RSS %.1f MiB" % (
            name, 1000 * statistics.median(u[0] for u in usage),
            statistics.median(u[1] for u in usage) / 1024))
    print("  ratio of peak RSS agent / curl: %.2f" % (
        statistics.median(u[1] for u in agent_usage) / statistics.median(u[1] for u in curl_usage)))

    print("Worst cases (one run each)")
    # The probe's server is silent; the collector's name comes from the hosts file, so that the
    # figure is the probe's own bound.
    lab.set_resolv_conf("nameserver 10.78.0.77\n")  # nothing answers there
    with open(lab.etc + "/hosts", "w") as f:
        f.write("127.0.0.1 localhost\n%s %s\n" % (COLLECTOR, HOST))
    print("  probe DNS server that never answers: %.2f s" % timed(agent)[0])
    with open(lab.etc + "/hosts", "w") as f:
        f.write("127.0.0.1 localhost\n")
    lab.set_resolv_conf("nameserver %s\n" % DNS)
    lab.stop(dns)  # answer the collector's name with an address that drops every packet
    lab.start(lab.world, [sys.executable, LAB_DNS, DNS, "53", HOST + "=" + BLACKHOLE,
                          PROBE + "=218.0.0.189"], ready="ready")
    print("  collector that drops every packet: %.2f s" % timed(agent)[0])
    netlab.run("ip", "-n", lab.client, "route", "del", "default")
    print("  no route at all: %.2f s" % timed(agent)[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())
