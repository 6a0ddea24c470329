#!/usr/bin/env bash
# Builds what a region hands to its schools:
#
#   scripts/build-release.sh OUTDIR [-DNETCHECK_SERVER_URL=... other -D settings]
#
# OUTDIR then holds
#   netcheck-agent-macos          universal (arm64 and x86_64), macOS 11 and later, checked
#   netcheck-agent-linux-x86_64   the Linux build, linked against the system's libraries
#   使用说明.txt                   how to run it, for school staff
#   SHA256SUMS                    checksums of the three (sha256sum -c / shasum -a 256 -c)
# Both agents carry the same deployment settings.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -lt 1 ] || [[ $1 == -* ]]; then
  echo "usage: $0 OUTDIR [-DNAME=VALUE...]" >&2
  exit 2
fi
out=$1
shift
[ "$(uname -m)" = x86_64 ] || { echo "$0: builds the Linux agent for x86_64, so run it there" >&2; exit 1; }
jobs=${NETCHECK_JOBS:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}
work=$root/build/release
mkdir -p "$out" "$work"

"$root/scripts/build-macos.sh" "$work/macos" "$@"
"$root/scripts/check-macos-binary.sh" "$work/macos/netcheck-agent"

echo "Building netcheck-agent for Linux x86_64"
# The NETCHECK_* entries are dropped first so that a setting left out takes its default.
{ cmake -S "$root" -B "$work/linux" -G Ninja -U 'NETCHECK_*' -DCMAKE_BUILD_TYPE=Release \
    -DNETCHECK_BUILD_TESTS=OFF -DNETCHECK_BUILD_COLLECTOR=OFF "$@" &&
  cmake --build "$work/linux" -j "$jobs" --target netcheck-agent; } > "$work/linux.log" 2>&1 ||
  { tail -40 "$work/linux.log" >&2; echo "$0: the Linux agent did not build" >&2; exit 1; }

install -m 755 "$work/macos/netcheck-agent" "$out/netcheck-agent-macos"
install -m 755 -s "$work/linux/agent/main/netcheck-agent" "$out/netcheck-agent-linux-x86_64"
install -m 644 "$root/scripts/release/使用说明.txt" "$out/使用说明.txt"
(cd "$out" && sha256sum netcheck-agent-macos netcheck-agent-linux-x86_64 使用说明.txt > SHA256SUMS)
echo "Release in $out:"
(cd "$out" && ls -l netcheck-agent-macos netcheck-agent-linux-x86_64 使用说明.txt SHA256SUMS)
