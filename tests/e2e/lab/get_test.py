#!/usr/bin/env python3
"""From a link to a report: the line the download page shows, run as school staff would run it.

    get_test.py AGENT COLLECTOR [--release DIR --qemu-arm64 FETCH_DIR]

The collector runs in the lab's world namespace with --downloads (a release folder this test
writes, with a manifest) and --public-url https://collector.lab.test, the address the agents were
built for. In the client namespace the test fetches /get with curl as a Linux browser, takes the
one line out of the page's HTML, and runs exactly that line with bash or sh, HOME a fresh folder
and the school's name on standard input: the line fetches the release's Linux script, which asks
the machine for its chip, downloads that chip's agent and runs it; the agent's report must arrive
in the collector's database. curl, wget and the agent trust the collector through the client's
system CA bundle (the lab's /etc/netns files).

Without --release, AGENT (this machine's build) is the x86_64 agent, the arm64 one a stand-in that
says which file ran, and the script is rendered here. With --release, the release's own script and
portable agents are handed out, and the arm64 one, fetched by the line on a machine that says
aarch64, then runs under qemu-user (with Debian 12's arm64 libraries, fetched into FETCH_DIR by
lab_test.py's helper); the portable x86_64 agent is also run with only libcurl-gnutls.so.4 and
with no libcurl at all. Needs root; exits 77 otherwise (1 under CI=true).
"""
import hashlib
import html
import os
import re
import sqlite3
import stat
import subprocess
import sys
import unittest

import lab_test
import netlab

HERE = os.path.dirname(os.path.abspath(__file__))
RENDER = os.path.join(HERE, "../../../scripts/release/render-guide.py")
PUBLIC_URL = "https://" + netlab.COLLECTOR_HOST
ACCEPTED = "上报成功！感谢您的配合。\n".encode()
# Quotes and markup, as a region may write them, must reach the script's messages intact.
CONTACT = "区电教馆 王老师's <网管群> & \"热线\""
UOS_BROWSER = ("Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
               "Chrome/101.0.4951.64 Safari/537.36 UOSBrowser/6.0")
ARM64_STAND_IN = b"#!/bin/sh\necho 'the arm64 agent ran'\n"
AGENT = COLLECTOR = RELEASE = ARM64_RUNNER = None


def page_line(lab, user_agent):
    """The one line that /get shows a browser of USER_AGENT in the lab's client."""
    page = subprocess.run(["ip", "netns", "exec", lab.client, "curl", "-fsS", "-A", user_agent,
                           PUBLIC_URL + "/get"], stdout=subprocess.PIPE, check=True,
                          timeout=60).stdout.decode()
    found = re.findall(r'<code id="agent-line">([^<]*)</code>', page)
    assert len(found) == 1, page
    return html.unescape(found[0])


class GetLineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.NetLab().__enter__()
        cls.lab.start(cls.lab.world, [sys.executable, os.path.join(HERE, "lab_dns.py"),
                                      netlab.DNS_ADDRESS, "53", "probe.lab.test=218.0.0.189"],
                      ready="ready")
        cls.lab.set_resolv_conf("nameserver %s\n" % netlab.DNS_ADDRESS)
        release = cls.lab.path("release")
        os.mkdir(release)
        if RELEASE:
            sources = {name: os.path.join(RELEASE, name) for name in (
                "netcheck-agent-linux-x86_64", "netcheck-agent-linux-arm64", "netcheck-linux.sh")}
            files = {}
            for name, path in sources.items():
                with open(path, "rb") as f:
                    files[name] = f.read()
        else:
            script = subprocess.run([sys.executable, RENDER, "--url", PUBLIC_URL, "--contact",
                                     CONTACT, "--linux-script"], stdout=subprocess.PIPE,
                                    check=True).stdout
            with open(AGENT, "rb") as f:
                agent = f.read()
            files = {"netcheck-agent-linux-x86_64": agent,
                     "netcheck-agent-linux-arm64": ARM64_STAND_IN,
                     "netcheck-linux.sh": script}
        cls.files = files
        manifest = "# netcheck release\nversion 0.1.0\nserver_url %s/\n" % PUBLIC_URL
        for name, data in files.items():
            with open(os.path.join(release, name), "wb") as f:
                f.write(data)
            manifest += "file %s %s %d\n" % (name, hashlib.sha256(data).hexdigest(), len(data))
        with open(os.path.join(release, "manifest.txt"), "w") as f:
            f.write(manifest)
        cls.db = cls.lab.path("reports.db")
        cls.lab.start(cls.lab.world, [
            COLLECTOR, "--listen", netlab.COLLECTOR_ADDRESS + ":443", "--tls-cert", cls.lab.cert,
            "--tls-key", cls.lab.key, "--db", "sqlite:" + cls.db, "--downloads", release,
            "--public-url", PUBLIC_URL, "--contact", CONTACT], ready="listening")
        cls.line = page_line(cls.lab, UOS_BROWSER)
        cls.homes = 0

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def new_home(self):
        self.__class__.homes += 1
        home = self.lab.path("home-%d" % self.homes)
        os.mkdir(home)
        self.lab.agent_env = ["HOME=" + home]
        return home

    def bin_without(self, *names, fake_uname=None):
        """A PATH folder with this machine's programs but `names`, and a uname that says FAKE."""
        folder = self.lab.path("bin-%d" % self.homes)
        os.mkdir(folder)
        for name in os.listdir("/usr/bin"):
            if name not in names and not (fake_uname and name == "uname"):
                os.symlink(os.path.join("/usr/bin", name), os.path.join(folder, name))
        if fake_uname:
            system, machine = fake_uname
            with open(os.path.join(folder, "uname"), "w") as f:
                f.write("#!/bin/sh\ncase \"$1\" in -s) echo %s ;; -m) echo %s ;; "
                        "*) exec /usr/bin/uname \"$@\" ;; esac\n" % (system, machine))
            os.chmod(os.path.join(folder, "uname"), 0o755)
        return [folder, "/usr/sbin"]

    def run_line(self, school, shell="/bin/bash", path=("/usr/bin", "/bin"), hidden=()):
        """Runs the page's line as SHELL would, with the libraries HIDDEN gone from the system."""
        self.lab.agent_prefix = [self.lab.hide_libraries(list(hidden))] if hidden else []
        try:
            return self.lab.run_agent(shell, (school + "\n").encode(), list(path),
                                      args=["-c", self.line])
        finally:
            self.lab.agent_prefix = []

    def schools(self):
        with sqlite3.connect(self.db) as conn:
            return [r[0] for r in conn.execute("SELECT school FROM reports ORDER BY id")]

    def assert_reported(self, result, school):
        status, out, err = result
        self.assertEqual(status, 0, err.decode(errors="replace"))
        self.assertTrue(out.endswith(ACCEPTED), out.decode(errors="replace"))
        self.assertEqual(self.schools()[-1], school)

    def test_the_page_shows_one_line_for_every_chip(self):
        url = PUBLIC_URL + "/get/linux.sh"
        self.assertEqual(self.line, "if command -v curl >/dev/null; then curl -fsSLo "
                         "~/netcheck-linux.sh %s; else wget -nv -O ~/netcheck-linux.sh %s; fi && "
                         "sh ~/netcheck-linux.sh" % (url, url))

    def test_bash_and_sh_run_the_line_to_a_stored_report(self):
        for shell, school in (("/bin/bash", "第九中学"), ("/bin/sh", "第十中学")):
            with self.subTest(shell=shell):
                home = self.new_home()
                self.assert_reported(self.run_line(school, shell), school)
                agent = os.path.join(home, "netcheck-agent")
                with open(agent, "rb") as f:
                    self.assertEqual(f.read(), self.files["netcheck-agent-linux-x86_64"])
                self.assertTrue(os.stat(agent).st_mode & stat.S_IXUSR)
                # Only the agent stays behind.
                self.assertEqual(os.listdir(home), ["netcheck-agent"])

    def test_wget_takes_over_where_curl_is_missing(self):
        self.new_home()
        path = self.bin_without("curl")
        self.assert_reported(self.run_line("无curl小学", path=path), "无curl小学")

    def test_a_second_run_replaces_the_agent_with_a_new_file(self):
        home = self.new_home()
        self.assert_reported(self.run_line("第一次小学"), "第一次小学")
        agent = os.path.join(home, "netcheck-agent")
        first = os.path.join(home, "first-run")
        os.link(agent, first)  # keeps the first run's inode alive, as a running program would
        self.assert_reported(self.run_line("第二次小学"), "第二次小学")
        self.assertNotEqual(os.stat(agent).st_ino, os.stat(first).st_ino)
        self.assertEqual(self.schools()[-2:], ["第一次小学", "第二次小学"])

    def test_an_arm64_machine_gets_the_arm64_agent(self):
        home = self.new_home()
        path = self.bin_without(fake_uname=("Linux", "aarch64"))
        status, out, err = self.run_line("鲲鹏中学", shell="/bin/sh", path=path)
        agent = os.path.join(home, "netcheck-agent")
        with open(agent, "rb") as f:
            self.assertEqual(f.read(), self.files["netcheck-agent-linux-arm64"])
        if not RELEASE:
            self.assertIn(b"the arm64 agent ran", out, err)
            return
        # This machine cannot start it itself; the lab's qemu-user runner can.
        with open(ARM64_RUNNER) as f:
            runner = f.read().replace(os.path.abspath(lab_test.AGENT), agent)
        wrapper = self.lab.path("run-downloaded-arm64")
        with open(wrapper, "w") as f:
            f.write(runner)
        os.chmod(wrapper, 0o755)
        self.assert_reported(self.lab.run_agent(wrapper, "鲲鹏中学\n".encode(),
                                                ["/usr/bin", "/bin"]), "鲲鹏中学")

    def test_other_chips_and_systems_are_told_what_to_do(self):
        for uname, words in ((("Linux", "loongarch64"), "芯片是 loongarch64"),
                             (("Linux", "mips64"), "没有对应的版本"),
                             (("Darwin", "arm64"), "这是一台苹果电脑")):
            with self.subTest(uname=uname):
                home = self.new_home()
                before = len(self.schools())
                status, out, err = self.run_line("龙芯中学", shell="/bin/sh",
                                                 path=self.bin_without(fake_uname=uname))
                self.assertNotEqual(status, 0)
                text = err.decode()
                self.assertIn(words, text)
                # The release's script names the release's contact.
                self.assertIn("请把整个终端窗口截图发给" + ("" if RELEASE else CONTACT + "。"), text)
                self.assertEqual(os.listdir(home), [])
                self.assertEqual(len(self.schools()), before)

    def test_libcurl_gnutls_alone_is_enough_and_none_is_said_in_chinese(self):
        if not RELEASE:
            self.skipTest("this machine's own build links libcurl.so.4; the portable agents do not")
        # Such desktops have no curl either (Debian's curl needs libcurl.so.4): the line takes wget.
        self.new_home()
        self.assert_reported(self.run_line("只有gnutls中学", hidden=["libcurl.so.4"],
                                           path=self.bin_without("curl")), "只有gnutls中学")
        self.new_home()
        before = len(self.schools())
        status, out, err = self.run_line("没有libcurl中学",
                                         hidden=["libcurl.so.4", "libcurl-gnutls.so.4"],
                                         path=self.bin_without("curl"))
        self.assertNotEqual(status, 0)
        self.assertIn("libcurl", err.decode())
        self.assertNotIn("error while loading shared libraries", err.decode())
        self.assertEqual(len(self.schools()), before)


def main():
    global AGENT, COLLECTOR, RELEASE, ARM64_RUNNER
    if os.geteuid() != 0:
        print("SKIP: the network lab needs root")
        if os.environ.get("CI") == "true":
            print("missing prerequisite (CI=true, so this fails)")
            return 1
        return 77
    AGENT, COLLECTOR = sys.argv[1], sys.argv[2]
    if sys.argv[3:4] == ["--release"]:
        RELEASE = sys.argv[4]
        if not os.path.isfile(os.path.join(RELEASE, "netcheck-linux.sh")):
            return lab_test.missing("the release in %s" % RELEASE)
        lab_test.AGENT = os.path.join(RELEASE, "netcheck-agent-linux-arm64")
        ARM64_RUNNER, status = lab_test.fetch_arm64_root(sys.argv[6])
        if not ARM64_RUNNER:
            return status
    result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
