#!/usr/bin/env python3
"""The Windows agent under Wine in the network lab, as the Linux agents run there.

    windows_test.py AGENT_EXE COLLECTOR [--wine-prefix DIR] [--curl-exe-dir DIR]

AGENT_EXE is netcheck-agent-windows-x86_64.exe built with the lab's settings
(NETCHECK_SERVER_URL=https://collector.lab.test/// and NETCHECK_PROBE_DOMAIN=probe.lab.test). Each
run goes through testing/wine/wine_run.sh inside the lab's client namespace, with the lab's CA as
the only authority in the Root store Wine reads, and the collector's name in its hosts file; the
agent reads its interfaces and DNS servers from Wine, which takes them from the namespace.

The cases: a report stored over TLS; the collector down; collectors whose certificate is
self-signed, names another host, has expired or comes without its intermediate certificate, each
refused before anything is sent (and, beside them, the same intermediate sent along, accepted);
the collector reached through an HTTP proxy named in the environment and through one set in the
user's Internet Options (the registry of the Wine prefix), each counted by the proxy; and the
download page's Windows line run by Wine's cmd, with a curl.exe built from the agent's curl source
(scripts/windows/build-curl-exe.sh, into the folder of --curl-exe-dir) as Windows' own.

The Wine prefix (--wine-prefix, by default one made for this run) is this test's own: it holds
curl.exe and, for one case, a proxy setting. Needs root, wine64 and openssl; exits 77 without them
(1 under CI=true), naming what is missing.
"""
import argparse
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import expect
import get_test
import lab_test
import netlab

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "../../.."))
WINE_RUN = os.path.join(ROOT, "testing/wine/wine_run.sh")
BUILD_CURL_EXE = os.path.join(ROOT, "scripts/windows/build-curl-exe.sh")
WINE = os.environ.get("NETCHECK_WINE", "/usr/lib/wine/wine64")
PROBE_DOMAIN = "probe.lab.test"
C4 = "218.0.0.189 (电信), 198.18.0.7 (移动)"
ACCEPTED = lab_test.ACCEPTED
# The client's routing table (see netlab.py) as `route print -4` shows it; Wine gives every route
# and interface the metric 0.
ROUTES = ("IPv4 Route Table\n" + "=" * 75 + "\nActive Routes:\n"
          "Network Destination        Netmask          Gateway       Interface  Metric\n"
          "          0.0.0.0          0.0.0.0        10.77.0.1        10.77.0.2      0\n"
          "         10.8.0.1  255.255.255.255         On-link          10.8.0.2      0\n"
          "        10.77.0.0    255.255.255.0         On-link         10.77.0.2      0\n"
          + "=" * 75 + "\n")
PATH = ["/usr/bin", "/bin", "/usr/sbin", "/sbin"]
PROXY_PORT = 3128
WINDOWS_BROWSER = ("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                   "Gecko) Chrome/120.0.0.0 Safari/537.36")
INTERNET_SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"

AGENT = COLLECTOR = PREFIX = CURL_EXE = None


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


class Certificates:
    """Collector certificates beside the lab's own, issued by the lab's CA (or not), kept in the
    lab's folder."""

    def __init__(self, lab):
        self.lab = lab
        self.serial = 1

    def key_and_request(self, label, dns_name):
        key, csr = self.lab.path(label + ".key"), self.lab.path(label + ".csr")
        openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", csr, "-subj", "/CN=" + dns_name)
        return key, csr

    def issue(self, label, dns_name, issuer="ca", authority=False, dates=None):
        """A certificate for DNS_NAME signed by ISSUER's key (a label), valid for two days from now
        or for DATES (start, end as YYYYMMDDHHMMSSZ). Returns the paths of it and its key."""
        key, csr = self.key_and_request(label, dns_name)
        folder = self.lab.path("issued-" + label)
        os.mkdir(folder)
        open(os.path.join(folder, "index.txt"), "w").close()
        with open(os.path.join(folder, "serial"), "w") as f:
            f.write("%02x\n" % (16 + self.serial))
        self.serial += 1
        if authority:
            extensions = ("basicConstraints=critical,CA:TRUE\n"
                          "keyUsage=critical,keyCertSign,cRLSign\n")
        else:
            extensions = ("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                          "subjectAltName=DNS:%s\n" % dns_name)
        config = os.path.join(folder, "ca.cnf")
        with open(config, "w") as f:
            f.write("[ca]\ndefault_ca=lab\n[lab]\ndatabase=%s/index.txt\nnew_certs_dir=%s\n"
                    "serial=%s/serial\ndefault_md=sha256\npolicy=any\nx509_extensions=ext\n"
                    "[any]\ncommonName=supplied\n[ext]\n%s" % (folder, folder, folder, extensions))
        validity = ["-startdate", dates[0], "-enddate", dates[1]] if dates else ["-days", "2"]
        cert = self.lab.path(label + ".pem")
        openssl("ca", "-batch", "-notext", "-config", config,
                "-cert", self.lab.path(issuer + ".pem"), "-keyfile", self.lab.path(issuer + ".key"),
                "-in", csr, "-out", cert, *validity)
        return cert, key

    def self_signed(self, label, dns_name):
        key, cert = self.lab.path(label + ".key"), self.lab.path(label + ".pem")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + dns_name,
                "-addext", "subjectAltName=DNS:" + dns_name)
        return cert, key

    def chain(self, label, *certs):
        """One PEM file of CERTS in order, as a server sends its chain."""
        path = self.lab.path(label + "-chain.pem")
        with open(path, "wb") as out:
            for cert in certs:
                with open(cert, "rb") as f:
                    out.write(f.read())
        return path


class WindowsAgentTest(unittest.TestCase):
    FIELDS = lab_test.LabTest.FIELDS  # for lab_test.LabTest.last_body

    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.NetLab().__enter__()
        cls.lab.agent_env = ["NETCHECK_WINE_PREFIX=" + PREFIX]
        cls.lab.start(cls.lab.world, [sys.executable, os.path.join(HERE, "lab_dns.py"),
                                      netlab.DNS_ADDRESS, "53",
                                      PROBE_DOMAIN + "=218.0.0.189,198.18.0.7"], ready="ready")
        cls.lab.set_resolv_conf("nameserver %s\n" % netlab.DNS_ADDRESS)
        cls.proxy = cls.lab.start(cls.lab.world, [
            sys.executable, os.path.join(HERE, "connect_proxy.py"), netlab.COLLECTOR_ADDRESS,
            str(PROXY_PORT), "%s=%s" % (netlab.COLLECTOR_HOST, netlab.COLLECTOR_ADDRESS)],
            ready="ready")
        # The collector hands out a release that holds this agent, for the download page's line.
        release = cls.lab.path("release")
        os.mkdir(release)
        with open(AGENT, "rb") as f:
            cls.agent_bytes = f.read()
        name = "netcheck-agent-windows-x86_64.exe"
        shutil.copy(AGENT, os.path.join(release, name))
        with open(os.path.join(release, "manifest.txt"), "w") as f:
            f.write("# netcheck release\nversion 0.1.0\nserver_url %s/\nfile %s %s %d\n" % (
                get_test.PUBLIC_URL, name, hashlib.sha256(cls.agent_bytes).hexdigest(),
                len(cls.agent_bytes)))
        cls.collector_args = ["--downloads", release, "--public-url", get_test.PUBLIC_URL]
        cls.db = cls.lab.path("reports.db")
        cls.collector = cls.start_collector(cls.lab.cert, cls.lab.key, cls.db)
        cls.certificates = Certificates(cls.lab)

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    @classmethod
    def start_collector(cls, cert, key, db):
        return cls.lab.start(cls.lab.world, [
            COLLECTOR, "--listen", netlab.COLLECTOR_ADDRESS + ":443", "--tls-cert", cert,
            "--tls-key", key, "--db", "sqlite:" + db] + cls.collector_args, ready="listening")

    def run_windows(self, program, school, env=()):
        """PROGRAM (a Windows command line as a list) under Wine in the lab's client, the school's
        name on its standard input; returns its console text after checking its exit status 0."""
        saved = self.lab.agent_env
        self.lab.agent_env = saved + list(env)
        try:
            status, out, err = self.lab.run_agent(
                WINE_RUN, school.encode() + b"\r\n", PATH, timeout=240,
                args=["--ca", self.lab.path("ca.pem"),
                      "--host", "%s=%s" % (netlab.COLLECTOR_HOST, netlab.COLLECTOR_ADDRESS), "--",
                      *program])
        finally:
            self.lab.agent_env = saved
        self.assertEqual(status, 0, err.decode(errors="replace"))
        return out

    def console(self, school, public_ip, upload_lines):
        dns = [netlab.DNS_ADDRESS]
        return expect.console(school.encode(), "en0 (%s)" % netlab.CLIENT_ADDRESS, public_ip,
                              PROBE_DOMAIN, C4, [("en0", [netlab.CLIENT_ADDRESS], dns),
                                                 ("utun4", ["10.8.0.2"], dns)], upload_lines)

    def assert_stored(self, db, school, public_ip):
        self.assertEqual(lab_test.LabTest.last_body(self, db), {
            "school": school, "local_ip": netlab.CLIENT_ADDRESS, "public_ip": public_ip,
            "configured_dns": netlab.DNS_ADDRESS,
            "interfaces_info": "en0|%s|%s;utun4|10.8.0.2|%s" % (
                netlab.CLIENT_ADDRESS, netlab.DNS_ADDRESS, netlab.DNS_ADDRESS),
            "routes": ROUTES, "outbound_if": "en0 (%s)" % netlab.CLIENT_ADDRESS, "c4_result": C4})

    def assert_refused(self, out, school, cause):
        """OUT is the console text of a run whose two requests both failed, the upload with CAUSE
        (a regular expression)."""
        before = self.console(school, "", b"")
        self.assertEqual(out[:len(before)], before, out.decode(errors="replace"))
        tail = out[len(before):].decode()
        self.assertRegex(tail, r'^上报失败: 连接服务器错误 \(Post "%s": %s\)\n$' % (
            re.escape(lab_test.UPLOAD_ADDRESS), cause))

    def proxy_tunnels(self):
        self.proxy.log.seek(0)
        return self.proxy.log.read().count("CONNECT %s:443\n" % netlab.COLLECTOR_HOST)

    def test_report_stored_over_tls(self):
        out = self.run_windows([AGENT], "第一中学")
        self.assertEqual(out, self.console("第一中学", netlab.CLIENT_ADDRESS, ACCEPTED),
                         out.decode(errors="replace"))
        self.assert_stored(self.db, "第一中学", netlab.CLIENT_ADDRESS)

    def test_collector_down(self):
        self.lab.stop(self.collector)
        try:
            out = self.run_windows([AGENT], "第二中学")
        finally:
            self.__class__.collector = self.start_collector(self.lab.cert, self.lab.key, self.db)
        self.assert_refused(out, "第二中学", "[^\n]+")

    def test_untrusted_certificates_are_refused_before_anything_is_sent(self):
        certs = self.certificates
        intermediate, _ = certs.issue("intermediate", "netcheck lab intermediate CA",
                                      authority=True)
        leaf, leaf_key = certs.issue("via-intermediate", netlab.COLLECTOR_HOST,
                                     issuer="intermediate")
        # name, certificate file the collector sends, its key, the cause the agent names (None:
        # accepted). The full chain of the same leaf shows that the intermediate alone was missing.
        cases = [
            ("self-signed", *certs.self_signed("self-signed", netlab.COLLECTOR_HOST),
             "SSL certificate problem: self-signed certificate"),
            ("another host", *certs.issue("other-host", "other.lab.test"),
             "SSL: no alternative certificate subject name matches target host name '%s'"
             % re.escape(netlab.COLLECTOR_HOST)),
            ("expired", *certs.issue("expired", netlab.COLLECTOR_HOST,
                                     dates=("20200101000000Z", "20200201000000Z")),
             "SSL certificate problem: certificate has expired"),
            ("no intermediate", leaf, leaf_key,
             "SSL certificate problem: unable to get local issuer certificate"),
            ("intermediate sent", certs.chain("full", leaf, intermediate), leaf_key, None),
        ]
        self.lab.stop(self.collector)
        try:
            for name, cert, key, cause in cases:
                with self.subTest(certificate=name):
                    db = self.lab.path("reports-%s.db" % name.replace(" ", "-"))
                    collector = self.start_collector(cert, key, db)
                    try:
                        out = self.run_windows([AGENT], "第三中学")
                    finally:
                        self.lab.stop(collector)
                    if cause is None:
                        self.assertEqual(out, self.console("第三中学", netlab.CLIENT_ADDRESS,
                                                           ACCEPTED), out.decode(errors="replace"))
                        self.assert_stored(db, "第三中学", netlab.CLIENT_ADDRESS)
                        continue
                    self.assert_refused(out, "第三中学", cause)
                    self.assertEqual(lab_test.LabTest.count_reports(self, db), 0)
        finally:
            self.__class__.collector = self.start_collector(self.lab.cert, self.lab.key, self.db)

    def test_through_a_proxy_of_the_environment_or_of_internet_options(self):
        # Both of the run's requests go through the proxy, which the collector sees as the
        # computer's public address. The Internet Options name a proxy per scheme, where only the
        # https one listens.
        settings = "http=%s:9;https=%s:%d" % (netlab.COLLECTOR_ADDRESS, netlab.COLLECTOR_ADDRESS,
                                             PROXY_PORT)
        cases = [
            ("environment", ["HTTPS_PROXY=http://%s:%d" % (netlab.COLLECTOR_ADDRESS, PROXY_PORT)],
             None),
            ("Internet Options", [], settings),
        ]
        for name, env, options in cases:
            with self.subTest(proxy=name):
                if options:
                    set_internet_options_proxy(options)
                try:
                    before = self.proxy_tunnels()
                    out = self.run_windows([AGENT], "代理中学", env)
                finally:
                    if options:
                        set_internet_options_proxy(None)
                self.assertEqual(out, self.console("代理中学", netlab.COLLECTOR_ADDRESS,
                                                   ACCEPTED), out.decode(errors="replace"))
                self.assert_stored(self.db, "代理中学", netlab.COLLECTOR_ADDRESS)
                self.assertEqual(self.proxy_tunnels() - before, 2)

    def test_download_page_line_runs_in_cmd(self):
        line = get_test.page_line(self.lab, WINDOWS_BROWSER)
        self.assertEqual(line, 'cmd /k "curl.exe -fsSLo %%TEMP%%\\netcheck-agent.exe '
                         '%s/get/windows-x86_64.exe && %%TEMP%%\\netcheck-agent.exe"'
                         % get_test.PUBLIC_URL)
        # Wine joins its arguments into the Windows command line, quoting the one with spaces:
        # cmd gets exactly the page's line.
        shell, switch, command = re.fullmatch(r'(cmd) (/k) "([^"]*)"', line).groups()
        # The file lands in the user's %TEMP% (C:\users\NAME\Temp in Wine 8), nowhere else.
        pattern = os.path.join(PREFIX, "drive_c/users/**/netcheck-agent.exe")
        for old in glob.glob(pattern, recursive=True):
            os.remove(old)
        out = self.run_windows([shell, switch, command], "命令行中学")
        # The agent's console text, then cmd's prompt: /k keeps the window open after the agent,
        # and ends here at the end of its input.
        console = self.console("命令行中学", netlab.CLIENT_ADDRESS, ACCEPTED)
        self.assertEqual(out[:len(console)], console, out.decode(errors="replace"))
        self.assertRegex(out[len(console):], rb"^\r\n[A-Z]:\\[^\r\n]*>$")
        self.assertEqual(lab_test.LabTest.last_body(self, self.db)["school"], "命令行中学")
        files = glob.glob(pattern, recursive=True)
        self.assertEqual(len(files), 1, files)
        self.assertRegex(files[0],
                         r"/drive_c/users/[^/]+/(AppData/Local/)?Temp/netcheck-agent\.exe$")
        with open(files[0], "rb") as f:
            self.assertEqual(f.read(), self.agent_bytes)


def wine(*program):
    """Runs a Windows program of the prefix, outside the lab; fails the run if it fails."""
    done = subprocess.run([WINE_RUN, "--", *program], env=dict(os.environ,
                          NETCHECK_WINE_PREFIX=PREFIX), capture_output=True, timeout=300)
    if done.returncode != 0:
        raise RuntimeError("wine %s: status %d: %s" % (
            " ".join(program), done.returncode, done.stderr.decode(errors="replace")))


def set_internet_options_proxy(proxy_list):
    """The user's Internet Options: "use a proxy server" with PROXY_LIST, or a direct connection
    (None).

    The value is the binary record Windows keeps: version 0x46, a change counter, the flags (1
    direct, 2 a proxy server), then the proxy list, the bypass list and the automatic
    configuration address, each a 32-bit length and its bytes, and 32 bytes left zero."""
    data = (proxy_list or "").encode("ascii")
    flags = 3 if proxy_list else 1
    blob = b"".join(n.to_bytes(4, "little") for n in (0x46, 1, flags, len(data))) + data
    blob += bytes(4 + 4 + 32)
    wine("reg", "add", INTERNET_SETTINGS, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY",
         "/d", blob.hex(), "/f")


def prepare_prefix():
    """The test's Wine prefix with curl.exe where Windows keeps it and no proxy in its options."""
    set_internet_options_proxy(None)
    shutil.copy(CURL_EXE, os.path.join(PREFIX, "drive_c/windows/system32/curl.exe"))


def build_curl_exe(folder):
    """curl.exe of the agent's curl source, built (or taken from the cache) into FOLDER."""
    done = subprocess.run([BUILD_CURL_EXE, folder], check=False)
    if done.returncode == 75:  # not downloadable here; the script said what
        return None, lab_test.missing("curl.exe could not be built: a download failed")
    if done.returncode != 0:
        print("FAIL: %s did not build curl.exe" % BUILD_CURL_EXE)
        return None, 1
    return os.path.join(folder, "curl.exe"), 0


def missing_prerequisites():
    missing = []
    if os.geteuid() != 0:
        missing.append("root (for the lab's namespaces)")
    if not os.access(WINE, os.X_OK):
        missing.append("%s (Debian package wine64)" % WINE)
    if shutil.which("openssl") is None:
        missing.append("openssl")
    if not os.path.isfile(AGENT):
        missing.append(AGENT)
    return missing


def main():
    global AGENT, COLLECTOR, PREFIX, CURL_EXE
    parser = argparse.ArgumentParser()
    parser.add_argument("agent")
    parser.add_argument("collector")
    parser.add_argument("--wine-prefix")
    parser.add_argument("--curl-exe-dir")
    args = parser.parse_args()
    AGENT, COLLECTOR = os.path.abspath(args.agent), args.collector
    missing = missing_prerequisites()
    if missing:
        return lab_test.missing("needs " + ", ".join(missing))
    with tempfile.TemporaryDirectory(prefix="netcheck-windows-lab-") as scratch:
        CURL_EXE, status = build_curl_exe(args.curl_exe_dir or os.path.join(scratch, "curl"))
        if not CURL_EXE:
            return status
        PREFIX = os.path.abspath(args.wine_prefix or os.path.join(scratch, "prefix"))
        prepare_prefix()
        result = unittest.main(argv=[sys.argv[0], "-v"], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
