#!/usr/bin/env bash
# Checks a portable Linux build of the agent (scripts/build-linux.sh) with binutils' readelf and
# objdump:
#
#   scripts/check-linux-binary.sh FILE x86_64|aarch64
#
# FILE must be an ELF executable for that architecture, loaded by glibc's loader for it, with
#   - no symbol version newer than GLIBC_2.28 (UOS 20 and Kylin V10 have glibc 2.28 to 2.31), and
#     no version of any other library (libstdc++'s GLIBCXX_, libgcc's GCC_, a libcurl build's own);
#   - NEEDED libc.so.6, and besides it only libm.so.6, libpthread.so.0, libdl.so.2 and the loader
#     (glibc before 2.34 keeps threads and dlopen in libraries of their own, which the statically
#     linked unwinder and C++ runtime use, and with which the agent loads libcurl); no libcurl: the
#     agent loads libcurl.so.4 or libcurl-gnutls.so.4 at start, and names both;
#   - no RPATH or RUNPATH;
#   - no undefined symbol without a version: c-ares and the C++ runtime are inside the binary.
# Prints what it found; exits 1 on any failure.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 FILE x86_64|aarch64" >&2
  exit 2
fi
file=$1
arch=$2
readonly kNewestGlibc=2.28
case $arch in
  x86_64) machine="Advanced Micro Devices X86-64" loader=ld-linux-x86-64.so.2 ;;
  aarch64) machine="AArch64" loader=ld-linux-aarch64.so.1 ;;
  *) echo "usage: $0 FILE x86_64|aarch64" >&2; exit 2 ;;
esac
readonly kAllowedNeeded="libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 $loader"
readonly kLoadedCurl="libcurl.so.4 libcurl-gnutls.so.4"
failures=0

fail() {
  echo "FAIL: $file: $*" >&2
  failures=$((failures + 1))
}

[ -f "$file" ] || { echo "FAIL: $file does not exist" >&2; exit 1; }

header=$(readelf -h "$file" 2>&1) || { fail "not an ELF file: $header"; exit 1; }
found=$(sed -nE 's/^ *Machine: *(.*)$/\1/p' <<< "$header")
[ "$found" = "$machine" ] || fail "machine is \"$found\", not \"$machine\""
type=$(sed -nE 's/^ *Type: *([A-Z]+).*$/\1/p' <<< "$header")
[ "$type" = EXEC ] || [ "$type" = DYN ] || fail "type is $type, not an executable"
interpreter=$(readelf -l "$file" | sed -nE 's/.*Requesting program interpreter: (.*)\]$/\1/p')
[ "$(basename "$interpreter")" = "$loader" ] ||
  fail "program interpreter is \"$interpreter\", not glibc's $loader"

private=$(objdump -p "$file")
needed=$(awk '$1 == "NEEDED" {print $2}' <<< "$private" | sort)
for lib in $needed; do
  [[ " $kAllowedNeeded " == *" $lib "* ]] || fail "needs $lib, which is not in \"$kAllowedNeeded\""
done
grep -qx libc.so.6 <<< "$needed" || fail "does not need libc.so.6"
# The names it loads libcurl by, as texts of its own (NUL-terminated in its data).
for lib in $kLoadedCurl; do
  grep -qaF "$lib" "$file" || fail "does not name $lib to load"
done
! grep -qE '^ *(RPATH|RUNPATH) ' <<< "$private" ||
  fail "has $(grep -E '^ *(RPATH|RUNPATH) ' <<< "$private" | xargs)"

# The version each dynamic symbol asks for: the column before the name in objdump -T, with
# parentheses around hidden ones.
dynamic=$(objdump -T "$file")
versions=$(awk 'NF >= 6 && $(NF - 1) ~ /^\(?[A-Za-z]/ {v = $(NF - 1); gsub(/[()]/, "", v); print v}' \
  <<< "$dynamic" | grep -v '^Base$' | sort -u || true)
glibc=$(grep '^GLIBC_[0-9.]*$' <<< "$versions" | sed 's/^GLIBC_//' | sort -V || true)
newest=$(tail -n 1 <<< "$glibc")
[ -n "$newest" ] || fail "asks for no GLIBC_ symbol version at all"
if [ -n "$newest" ] && [ "$(printf '%s\n' "$newest" "$kNewestGlibc" | sort -V | tail -n 1)" != "$kNewestGlibc" ]; then
  fail "asks for GLIBC_$newest, newer than GLIBC_$kNewestGlibc: $(grep -E '\(?GLIBC_' <<< "$dynamic" |
    awk -v n="$kNewestGlibc" '{v = $(NF - 1); gsub(/[()]/, "", v); sub(/^GLIBC_/, "", v)
      split(v, a, "."); split(n, b, ".")
      if (a[1] > b[1] || (a[1] == b[1] && a[2] > b[2])) printf "%s@GLIBC_%s ", $NF, v}')"
fi
others=$(grep -v '^GLIBC_[0-9.]*$' <<< "$versions" | grep -v '^GLIBC_PRIVATE$' || true)
[ -z "$others" ] || fail "asks for versions of other libraries: $(echo "$others" | paste -sd ' ')"
! grep -q '^GLIBC_PRIVATE$' <<< "$versions" || fail "asks for GLIBC_PRIVATE"

# Undefined symbols without a version would come from no glibc library: there must be none.
strays=$(awk '$0 ~ /\*UND\*/ && $(NF - 1) == "Base" && $2 != "w" {print $NF}' <<< "$dynamic" |
  sort -u)
[ -z "$strays" ] || fail "undefined symbols from no glibc library: $(echo "$strays" | head -20 | paste -sd ' ')"

echo "$arch: glibc versions up to GLIBC_${newest:-none}; needs: $(echo "$needed" | paste -sd ' ')"
[ $failures -eq 0 ] || exit 1
echo "OK: $file"
