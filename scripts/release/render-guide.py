#!/usr/bin/env python3
"""Prints the release's 使用说明.txt, made from the how-to's one source text.

    render-guide.py --url https://netcheck.example.edu.cn [--guide FILE] > 使用说明.txt

The source, collector/downloads/guide.txt, is also compiled into the collector, whose download
page (URL/get) shows the same steps for the computer it is opened on; its markup is described at
its top. The text shows every computer's steps. Standard library only.
"""
import argparse
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_GUIDE = os.path.join(HERE, "..", "..", "collector", "downloads", "guide.txt")

# The agent files the page's lines download, by the route under /get/ (as the collector names them).
LINES = {
    "macos": [("", "macos")],
    "linux": [("x86_64 电脑（大多数电脑）：", "linux-x86_64"),
              ("arm64 电脑（飞腾、鲲鹏等国产芯片）：", "linux-arm64")],
}
STEP = re.compile(r"^[0-9]{1,3}\. ")


def normalize_url(text):
    """https://host[:port] in lower case without trailing slashes, or None."""
    match = re.fullmatch(r"(?i)https://([a-z0-9.-]+|\[[0-9a-f:.]+\])(:[1-9][0-9]{0,4})?/*", text)
    if not match or match.group(1).startswith((".", "-")):
        return None
    if match.group(2) and int(match.group(2)[1:]) > 65535:
        return None
    return "https://" + match.group(1).lower() + (match.group(2) or "")


def agent_line(url, route):
    return ("curl -fsSLo ~/netcheck-agent %s/get/%s && chmod +x ~/netcheck-agent && "
            "~/netcheck-agent" % (url, route))


def parse(source):
    """(kind, scope, text) for each line, as the collector's reader makes them."""
    scope = "all"
    out = []
    for line in source.split("\n"):
        line = line[:-1] if line.endswith("\r") else line
        if line.startswith("%"):
            continue
        if line in ("@all", "@macos", "@linux"):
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
        elif line in ("!line", "!zip", "!sha256"):
            kind, text = line[1:], ""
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


def expand(text, url):
    return text.replace("{url}", url).replace("{get}", url + "/get")


def render(source, url):
    lines = []
    for kind, scope, text in parse(source):
        text = expand(text, url)
        if kind == "title":
            lines += [text, "=" * 40]
        elif kind == "heading":
            lines += [text, "-" * 40]
        elif kind == "point":
            lines.append("- " + text)
        elif kind == "command":
            lines.append("    " + text)
        elif kind == "line":
            for label, route in LINES.get(scope, []):
                if label:
                    lines.append("  " + label)
                lines.append("    " + agent_line(url, route))
        elif kind == "zip":
            lines.append("    %s/get/macos.zip" % url)
        elif kind == "sha256":
            lines.append("（各文件的 SHA-256 校验值在同一文件夹的 SHA256SUMS 里，也列在下载页 "
                         "%s/get 上。）" % url)
        else:
            lines.append(text)
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", required=True,
                        help="the collector's public address, https://host[:port]")
    parser.add_argument("--guide", default=DEFAULT_GUIDE, help="the source text")
    args = parser.parse_args()
    url = normalize_url(args.url)
    if url is None:
        parser.error("--url wants https://host or https://host:port, got %r" % args.url)
    with open(args.guide, encoding="utf-8") as f:
        source = f.read()
    sys.stdout.buffer.write(render(source, url).encode("utf-8"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
