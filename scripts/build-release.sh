#!/usr/bin/env bash
# Builds what a region hands to its schools:
#
#   scripts/build-release.sh OUTDIR [--contact TEXT] [--sign-pkcs12 FILE --sign-password-file FILE]
#                            [-DNETCHECK_SERVER_URL=... other -D settings]
#
# OUTDIR then holds
#   netcheck-agent-macos          universal (arm64 and x86_64), macOS 11 and later, checked
#   netcheck-agent-macos.zip      the same file, executable, for browsers that drop the mode
#   netcheck-agent-linux-x86_64   Linux with glibc 2.28 or newer and its own libcurl, checked
#   netcheck-agent-linux-arm64    the same for arm64
#   netcheck-linux.sh             what the download page's Linux line runs: picks the chip's agent
#   netcheck-agent-windows-x86_64.exe  Windows 10 and 11 (x86-64), needs only Windows' own DLLs,
#                                 checked; signed when a code-signing certificate is given
#   使用说明.txt                   how to run it, for school staff
#   manifest.txt                  version, server address, and each file's SHA-256 and size
#   SHA256SUMS                    checksums of all the others (sha256sum -c / shasum -a 256 -c)
# --contact names whom school staff ask when something goes wrong (default 区里的网络管理员), in
# the how-to and the Linux script; give the collector the same --contact for its page.
# --sign-pkcs12 signs the Windows agent (scripts/windows/sign-agent.sh, osslsigncode) with the
# code-signing certificate and key of that PKCS#12 file, whose password is the first line of
# --sign-password-file (never on the command line, where every user of the machine could read it).
# Without them the Windows agent goes out unsigned, and the script says so: Windows SmartScreen
# then warns whoever runs it that the publisher is unknown.
# All agents carry the same deployment settings. NETCHECK_CA_FILE is refused (exit status 2): a
# school's computer does not have that file.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: $0 OUTDIR [--contact TEXT] [--sign-pkcs12 FILE --sign-password-file FILE]" \
    "[-DNAME=VALUE...]" >&2
  exit 2
}
if [ $# -lt 1 ] || [[ $1 == -* ]]; then
  usage
fi
out=$1
shift
server_url=https://localhost:8443
contact=区里的网络管理员
sign_pkcs12=
sign_password_file=
settings=()
while [ $# -gt 0 ]; do
  case $1 in
    --contact | --sign-pkcs12 | --sign-password-file)
      [ $# -ge 2 ] || usage
      case $1 in
        --contact) contact=$2 ;;
        --sign-pkcs12) sign_pkcs12=$2 ;;
        --sign-password-file) sign_password_file=$2 ;;
      esac
      shift 2
      continue
      ;;
  esac
  settings+=("$1")
  shift
done
if [ -n "$sign_pkcs12" ] || [ -n "$sign_password_file" ]; then
  [ -n "$sign_pkcs12" ] && [ -n "$sign_password_file" ] ||
    { echo "$0: --sign-pkcs12 and --sign-password-file go together" >&2; usage; }
  [ -r "$sign_pkcs12" ] && [ -r "$sign_password_file" ] ||
    { echo "$0: cannot read $sign_pkcs12 or $sign_password_file" >&2; exit 2; }
fi
set -- ${settings[@]+"${settings[@]}"}
for arg in "$@"; do
  [[ $arg == -D* ]] || { echo "$0: only -D settings may follow OUTDIR, not \"$arg\"" >&2; usage; }
  if [[ $arg =~ ^-DNETCHECK_CA_FILE(:[A-Za-z]+)?=(.+)$ ]]; then
    cat >&2 <<MESSAGE
$0: will not build a release with NETCHECK_CA_FILE=${BASH_REMATCH[2]}.
An agent built with it trusts only the certificate authority in that file, and looks for the file
at that path on the computer it runs on. A school's computer does not have that file, so every
upload would fail. Give the collector a certificate from a public certificate authority, one that
Macs and Linux computers trust as they come, and build the release without NETCHECK_CA_FILE.
(The local demo, ./setup.sh run, uses its own certificate authority; it builds no release.)
MESSAGE
    exit 2
  fi
  # As in CMake, the last setting of a name counts.
  [[ $arg =~ ^-DNETCHECK_SERVER_URL(:[A-Za-z]+)?=(.*)$ ]] && server_url=${BASH_REMATCH[2]}
done
# The agents take the address without its trailing slashes.
while [[ $server_url == */ ]]; do
  server_url=${server_url%/}
done
version=$(sed -nE 's/^project\(netcheck VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
[ -n "$version" ] || { echo "$0: no project version in $root/CMakeLists.txt" >&2; exit 1; }
work=${NETCHECK_RELEASE_WORK:-$root/build/release-agents}
mkdir -p "$out" "$work"

"$root/scripts/build-macos.sh" "$work/macos" "$@"
"$root/scripts/check-macos-binary.sh" "$work/macos/netcheck-agent"
"$root/scripts/build-linux.sh" "$work/linux" "$@"
"$root/scripts/check-linux-binary.sh" "$work/linux/netcheck-agent-x86_64" x86_64
"$root/scripts/check-linux-binary.sh" "$work/linux/netcheck-agent-arm64" aarch64
"$root/scripts/build-windows.sh" "$work/windows" "$@"
windows_agent=$work/windows/netcheck-agent-windows-x86_64.exe
if [ -n "$sign_pkcs12" ]; then
  "$root/scripts/windows/sign-agent.sh" "$windows_agent" "$sign_pkcs12" "$sign_password_file"
  echo "Signed $(basename "$windows_agent") with $sign_pkcs12"
else
  echo "NOTE: netcheck-agent-windows-x86_64.exe is NOT signed (no --sign-pkcs12): Windows" \
    "SmartScreen will warn that its publisher is unknown"
fi
"$root/scripts/check-windows-binary.sh" "$windows_agent"

readonly kFiles=(netcheck-agent-macos netcheck-agent-macos.zip netcheck-agent-linux-x86_64
  netcheck-agent-linux-arm64 netcheck-linux.sh netcheck-agent-windows-x86_64.exe 使用说明.txt)
(cd "$out" && rm -f "${kFiles[@]}" manifest.txt SHA256SUMS)
install -m 755 "$work/macos/netcheck-agent" "$out/netcheck-agent-macos"
install -m 755 "$work/linux/netcheck-agent-x86_64" "$out/netcheck-agent-linux-x86_64"
install -m 755 "$work/linux/netcheck-agent-arm64" "$out/netcheck-agent-linux-arm64"
install -m 644 "$windows_agent" "$out/netcheck-agent-windows-x86_64.exe"
# The how-to, from the same source as the collector's /get page, with the lines for this address.
python3 "$root/scripts/release/render-guide.py" --url "$server_url" --contact "$contact" \
  --with-windows > "$out/使用说明.txt"
python3 "$root/scripts/release/render-guide.py" --url "$server_url" --contact "$contact" \
  --linux-script > "$out/netcheck-linux.sh"
chmod 644 "$out/使用说明.txt" "$out/netcheck-linux.sh"
# A browser saves a download without its executable mode; Archive Utility on a Mac restores the mode
# a zip entry records (Unix, 0755).
python3 - "$out/netcheck-agent-macos" "$out/netcheck-agent-macos.zip" <<'PYTHON'
import os, sys, time, zipfile
binary, archive = sys.argv[1], sys.argv[2]
entry = zipfile.ZipInfo("netcheck-agent-macos", time.localtime(os.stat(binary).st_mtime)[:6])
entry.create_system = 3  # Unix: the high half of external_attr is the file's mode
entry.external_attr = 0o100755 << 16
entry.compress_type = zipfile.ZIP_DEFLATED
with open(binary, "rb") as f, zipfile.ZipFile(archive, "w") as z:
    z.writestr(entry, f.read())
PYTHON
chmod 644 "$out/netcheck-agent-macos.zip"

{
  echo "# netcheck release"
  echo "version $version"
  echo "server_url $server_url"
  for file in "${kFiles[@]}"; do
    echo "file $file $(sha256sum < "$out/$file" | cut -d' ' -f1) $(stat -c %s "$out/$file")"
  done
} > "$out/manifest.txt"
(cd "$out" && sha256sum "${kFiles[@]}" manifest.txt > SHA256SUMS)
echo "Release $version for $server_url in $out:"
(cd "$out" && ls -l "${kFiles[@]}" manifest.txt SHA256SUMS)
