#!/usr/bin/env bash
# Checks a Windows build (scripts/build-windows.sh) with the PE reader of binutils' objdump for
# MinGW-w64 (Debian's binutils-mingw-w64-x86-64):
#
#   scripts/check-windows-binary.sh FILE
#
# FILE must be
#   - a PE32+ executable for x86-64, a console program, with address space layout randomisation
#     and data execution prevention on (DYNAMIC_BASE, NX_COMPAT);
#   - importing, directly or delayed, only DLLs that every Windows 10 and 11 carries (the list
#     below): libcurl, c-ares and the C++ runtime are inside the file, and no compiler's runtime
#     DLL (libstdc++-6, libgcc_s_seh-1, libwinpthread-1, vcruntime140) may be needed;
#   - carrying a version resource whose ProductName is netcheck and whose ProductVersion is the
#     project's version (CMakeLists.txt).
# Prints what it found, the imported DLLs included; exits 1 on any failure.
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 FILE" >&2
  exit 2
fi
file=$1
root=$(cd "$(dirname "$0")/.." && pwd)
objdump=x86_64-w64-mingw32-objdump
# Windows' own DLLs, in lower case; api-ms-win-crt-*.dll (the Universal C runtime's API sets) are
# Windows' own from Windows 10 on.
readonly kSystemDlls="advapi32.dll bcrypt.dll crypt32.dll dnsapi.dll iphlpapi.dll kernel32.dll
msvcrt.dll normaliz.dll ntdll.dll ole32.dll oleaut32.dll secur32.dll shell32.dll shlwapi.dll
ucrtbase.dll user32.dll userenv.dll winhttp.dll ws2_32.dll"
failures=0

fail() {
  echo "FAIL: $file: $*" >&2
  failures=$((failures + 1))
}

[ -f "$file" ] || { echo "FAIL: $file does not exist" >&2; exit 1; }
command -v "$objdump" > /dev/null ||
  { echo "FAIL: $objdump is missing (Debian: binutils-mingw-w64-x86-64)" >&2; exit 1; }

private=$("$objdump" -p "$file" 2>&1) || { fail "not a PE file: $(head -3 <<< "$private")"; exit 1; }
grep -q 'file format pei-x86-64$' <<< "$private" || fail "not a PE image for x86-64"
grep -qP '^Magic\t+020b\t\(PE32\+\)$' <<< "$private" || fail "not PE32+ (64-bit)"
subsystem=$(sed -nE 's/^Subsystem\t+[0-9a-f]+\t\((.*)\)$/\1/p' <<< "$private")
[ "$subsystem" = "Windows CUI" ] || fail "subsystem is \"$subsystem\", not a console program (Windows CUI)"
for flag in DYNAMIC_BASE NX_COMPAT; do
  grep -qP "^\t+$flag$" <<< "$private" || fail "DllCharacteristics lack $flag"
done

dlls=$(sed -nE 's/^\tDLL Name: (.*)$/\1/p' <<< "$private" | sort -uf)
[ -n "$dlls" ] || fail "imports no DLL at all"
while read -r dll; do
  [ -n "$dll" ] || continue
  lower=${dll,,}
  if [[ $lower == api-ms-win-crt-*.dll ]] || [[ " ${kSystemDlls//$'\n'/ } " == *" $lower "* ]]; then
    continue
  fi
  fail "imports $dll, which is not a DLL of Windows itself"
done <<< "$dlls"

# The version resource: type 16 at the top of the resource tree, and its texts (UTF-16).
if ! grep -qE '^[0-9a-f]+   Entry: ID: 0x000010,' <<< "$private"; then
  fail "has no version resource"
else
  rsrc=$(mktemp)
  trap 'rm -f "$rsrc"' EXIT
  x86_64-w64-mingw32-objcopy -O binary --only-section=.rsrc "$file" "$rsrc"
  texts=$(strings -n 1 -el "$rsrc")
  version=$(sed -nE 's/^project\(netcheck VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
  product=$(grep -A1 -x ProductName <<< "$texts" | sed -n 2p)
  product_version=$(grep -A1 -x ProductVersion <<< "$texts" | sed -n 2p)
  [ "$product" = netcheck ] || fail "version resource: ProductName is \"$product\", not netcheck"
  [ "$product_version" = "$version" ] ||
    fail "version resource: ProductVersion is \"$product_version\", not $version"
fi

found=none
[ -z "${product:-}" ] || found="$product $product_version"
echo "x86-64 PE32+, $subsystem; version resource: $found; imports: $(paste -sd ' ' <<< "$dlls")"
[ $failures -eq 0 ] || exit 1
echo "OK: $file"
