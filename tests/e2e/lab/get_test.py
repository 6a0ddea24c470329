#!/usr/bin/env python3
"""From a link to a report: the line the download page shows, run as school staff would run it.

    get_test.py AGENT COLLECTOR

The collector runs in the lab's world namespace with --downloads (a release folder this test
writes: AGENT as the Linux agent of this machine's architecture, and a manifest) and --public-url
https://collector.lab.test, the address AGENT was built for. In the client namespace the test
fetches /get with curl, takes the one line out of the page's HTML, and runs exactly that line with
bash, HOME a fresh folder and the school's name on standard input: curl downloads the agent from
the collector, and the agent's report must arrive in the collector's database. curl and the agent
trust the collector through the client's system CA bundle (the lab's /etc/netns files). Needs
root; exits 77 otherwise (1 under CI=true).
"""
import hashlib
import html
import os
import platform
import re
import sqlite3
import stat
import subprocess
import sys
import unittest

import netlab

HERE = os.path.dirname(os.path.abspath(__file__))
PUBLIC_URL = "https://" + netlab.COLLECTOR_HOST
ACCEPTED = "上报成功！感谢您的配合。\n".encode()
AGENT = COLLECTOR = None


class GetLineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.NetLab().__enter__()
        cls.lab.start(cls.lab.world, [sys.executable, os.path.join(HERE, "lab_dns.py"),
                                      netlab.DNS_ADDRESS, "53", "probe.lab.test=218.0.0.189"],
                      ready="ready")
        cls.lab.set_resolv_conf("nameserver %s\n" % netlab.DNS_ADDRESS)
        cls.route = "linux-arm64" if platform.machine() in ("aarch64", "arm64") else "linux-x86_64"
        release = cls.lab.path("release")
        os.mkdir(release)
        with open(AGENT, "rb") as f:
            cls.agent_bytes = f.read()
        name = "netcheck-agent-" + cls.route
        with open(os.path.join(release, name), "wb") as f:
            f.write(cls.agent_bytes)
        with open(os.path.join(release, "manifest.txt"), "w") as f:
            f.write("# netcheck release\nversion 0.1.0\nserver_url %s/\nfile %s %s %d\n" % (
                PUBLIC_URL, name, hashlib.sha256(cls.agent_bytes).hexdigest(),
                len(cls.agent_bytes)))
        cls.db = cls.lab.path("reports.db")
        cls.lab.start(cls.lab.world, [
            COLLECTOR, "--listen", netlab.COLLECTOR_ADDRESS + ":443", "--tls-cert", cls.lab.cert,
            "--tls-key", cls.lab.key, "--db", "sqlite:" + cls.db, "--downloads", release,
            "--public-url", PUBLIC_URL], ready="listening")

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def in_client(self, *args, **kwargs):
        return subprocess.run(["ip", "netns", "exec", self.lab.client, *args], check=False,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60, **kwargs)

    def test_the_pages_line_downloads_and_runs_the_agent(self):
        # The page as a Linux browser on this architecture sees it.
        user_agent = "Mozilla/5.0 (X11; Linux %s) Firefox/120.0" % platform.machine()
        page = self.in_client("curl", "-fsS", "-A", user_agent, PUBLIC_URL + "/get")
        self.assertEqual(page.returncode, 0, page.stderr)
        found = re.findall(r'<code id="agent-line">([^<]*)</code>', page.stdout.decode())
        self.assertEqual(len(found), 1, page.stdout.decode())
        line = html.unescape(found[0])
        self.assertEqual(line, "curl -fsSLo ~/netcheck-agent %s/get/%s && chmod +x "
                               "~/netcheck-agent && ~/netcheck-agent" % (PUBLIC_URL, self.route))

        home = self.lab.path("home")
        os.mkdir(home)
        self.lab.agent_env = ["HOME=" + home]
        status, out, err = self.lab.run_agent("/bin/bash", "第九中学\n".encode(),
                                              ["/usr/bin", "/bin"], args=["-c", line])
        self.assertEqual(status, 0, err)
        self.assertTrue(out.endswith(ACCEPTED), out.decode(errors="replace"))
        downloaded = os.path.join(home, "netcheck-agent")
        with open(downloaded, "rb") as f:
            self.assertEqual(f.read(), self.agent_bytes)
        self.assertTrue(os.stat(downloaded).st_mode & stat.S_IXUSR)
        with sqlite3.connect(self.db) as conn:
            rows = conn.execute("SELECT school FROM reports").fetchall()
        self.assertEqual([r[0] for r in rows], ["第九中学"])

    def test_a_second_run_revalidates_instead_of_downloading_again(self):
        # What a browser or a proxy would do with the validators the file comes with.
        head = self.in_client("curl", "-fsSI", PUBLIC_URL + "/get/" + self.route)
        self.assertEqual(head.returncode, 0, head.stderr)
        etag = re.search(rb"(?im)^etag: (\S+)\r?$", head.stdout).group(1).decode()
        self.assertEqual(etag, '"%s"' % hashlib.sha256(self.agent_bytes).hexdigest())
        again = self.in_client("curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                               "-H", "If-None-Match: " + etag, PUBLIC_URL + "/get/" + self.route)
        self.assertEqual(again.stdout, b"304", again.stderr)


def main():
    global AGENT, COLLECTOR
    if os.geteuid() != 0:
        print("SKIP: the network lab needs root")
        if os.environ.get("CI") == "true":
            print("missing prerequisite (CI=true, so this fails)")
            return 1
        return 77
    AGENT, COLLECTOR = sys.argv[1], sys.argv[2]
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
