#!/usr/bin/env python3
"""clang-tidy over the given source files, skipping those already found clean as they are now.

    tidy-cached.py BUILD_DIR CACHE_DIR -- FILE...

BUILD_DIR holds compile_commands.json; files it has no command for are left out, as
run-clang-tidy leaves them out. A file's key is the SHA-256 of its preprocessed text with its
comments (so that a NOLINT counts), its compile flags, .clang-tidy and clang-tidy's version: what
decides its findings. A file whose key is in CACHE_DIR was clean with exactly that input and is
not checked again; the others go to run-clang-tidy-22, and when it finds nothing their keys are
kept. A missing or unwritable cache only costs the time of checking again. Prints the findings
and exits 1 when there are any.
"""
import concurrent.futures
import hashlib
import json
import os
import shlex
import subprocess
import sys

TIDY = "clang-tidy-22"
RUN_TIDY = "run-clang-tidy-22"


def preprocess_command(entry):
    """The file's compile command, made to print the preprocessed text with comments."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for arg in args:
        if skip:
            skip = False
        elif arg == "-o":
            skip = True
        elif arg == "-c":
            out += ["-E", "-P", "-C"]
        else:
            out.append(arg)
    return out


def key(entry, root, shared):
    command = preprocess_command(entry)
    text = subprocess.run(command, cwd=entry["directory"], capture_output=True, check=True).stdout
    digest = hashlib.sha256(shared)
    digest.update(" ".join(command).replace(root, "<root>").encode())
    digest.update(b"\0")
    digest.update(text.replace(root.encode(), b"<root>"))
    return digest.hexdigest()


def main():
    if len(sys.argv) < 4 or sys.argv[3] != "--":
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    build, cache, files = sys.argv[1], sys.argv[2], sys.argv[4:]
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = {os.path.realpath(e["file"]): e for e in json.load(f)}
    wanted = [entries[p] for p in map(os.path.realpath, files) if p in entries]
    version = subprocess.run([TIDY, "--version"], capture_output=True, check=True).stdout
    with open(os.path.join(root, ".clang-tidy"), "rb") as f:
        shared = version + b"\0" + f.read() + b"\0"
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        keys = list(pool.map(lambda e: key(e, root, shared), wanted))
    misses = [(e, k) for e, k in zip(wanted, keys) if not os.path.exists(os.path.join(cache, k))]
    print(f"clang-tidy: {len(wanted) - len(misses)} of {len(wanted)} files unchanged since they "
          f"were found clean; checking {len(misses)}")
    if not misses:
        return 0
    # Largest first, as the caller orders them, so that the last to finish are short ones.
    patterns = ["^" + e["file"].replace(".", r"\.").replace("+", r"\+") + "$" for e, _ in misses]
    run = subprocess.run([RUN_TIDY, "-quiet", "-j", str(os.cpu_count() or 2), "-p", build,
                          *patterns], capture_output=True, text=True, errors="replace")
    if run.returncode != 0:
        sys.stdout.write(run.stdout + run.stderr)
        return 1
    try:
        os.makedirs(cache, exist_ok=True)
        for _, k in misses:
            open(os.path.join(cache, k), "w").close()
    except OSError as error:
        print(f"clang-tidy: findings not kept ({error})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
