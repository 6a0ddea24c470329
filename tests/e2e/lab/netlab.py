"""The network lab: a client namespace where the agent runs and a world namespace for its servers.

Client namespace:
  en0     veth to the world, up, 10.77.0.2/24, default route via 10.77.0.1
  utun4   tun device, up, point-to-point 10.8.0.2 -> 10.8.0.1
  awdl0   bridge, up, only an IPv6 address
  en1     veth, down, 10.0.0.5/24
World namespace:
  w0      10.77.0.1/24 (the collector's host) and 10.77.0.53/24 (the first DNS server)

Files of the client come from /etc/netns/<client>/ (ip netns exec mounts them over /etc): the
resolv.conf of each case, a hosts file naming the collector's host, and an ssl folder whose CA
bundle holds only the lab's CA.
"""
import os
import shutil
import subprocess
import tempfile
import time

COLLECTOR_HOST = "collector.lab.test"
COLLECTOR_ADDRESS = "10.77.0.1"
CLIENT_ADDRESS = "10.77.0.2"
DNS_ADDRESS = "10.77.0.53"


def run(*args, check=True, **kwargs):
    return subprocess.run(list(args), check=check, **kwargs)


class NetLab:
    def __init__(self):
        suffix = str(os.getpid())
        self.client = "nc-cli-" + suffix
        self.world = "nc-wld-" + suffix
        self.work = tempfile.mkdtemp(prefix="netlab-")
        self.etc = "/etc/netns/" + self.client
        self.processes = []
        self.started = 0  # servers started so far: each gets a log file of its own
        self.agent_env = []
        self.agent_prefix = []  # a program that runs the agent's command line, such as hide_libraries'

    # -- set-up and tear-down ------------------------------------------------------------------
    def __enter__(self):
        try:
            self._build()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _build(self):
        c, w = self.client, self.world
        run("ip", "netns", "add", c)
        run("ip", "netns", "add", w)
        for ns in (c, w):
            run("ip", "-n", ns, "link", "set", "lo", "up")
        run("ip", "link", "add", "en0", "netns", c, "type", "veth", "peer", "name", "w0",
            "netns", w)
        run("ip", "-n", c, "addr", "add", CLIENT_ADDRESS + "/24", "dev", "en0")
        run("ip", "-n", w, "addr", "add", COLLECTOR_ADDRESS + "/24", "dev", "w0")
        run("ip", "-n", w, "addr", "add", DNS_ADDRESS + "/24", "dev", "w0")
        run("ip", "-n", c, "link", "set", "en0", "up")
        run("ip", "-n", w, "link", "set", "w0", "up")
        run("ip", "-n", c, "route", "add", "default", "via", COLLECTOR_ADDRESS)
        run("ip", "-n", c, "tuntap", "add", "dev", "utun4", "mode", "tun")
        run("ip", "-n", c, "addr", "add", "10.8.0.2", "peer", "10.8.0.1", "dev", "utun4")
        run("ip", "-n", c, "link", "set", "utun4", "up")
        run("ip", "-n", c, "link", "add", "awdl0", "type", "bridge")
        run("ip", "-n", c, "addr", "add", "fd77::1/64", "dev", "awdl0", "nodad")
        run("ip", "-n", c, "link", "set", "awdl0", "up")
        run("ip", "-n", c, "link", "add", "en1", "type", "veth", "peer", "name", "en1p")
        run("ip", "-n", c, "addr", "add", "10.0.0.5/24", "dev", "en1")
        os.makedirs(self.etc + "/ssl/certs")
        self.make_certificates()
        shutil.copy(self.path("ca.pem"), self.etc + "/ssl/certs/ca-certificates.crt")
        with open(self.etc + "/hosts", "w") as f:
            f.write("127.0.0.1 localhost\n%s %s\n" % (COLLECTOR_ADDRESS, COLLECTOR_HOST))
        self.set_resolv_conf("")

    def close(self):
        for p in reversed(self.processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
            p.log.close()
        self.processes.clear()
        for ns in (self.client, self.world):
            run("ip", "netns", "del", ns, check=False, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.etc, ignore_errors=True)
        shutil.rmtree(self.work, ignore_errors=True)

    # -- pieces --------------------------------------------------------------------------------
    def path(self, name):
        return os.path.join(self.work, name)

    def make_certificates(self):
        ca_key, ca, key, csr, cert = (self.path(n) for n in
                                      ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=netcheck lab CA",
            **quiet)
        run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", csr, "-subj", "/CN=" + COLLECTOR_HOST, **quiet)
        ext = self.path("ext.cnf")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:%s\n" % COLLECTOR_HOST)
        run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
            "-out", cert, "-days", "2", "-extfile", ext, **quiet)
        self.cert, self.key = cert, key

    def set_resolv_conf(self, text):
        with open(self.etc + "/resolv.conf", "w") as f:
            f.write(text)

    def start(self, namespace, args, ready=None, timeout=20):
        """Starts a server in a namespace (None: this one); waits until its output holds READY."""
        # Numbered by the servers started, not by those running: a name shared with a server that
        # still runs would have both write over each other's lines. Opened for appending: the
        # server shares this file's offset, which the reads below move back to the start, and
        # without O_APPEND a line written meanwhile would land over the first ones.
        log = open(self.path("server-%d.log" % self.started), "a+")
        self.started += 1
        prefix = ["ip", "netns", "exec", namespace] if namespace else []
        p = subprocess.Popen(prefix + list(args), stdout=log,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        p.log = log
        self.processes.append(p)
        deadline = time.monotonic() + timeout
        while ready is not None:
            log.seek(0)
            if ready in log.read():
                break
            if p.poll() is not None or time.monotonic() > deadline:
                log.seek(0)
                raise RuntimeError("server %s did not start: %s" % (args[0], log.read()))
            time.sleep(0.05)
        return p

    def stop(self, process):
        process.terminate()
        process.wait(10)
        process.log.close()
        self.processes.remove(process)

    def hide_libraries(self, names, libdir="/usr/lib/x86_64-linux-gnu"):
        """A program that runs its arguments with the files NAMES of LIBDIR gone.

        The agent's run has a mount namespace of its own (ip netns exec makes one), where an overlay
        with a whiteout for each name covers LIBDIR; the system's loader then finds none of them,
        through its cache or its folders. Nothing outside that run sees it."""
        top = self.path("hidden-" + "-".join(names))
        os.mkdir(top)
        script = top + ".sh"
        with open(script, "w") as f:
            f.write("#!/bin/sh\nset -e\nmount -t tmpfs tmpfs '%s'\nmkdir '%s/upper' '%s/work'\n"
                    % (top, top, top))
            for name in names:
                f.write("mknod '%s/upper/%s' c 0 0\n" % (top, name))
            f.write("mount -t overlay overlay -o 'lowerdir=%s,upperdir=%s/upper,workdir=%s/work' '%s'\n"
                    'exec "$@"\n' % (libdir, top, top, libdir))
        os.chmod(script, 0o755)
        return script

    def run_agent(self, agent, stdin_bytes, path_dirs, timeout=90, args=()):
        """Runs AGENT in the client with only PATH (and agent_env) in its environment."""
        env = ["PATH=" + ":".join(path_dirs)] + self.agent_env
        done = run("ip", "netns", "exec", self.client, *self.agent_prefix, "env", "-i", *env, agent,
                   *args,
                   input=stdin_bytes, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                   timeout=timeout, check=False)
        return done.returncode, done.stdout, done.stderr

    def interface_order(self):
        """Names of the client's interfaces in index order, as the kernel lists them."""
        out = run("ip", "-n", self.client, "-o", "link", "show", stdout=subprocess.PIPE,
                  text=True).stdout
        return [line.split(":")[1].strip().split("@")[0] for line in out.splitlines()]
