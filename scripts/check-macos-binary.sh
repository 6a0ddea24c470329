#!/usr/bin/env bash
# Checks a macOS build of the agent with llvm-objdump's Mach-O reader:
#
#   scripts/check-macos-binary.sh FILE
#
# FILE must be universal with exactly the arm64 and x86_64 slices; each slice must be built for
# macOS with minimum version 11.0 and load exactly /usr/lib/libSystem.B.dylib and
# /usr/lib/libcurl.4.dylib; each slice must carry an LC_UUID (macOS refuses to start a program
# without one, and crash reports match it); the arm64 slice must carry a code signature (macOS on
# Apple silicon runs no unsigned code; x86_64 needs none). Prints what it found; exits 1 on any
# failure.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 FILE" >&2
  exit 2
fi
file=$1
objdump=llvm-objdump-14
readonly kAllowedDylibs=$'/usr/lib/libSystem.B.dylib\n/usr/lib/libcurl.4.dylib'
failures=0

fail() {
  echo "FAIL: $file: $*" >&2
  failures=$((failures + 1))
}

[ -f "$file" ] || { echo "FAIL: $file does not exist" >&2; exit 1; }

archs=$("$objdump" --macho --universal-headers "$file" 2>&1 |
  awk '$1 == "architecture" {print $2}' | sort | tr '\n' ' ') || true
if [ "$archs" != "arm64 x86_64 " ]; then
  fail "architectures are \"${archs% }\", not \"arm64 x86_64\" (a universal binary)"
  exit 1
fi

for arch in arm64 x86_64; do
  headers=$("$objdump" --macho --private-headers --arch="$arch" "$file")
  # One LC_BUILD_VERSION for macOS with minos 11.0; an old-style LC_VERSION_MIN_MACOSX is wrong too.
  build=$(awk '$1 == "cmd" {cmd = $2} cmd == "LC_BUILD_VERSION" && ($1 == "platform" || $1 == "minos") {
                 printf "%s=%s ", $1, $2}' <<< "$headers")
  [ "$build" = "platform=macos minos=11.0 " ] ||
    fail "$arch: build version is \"${build% }\", not \"platform=macos minos=11.0\""
  ! grep -q 'cmd LC_VERSION_MIN_MACOSX' <<< "$headers" ||
    fail "$arch: has LC_VERSION_MIN_MACOSX"

  # Every kind of dynamic library load command counts, weak and re-exported ones included.
  dylibs=$(awk '$1 == "cmd" {cmd = $2}
                cmd ~ /^LC_(LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD|LOAD_UPWARD)_DYLIB$/ && $1 == "name" {
                  print $2}' <<< "$headers" | sort)
  [ "$dylibs" = "$(sort <<< "$kAllowedDylibs")" ] ||
    fail "$arch: loads $(echo "$dylibs" | paste -sd ' '), not exactly $(echo "$kAllowedDylibs" | paste -sd ' ')"

  uuid=$(awk '$1 == "cmd" {cmd = $2} cmd == "LC_UUID" && $1 == "uuid" {print $2}' <<< "$headers")
  [[ $uuid =~ ^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$ ]] ||
    fail "$arch: no LC_UUID (found \"$uuid\")"

  signed=no
  grep -q 'cmd LC_CODE_SIGNATURE' <<< "$headers" && signed=yes
  if [ "$arch" = arm64 ] && [ $signed = no ]; then
    fail "arm64: no LC_CODE_SIGNATURE (arm64 macOS refuses to run it)"
  fi
  echo "$arch: ${build% }; uuid: ${uuid:-none}; dylibs: $(echo "$dylibs" | paste -sd ' ');" \
    "code signature: $signed"
done

[ $failures -eq 0 ] || exit 1
echo "OK: $file"
