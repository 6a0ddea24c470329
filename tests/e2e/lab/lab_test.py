#!/usr/bin/env python3
"""Whole-program tests: the installed agent run as a person would, in the network lab.

    lab_test.py AGENT COLLECTOR [--libcurl-7.74 FETCH_DIR | --qemu-arm64 FETCH_DIR |
                                 --only-libcurl-gnutls]

With --libcurl-7.74 every case runs again with the agent loaded against Debian 11's libcurl 7.74.0
(fetched into FETCH_DIR by `scripts/fetch-libcurl.sh bullseye amd64`, loaded through
LD_LIBRARY_PATH), older than the options the agent guards at run time: each case must give the
same bytes. With --qemu-arm64, AGENT is the portable arm64 agent, run under qemu-aarch64-static
with Debian 12's arm64 libcurl and the libraries it loads (fetched into FETCH_DIR by
`scripts/fetch-libcurl.sh bookworm arm64`) as its file system; files that folder lacks, such as the
client's /etc, are this machine's. Without network access to Debian's archive (or without
qemu-aarch64-static) that run is skipped with a message, and fails under CI=true. With
--only-libcurl-gnutls (the portable agent, which loads its libcurl at start) libcurl.so.4 is
hidden from every run, so that the agent takes Debian's libcurl-gnutls.so.4; one more case hides
that too, and the agent must say in Chinese that libcurl is missing and stop. In every mode one
case asks the system's loader which libcurl the agent loaded.

AGENT is built with NETCHECK_SERVER_URL=https://collector.lab.test/// and
NETCHECK_PROBE_DOMAIN=probe.lab.test and no CA file, so it trusts the lab's collector through the
system's trust path (the client's /etc/ssl). Each case compares the whole console text and the
body the collector stored byte for byte with what the case implies. Needs root; exits 77 otherwise.
"""
import json
import os
import re
import sqlite3
import subprocess
import sys
import unittest

import expect
import netlab

HERE = os.path.dirname(os.path.abspath(__file__))
FETCH_LIBCURL = os.path.join(HERE, "../../../scripts/fetch-libcurl.sh")
sys.path.insert(0, os.path.join(HERE, "../../../testing/record"))
import record_fields  # noqa: E402

PROBE_DOMAIN = "probe.lab.test"
UPLOAD_ADDRESS = "https://collector.lab.test/api/client_submit"
ROUTES = (b"Routing tables\n\nInternet:\nDestination        Gateway            Flags   Netif\n"
          b"default            10.77.0.1          UGScg     en0\n")
ACCEPTED = "上报成功！感谢您的配合。\n".encode()
NO_LIBCURL = ("这台电脑缺少 libcurl（网络传输库），检测工具无法运行。"
              "请把这段文字截图发给区里的网络管理员。\n").encode()
CURL_SONAMES = ("libcurl.so.4", "libcurl-gnutls.so.4")

AGENT = COLLECTOR = None
LIBRARY_DIR = None  # the older libcurl's folder, when the agent runs against it
HIDDEN = []  # the libcurl names hidden from the agent's runs
LOADED_LIBCURL = rb"/\S*/libcurl\.so\.4"  # the path of the libcurl the agent must load


class LabTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.NetLab().__enter__()
        if LIBRARY_DIR:
            cls.lab.agent_env = ["LD_LIBRARY_PATH=" + LIBRARY_DIR]
        if HIDDEN:
            cls.lab.agent_prefix = [cls.lab.hide_libraries(HIDDEN)]
        cls.lab.start(cls.lab.world, [sys.executable, os.path.join(HERE, "lab_dns.py"),
                                      netlab.DNS_ADDRESS, "53",
                                      PROBE_DOMAIN + "=218.0.0.189,198.18.0.7,2001:db8::c612:1"],
                      ready="ready")
        cls.bin = cls.lab.path("bin")
        os.mkdir(cls.bin)
        netstat = os.path.join(cls.bin, "netstat")
        with open(netstat, "wb") as f:
            f.write(b"#!/bin/sh\n[ \"$*\" = '-rn -f inet' ] || exit 64\nprintf '%s' '"
                    + ROUTES + b"'\necho 'ignored' >&2\n")
        os.chmod(netstat, 0o755)
        cls.db = cls.lab.path("reports.db")
        cls.collector = cls.start_collector(cls.db, [])

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    @classmethod
    def start_collector(cls, db, extra):
        return cls.lab.start(cls.lab.world, [
            COLLECTOR, "--listen", netlab.COLLECTOR_ADDRESS + ":443", "--tls-cert", cls.lab.cert,
            "--tls-key", cls.lab.key, "--db", "sqlite:" + db] + extra, ready="listening")

    def run_agent(self, school_line):
        status, out, err = self.lab.run_agent(AGENT, school_line, [self.bin, "/usr/bin", "/bin"])
        self.assertEqual(status, 0, err)
        return out

    # The collector keeps a report as its fields, not as the body it came in: the last report's
    # fields as text, to compare with what the expected body decodes to. (The body's exact bytes,
    # escapes included, are the record writer's own tests'.)
    FIELDS = record_fields.KEYS

    def last_body(self, db):
        columns = ", ".join(self.FIELDS)
        with sqlite3.connect(db) as conn:
            row = conn.execute(
                f"SELECT {columns} FROM reports JOIN report_details ON report_id = reports.id "
                "ORDER BY reports.id DESC LIMIT 1").fetchone()
        self.assertIsNotNone(row)
        return dict(zip(self.FIELDS, row))

    def expected_body(self, school, configured, interfaces_info, c4):
        return json.loads(expect.body(record_fields.ordered({
            "school": school, "local_ip": netlab.CLIENT_ADDRESS.encode(),
            "public_ip": netlab.CLIENT_ADDRESS.encode(), "configured_dns": configured,
            "interfaces_info": interfaces_info, "routes": ROUTES,
            "outbound_if": b"en0 (10.77.0.2)", "c4_result": c4})))

    def test_two_nameservers_several_interfaces(self):
        self.lab.set_resolv_conf("# lab\nnameserver 10.77.0.53\n  nameserver   192.0.2.53  \n")
        out = self.run_agent("  第一中学\r\n".encode())
        dns = ["10.77.0.53", "192.0.2.53"]
        c4 = "218.0.0.189 (电信), 198.18.0.7 (移动)"
        self.assertEqual(self.lab.interface_order()[:3], ["lo", "en0", "utun4"])
        self.assertEqual(out, expect.console(
            "第一中学".encode(), "en0 (10.77.0.2)", netlab.CLIENT_ADDRESS, PROBE_DOMAIN, c4,
            [("en0", ["10.77.0.2"], dns), ("utun4", ["10.8.0.2"], dns)], ACCEPTED))
        self.assertEqual(self.last_body(self.db), self.expected_body(
            "第一中学".encode(), b"10.77.0.53, 192.0.2.53",
            b"en0|10.77.0.2|10.77.0.53,192.0.2.53;utun4|10.8.0.2|10.77.0.53,192.0.2.53",
            c4.encode()))

    def test_no_nameservers_probes_through_the_system_resolver(self):
        # An empty resolv.conf: no servers listed, and the system's resolver asks 127.0.0.1.
        self.lab.set_resolv_conf("")
        local_dns = self.lab.start(self.lab.client, [
            sys.executable, os.path.join(HERE, "lab_dns.py"), "127.0.0.1", "53",
            PROBE_DOMAIN + "=2001:db8::c612:1,2001:db8::2"], ready="ready")
        try:
            out = self.run_agent(b"\n")
        finally:
            self.lab.stop(local_dns)
        c4 = "2001:db8::c612:1 (移动), 2001:db8::2 (未知)"
        self.assertEqual(out, expect.console(
            "未知学校".encode(), "en0 (10.77.0.2)", netlab.CLIENT_ADDRESS, PROBE_DOMAIN, c4,
            [("en0", ["10.77.0.2"], []), ("utun4", ["10.8.0.2"], [])], ACCEPTED))
        self.assertEqual(self.last_body(self.db), self.expected_body(
            "未知学校".encode(), b"", b"en0|10.77.0.2|;utun4|10.8.0.2|", c4.encode()))

    def test_school_name_with_markup_and_invalid_bytes(self):
        self.lab.set_resolv_conf("nameserver 10.77.0.53\n")
        school = '"A&B" <中学>'.encode() + b"\xff" + "\u2028x".encode()
        out = self.run_agent(school + b"\n")
        self.assertIn("学校名称:      ".encode() + school + b"\n", out)
        self.assertTrue(out.endswith(ACCEPTED))
        body = self.last_body(self.db)
        self.assertEqual(body["school"], '"A&B" <中学>\ufffd\u2028x')
        self.assertEqual(body, self.expected_body(
            school, b"10.77.0.53", b"en0|10.77.0.2|10.77.0.53;utun4|10.8.0.2|10.77.0.53",
            b"218.0.0.189 (\xe7\x94\xb5\xe4\xbf\xa1), 198.18.0.7 (\xe7\xa7\xbb\xe5\x8a\xa8)"))

    def test_console_gone_still_uploads(self):
        # Standard output closed, or a reader that leaves after the first bytes: the record must
        # still reach the collector, and the run still ends with status 0.
        self.lab.set_resolv_conf("nameserver 10.77.0.53\n")
        for redirect in (">&-", "| head -c 1 >/dev/null; exit ${PIPESTATUS[0]}"):
            before = self.count_reports(self.db)
            status, _, err = self.lab.run_agent(
                "/bin/bash", b"", [self.bin, "/usr/bin", "/bin"],
                args=["-c", "printf 'gone\\n' | %s %s" % (AGENT, redirect)])
            self.assertEqual(status, 0, err)
            self.assertEqual(self.count_reports(self.db), before + 1, redirect)
            self.assertEqual(self.last_body(self.db)["school"], "gone")

    def test_loads_the_expected_libcurl(self):
        # The system's loader names each library whose initialisers it runs, whether the agent
        # was linked against it or loaded it itself: exactly one libcurl, the one this run is for.
        self.lab.set_resolv_conf("nameserver 10.77.0.53\n")
        env = self.lab.agent_env
        self.lab.agent_env = env + ["LD_DEBUG=libs"]
        try:
            status, out, err = self.lab.run_agent(AGENT, b"x\n", [self.bin, "/usr/bin", "/bin"])
        finally:
            self.lab.agent_env = env
        self.assertEqual(status, 0, err)
        self.assertTrue(out.endswith(ACCEPTED), out)
        loaded = re.findall(rb"calling init: (\S*/libcurl[-a-z]*\.so\.4)\n", err)
        self.assertEqual(len(loaded), 1, loaded)
        self.assertRegex(loaded[0], b"^" + LOADED_LIBCURL + b"$")

    def count_reports(self, db):
        with sqlite3.connect(db) as conn:
            return conn.execute("SELECT count(*) FROM reports").fetchone()[0]

    def test_rejected_then_unreachable(self):
        # A collector that takes one report a minute from an address rejects the second with 429
        # and a message, which the agent prints inside its status line.
        self.lab.set_resolv_conf("nameserver 10.77.0.53\n")
        self.lab.stop(self.collector)
        strict = self.start_collector(self.lab.path("strict.db"), ["--rate-limit", "1"])
        try:
            self.assertTrue(self.run_agent(b"a\n").endswith(ACCEPTED))
            out = self.run_agent(b"a\n")
            self.assertTrue(out.endswith(
                "上报失败, 服务端返回异常状态码: 429, 信息: 提交过于频繁，请稍后再试\n".encode()), out)
        finally:
            self.lab.stop(strict)
        # Nothing listens now: the transport failure line names the method, the quoted address and
        # the cause, and the public address is empty.
        out = self.run_agent(b"a\n")
        self.assertIn("NAT出口 IP:       \n".encode(), out)
        tail = out[out.index("正在上报至服务器...\n".encode()):].decode()
        self.assertRegex(tail, r'^正在上报至服务器\.\.\.\n上报失败: 连接服务器错误 \(Post "'
                         + re.escape(UPLOAD_ADDRESS) + r'": [^\n]+\)\n$')
        self.__class__.collector = self.start_collector(self.db, [])


class MissingLibcurlTest(unittest.TestCase):
    """The portable agent where the computer has neither libcurl: one sentence, and no run."""

    def test_says_libcurl_is_missing(self):
        with netlab.NetLab() as lab:
            lab.agent_prefix = [lab.hide_libraries(CURL_SONAMES)]
            status, out, err = lab.run_agent(AGENT, b"x\n", ["/usr/bin", "/bin"])
        self.assertEqual((status, out, err), (127, b"", NO_LIBCURL))


def fetch_libcurl_7_74(fetch_dir):
    """The library folder of Debian 11's libcurl, or an exit status when it cannot be had."""
    done = subprocess.run([FETCH_LIBCURL, "bullseye", "amd64", fetch_dir], stdout=subprocess.PIPE,
                          text=True, check=False)
    if done.returncode == 75:  # not downloadable here; the script said what
        return None, missing("libcurl 7.74 could not be fetched")
    if done.returncode != 0:
        return None, 1
    library_dir = done.stdout.splitlines()[-1]
    # The loader must take libcurl from that folder, or the run proves nothing about the older
    # library: test_loads_the_expected_libcurl sees to it.
    print("The agent runs against %s" % library_dir)
    return library_dir, 0


def missing(what):
    """The exit status for a prerequisite that is not there: a skip, or under CI a failure."""
    if os.environ.get("CI") == "true":
        print("FAIL: %s, and CI=true needs this run" % what)
        return 1
    print("SKIP: %s" % what)
    return 77


def fetch_arm64_root(fetch_dir):
    """A program that runs the arm64 AGENT under qemu-user, or an exit status when it cannot."""
    qemu = "/usr/bin/qemu-aarch64-static"
    if not os.access(qemu, os.X_OK):
        return None, missing("%s is not installed (Debian's qemu-user-static)" % qemu)
    done = subprocess.run([FETCH_LIBCURL, "bookworm", "arm64", fetch_dir], stdout=subprocess.PIPE,
                          text=True, check=False)
    if done.returncode == 75:  # not downloadable here; the script said what
        return None, missing("Debian 12's arm64 libcurl could not be fetched")
    if done.returncode != 0:
        return None, 1
    arm_root = done.stdout.splitlines()[-1]
    wrapper = os.path.join(fetch_dir, "netcheck-agent-arm64")
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\nexec %s -L %s %s \"$@\"\n" % (qemu, arm_root, os.path.abspath(AGENT)))
    os.chmod(wrapper, 0o755)
    # The emulated loader must take Debian's arm64 libcurl from that folder (seen by
    # test_loads_the_expected_libcurl): the run proves nothing otherwise.
    print("The agent runs under %s with %s" % (qemu, arm_root))
    return wrapper, 0


def only_libcurl_gnutls():
    """Checks that this machine has libcurl-gnutls.so.4 where the lab hides libcurl.so.4."""
    path = "/usr/lib/x86_64-linux-gnu/libcurl-gnutls.so.4"
    if not os.path.exists(path):
        return missing("%s is not installed (Debian's libcurl3-gnutls)" % path)
    print("The agent runs with libcurl.so.4 hidden, and then with both libcurl names hidden")
    return 0


def main():
    global AGENT, COLLECTOR, LIBRARY_DIR, LOADED_LIBCURL
    if os.geteuid() != 0:
        print("SKIP: the network lab needs root")
        # Under CI a skip would pass unnoticed: there the missing prerequisite fails the test.
        if os.environ.get("CI") == "true":
            print("missing prerequisite (CI=true, so this fails)")
            return 1
        return 77
    AGENT, COLLECTOR = sys.argv[1], sys.argv[2]
    if not os.path.isfile(AGENT):
        return missing("%s does not exist" % AGENT)
    tests = ["LabTest"]
    if sys.argv[3:4] == ["--qemu-arm64"]:
        AGENT, status = fetch_arm64_root(sys.argv[4])
        if not AGENT:
            return status
        LOADED_LIBCURL = rb"/usr/lib/aarch64-linux-gnu/libcurl\.so\.4"
        del sys.argv[3:5]
    if sys.argv[3:4] == ["--libcurl-7.74"]:
        LIBRARY_DIR, status = fetch_libcurl_7_74(sys.argv[4])
        if not LIBRARY_DIR:
            return status
        LOADED_LIBCURL = re.escape(LIBRARY_DIR.encode()) + rb"/libcurl\.so\.4"
        del sys.argv[3:5]
    if sys.argv[3:4] == ["--only-libcurl-gnutls"]:
        status = only_libcurl_gnutls()
        if status != 0:
            return status
        HIDDEN.append("libcurl.so.4")
        LOADED_LIBCURL = rb"/\S*/libcurl-gnutls\.so\.4"
        tests.append("MissingLibcurlTest")
        del sys.argv[3:4]
    result = unittest.main(argv=[sys.argv[0], "-v"], defaultTest=tests, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
