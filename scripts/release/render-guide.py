#!/usr/bin/env python3
"""Prints the release's 使用说明.txt, made from the how-to's one source text, or the Linux line's
script.

    render-guide.py --url https://netcheck.example.edu.cn [--contact TEXT] [--with-windows]
                    [--guide FILE] > 使用说明.txt
    render-guide.py --url https://netcheck.example.edu.cn [--contact TEXT] --linux-script \
                    > netcheck-linux.sh

The source, collector/downloads/guide.txt, is also compiled into the collector, whose download
page (URL/get) shows the same steps for the computer it is opened on; its markup is described at
its top. The text shows every computer's steps; of the two Windows parts, the one for a release
with a Windows agent (--with-windows) or the one for a release without. --contact names whom
school staff ask (default 区里的网络管理员), as the collector's --contact does on the page.
Standard library only.
"""
import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_GUIDE = os.path.join(HERE, "..", "..", "collector", "downloads", "guide.txt")
LINUX_SCRIPT = os.path.join(HERE, "netcheck-linux.sh.in")
DEFAULT_CONTACT = "区里的网络管理员"
MAX_CONTACT_BYTES = 200
SCOPES = ("@all", "@macos", "@linux", "@windows", "@windows-missing")
STEP = re.compile(r"^[0-9]{1,3}\. ")


def normalize_url(text):
    """https://host[:port] in lower case without trailing slashes, or None."""
    match = re.fullmatch(r"(?i)https://([a-z0-9.-]+|\[[0-9a-f:.]+\])(:[1-9][0-9]{0,4})?/*", text)
    if not match or match.group(1).startswith((".", "-")):
        return None
    if match.group(2) and int(match.group(2)[1:]) > 65535:
        return None
    return "https://" + match.group(1).lower() + (match.group(2) or "")


def valid_contact(text):
    """One line of text, as the collector's --contact takes it."""
    return (text.strip() != "" and len(text.encode("utf-8")) <= MAX_CONTACT_BYTES
            and not any(ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0 for c in text))


def agent_line(url, scope):
    """The one line of a computer's part, as the collector's page shows it."""
    if scope == "linux":
        get = url + "/get/linux.sh"
        return ("if command -v curl >/dev/null; then curl -fsSLo ~/netcheck-linux.sh %s; "
                "else wget -nv -O ~/netcheck-linux.sh %s; fi && sh ~/netcheck-linux.sh"
                % (get, get))
    if scope == "windows":
        get = url + "/get/windows-x86_64.exe"
        return ('cmd /k "curl.exe -fsSLo %%TEMP%%\\netcheck-agent.exe %s && '
                '%%TEMP%%\\netcheck-agent.exe"' % get)
    return ("rm -f ~/netcheck-agent; curl -fsSLo ~/netcheck-agent %s/get/macos && "
            "chmod +x ~/netcheck-agent && ~/netcheck-agent" % url)


def parse(source):
    """(kind, scope, text) for each line, as the collector's reader makes them."""
    scope = "all"
    out = []
    for line in source.split("\n"):
        line = line[:-1] if line.endswith("\r") else line
        if line.startswith("%"):
            continue
        if line in SCOPES:
            scope = line[1:]
            continue
        if not line:
            kind, text = "blank", ""
        elif line.startswith("== "):
            kind, text = "heading", line[3:]
        elif line.startswith("= "):
            kind, text = "title", line[2:]
        elif line.startswith("- "):
            kind, text = "point", line[2:]
        elif line.startswith("$ "):
            kind, text = "command", line[2:]
        elif line in ("!line", "!sha256"):
            kind, text = line[1:], ""
        elif line.startswith("!get "):
            kind, text = "get", line[5:]
        elif STEP.match(line):
            kind, text = "step", line
        else:
            kind, text = "text", line
        out.append((kind, scope, text))
    # Empty lines at either end (after the comments, after the last line feed) are not kept.
    while out and out[-1][0] == "blank":
        out.pop()
    while out and out[0][0] == "blank":
        out.pop(0)
    return out


def expand(text, url, contact):
    return text.replace("{url}", url).replace("{get}", url + "/get").replace("{contact}", contact)


def render(source, url, contact, with_windows):
    skipped = "windows-missing" if with_windows else "windows"
    lines = []
    for kind, scope, text in parse(source):
        if scope == skipped:
            continue
        text = expand(text, url, contact)
        if kind == "title":
            lines += [text, "=" * 40]
        elif kind == "heading":
            lines += [text, "-" * 40]
        elif kind == "point":
            lines.append("- " + text)
        elif kind == "command":
            lines.append("    " + text)
        elif kind == "line":
            lines.append("    " + agent_line(url, scope))
        elif kind == "get":
            lines.append("    %s/get/%s" % (url, text))
        elif kind == "sha256":
            lines.append("（各文件的 SHA-256 校验值在同一文件夹的 SHA256SUMS 里，也列在下载页 "
                         "%s/get 上。）" % url)
        else:
            lines.append(text)
    return "\n".join(lines) + "\n"


def render_linux_script(url, contact):
    with open(LINUX_SCRIPT, encoding="utf-8") as f:
        template = f.read()
    # Both go between single quotes in the script.
    return template.replace("@URL@", url).replace("@CONTACT@", contact.replace("'", "'\\''"))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", required=True,
                        help="the collector's public address, https://host[:port]")
    parser.add_argument("--contact", default=DEFAULT_CONTACT, help="whom school staff ask")
    parser.add_argument("--with-windows", action="store_true",
                        help="the release holds the Windows agent")
    parser.add_argument("--linux-script", action="store_true",
                        help="print the Linux line's script instead of the how-to")
    parser.add_argument("--guide", default=DEFAULT_GUIDE, help="the source text")
    args = parser.parse_args()
    url = normalize_url(args.url)
    if url is None:
        parser.error("--url wants https://host or https://host:port, got %r" % args.url)
    contact = args.contact.strip()
    if not valid_contact(args.contact):
        parser.error("--contact wants one line of text of at most %d bytes" % MAX_CONTACT_BYTES)
    if args.linux_script:
        out = render_linux_script(url, contact)
    else:
        with open(args.guide, encoding="utf-8") as f:
            out = render(f.read(), url, contact, args.with_windows)
    sys.stdout.buffer.write(out.encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
