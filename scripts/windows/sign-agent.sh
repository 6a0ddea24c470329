#!/usr/bin/env bash
# Signs a Windows program with a code-signing certificate (Authenticode, SHA-256), in place:
#
#   scripts/windows/sign-agent.sh FILE PKCS12 PASSWORD_FILE
#
# PKCS12 holds the certificate, its chain and its key; its password is the first line of
# PASSWORD_FILE, which osslsigncode (Debian package osslsigncode) reads itself, so that the
# password never stands on a command line. The signed copy is written beside FILE and then
# renamed over it: FILE is never left half-signed.
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 FILE PKCS12 PASSWORD_FILE" >&2
  exit 2
fi
file=$1 pkcs12=$2 password_file=$3
command -v osslsigncode > /dev/null ||
  { echo "$0: signing needs osslsigncode (Debian package osslsigncode)" >&2; exit 2; }
rm -f "$file.signed"
osslsigncode sign -pkcs12 "$pkcs12" -readpass "$password_file" -h sha256 -n netcheck \
  -in "$file" -out "$file.signed" > /dev/null ||
  { rm -f "$file.signed"; echo "$0: could not sign $file with $pkcs12" >&2; exit 1; }
chmod --reference="$file" "$file.signed"
mv "$file.signed" "$file"
