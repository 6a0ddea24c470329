#!/usr/bin/env python3
"""Fails when the agent uses a libcurl symbol newer than the oldest libcurl it runs on.

    check-curl-symbols.py CURL_SOURCE [AGENT_DIR]

CURL_SOURCE is an unpacked curl source tree (Debian's source package): the versions come from its
docs/libcurl/symbols-in-versions (options, infos and other names) and, for functions, from the
AVAILABILITY section of their man pages. AGENT_DIR (default: agent/ of this repository) is
searched for CURLOPT_*, CURLINFO_*, CURLSHOPT_*, CURLUPART_* and curl_* names.

macOS 11 ships libcurl 7.64.1. A name introduced after that may be used only when it is listed in
curl-runtime-guarded.txt beside this script, with the file that holds its runtime check and
fallback; that file must use the name. Exits 1 on any finding, printing each.
"""
import os
import re
import sys

OLDEST = (7, 64, 1)
HERE = os.path.dirname(os.path.abspath(__file__))
GUARDED = os.path.join(HERE, "curl-runtime-guarded.txt")
USE = re.compile(rb"\b(?:(?:CURLOPT|CURLINFO|CURLSHOPT|CURLUPART)_[A-Z0-9_]+|curl_[a-z0-9_]+)\b")
VERSION = re.compile(r"\b(\d+)\.(\d+)(?:\.(\d+))?\b")


def parse_version(text):
    m = VERSION.search(text)
    return (int(m.group(1)), int(m.group(2)), int(m.group(3) or 0)) if m else None


def show(version):
    return ".".join(map(str, version))


def symbol_versions(curl_source):
    """Name -> version introduced, from symbols-in-versions and the functions' man pages."""
    versions = {}
    with open(os.path.join(curl_source, "docs/libcurl/symbols-in-versions"), encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 2 and not line[0].isspace() and parse_version(fields[1]):
                versions[fields[0]] = parse_version(fields[1])
    mandir = os.path.join(curl_source, "docs/libcurl")
    for name in os.listdir(mandir):
        if not (name.startswith("curl_") and name.endswith(".3")):
            continue
        with open(os.path.join(mandir, name), encoding="utf-8", errors="replace") as f:
            page = f.read()
        # The section runs to the next .SH; "Always" (or no number) means since the first release.
        m = re.search(r"^\.SH\s+\"?AVAILABILITY\"?\s*$(.*?)(?=^\.SH|\Z)", page, re.M | re.S)
        versions[name[:-2]] = (parse_version(m.group(1)) if m else None) or (7, 0, 0)
    return versions


def header_types(curl_source):
    """Lower-case curl_ names that the headers declare as types (curl_off_t, struct curl_slist)."""
    types = set()
    incdir = os.path.join(curl_source, "include/curl")
    for name in os.listdir(incdir):
        with open(os.path.join(incdir, name), "rb") as f:
            text = f.read()
        types.update(m.decode() for m in re.findall(rb"\bstruct\s+(curl_[a-z0-9_]+)", text))
        types.update(m.decode() for m in re.findall(rb"\b(curl_[a-z0-9_]+)\s*;", text)
                     if re.search(rb"typedef[^;]*\b" + m + rb"\s*;", text))
    return types


def agent_uses(agent_dir):
    """Name -> first place of use (path:line), over the C and C++ sources under AGENT_DIR.

    Include lines are left out: they name our own files (curl_compat.h), not libcurl's names."""
    uses = {}
    for top, dirs, files in os.walk(agent_dir):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith((".c", ".cc", ".cpp", ".h", ".hpp", ".h.in")):
                continue
            path = os.path.join(top, name)
            with open(path, "rb") as f:
                for number, line in enumerate(f, 1):
                    if line.lstrip().startswith(b"#include"):
                        continue
                    for m in USE.finditer(line):
                        uses.setdefault(m.group().decode(), "%s:%d" % (path, number))
    return uses


def read_guarded(repo):
    """Symbol -> file of its guard; malformed lines are findings."""
    guarded, problems = {}, []
    with open(GUARDED, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            fields = line.split("#", 1)[0].split()
            if not fields:
                continue
            where = "%s:%d" % (os.path.basename(GUARDED), number)
            if len(fields) != 2:
                problems.append("%s: want \"SYMBOL FILE\", got %r" % (where, line.strip()))
                continue
            symbol, guard = fields
            path = os.path.join(repo, guard)
            if not os.path.isfile(path):
                problems.append("%s: %s: the guard's file %s does not exist" % (where, symbol, guard))
            else:
                with open(path, "rb") as g:
                    if not re.search(rb"\b" + symbol.encode() + rb"\b", g.read()):
                        problems.append("%s: %s is not used in %s, where its guard is said to be"
                                        % (where, symbol, guard))
            guarded[symbol] = guard
    return guarded, problems


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    repo = os.path.dirname(HERE)
    agent_dir = argv[2] if len(argv) == 3 else os.path.join(repo, "agent")
    versions = symbol_versions(argv[1])
    types = header_types(argv[1])
    guarded, problems = read_guarded(repo)
    newer = []
    uses = agent_uses(agent_dir)
    for name, where in sorted(uses.items()):
        if name in versions:
            if versions[name] > OLDEST:
                newer.append(name)
                if name not in guarded:
                    problems.append("%s: %s needs libcurl %s (oldest supported: %s) and has no "
                                    "runtime guard listed in %s" % (
                                        where, name, show(versions[name]), show(OLDEST),
                                        os.path.basename(GUARDED)))
        elif name not in types:
            problems.append("%s: %s is not a libcurl name of any version known to %s" % (
                where, name, argv[1]))
    for name in (n for n in newer if n in guarded):
        print("guarded: %s (libcurl %s) in %s" % (name, show(versions[name]), guarded[name]))
    for name in sorted(set(guarded) - set(newer)):
        print("note: %s is listed as guarded but the agent no longer needs a guard for it" % name)
    # The links of the cross-builds refuse a function missing from the stub (the Linux builds load
    # libcurl at start and forward the same list, which must stay the same); a function the stub
    # lists but nothing calls is only worth a note.
    with open(os.path.join(HERE, "macos/libcurl.tbd"), encoding="utf-8") as f:
        stub = set(re.findall(r"\b_(curl_[a-z0-9_]+)\b", f.read()))
    loader_path = os.path.join(HERE, "../agent/platform/linux_curl_loader.cpp")
    with open(loader_path, encoding="utf-8") as f:
        loaded = set(re.findall(r'resolve\(library, "(curl_[a-z0-9_]+)"', f.read()))
    if loaded != stub:
        problems.append("%s loads %s, scripts/macos/libcurl.tbd lists %s" % (
            os.path.basename(loader_path), " ".join(sorted(loaded - stub)) or "nothing more",
            " ".join(sorted(stub - loaded)) or "nothing more"))
    called = {n for n in uses if n.startswith("curl_") and n not in types}
    for name in sorted(stub - called):
        print("note: scripts/macos/libcurl.tbd lists %s, which the agent does not call" % name)
    for problem in problems:
        print("FAIL: " + problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
