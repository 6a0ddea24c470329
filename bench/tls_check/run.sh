#!/usr/bin/env bash
# Checks the collector's TLS with testssl.sh (Debian's package testssl.sh), a checker written by
# others, on 127.0.0.1 only:
#   bench/tls_check/run.sh [PATH/TO/netcheck-collector]
# Starts the collector over HTTPS with fresh demo certificates (RSA, so that static-RSA suites
# would be possible if the server allowed them) and a throw-away database, runs testssl.sh's
# protocol, cipher category, forward secrecy, server preference, vulnerability and per-cipher
# checks, prints its findings, and fails when it finds SSLv2, SSLv3, TLS 1.0 or 1.1 offered, a
# CBC, NULL, export, RC4 or 3DES suite offered, or anything it calls vulnerable. It takes
# minutes (the per-cipher check tries some 370 suites), which is why it is not part of the tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
collector=${1:-$root/build/bench/collector/netcheck-collector}
testssl=$(command -v testssl || command -v testssl.sh || true)
if [ -z "$testssl" ]; then
  echo "testssl.sh is not installed (Debian package testssl.sh)" >&2
  exit 1
fi
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
sh "$root/collector/tools/make_demo_certs.sh" "$work/certs" > /dev/null
"$collector" --listen 127.0.0.1:0 --tls-cert "$work/certs/server.pem" \
  --tls-key "$work/certs/server.key" --db "sqlite:$work/reports.db" \
  > "$work/collector.out" 2> "$work/collector.err" &
pid=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's|.*listening on https://127\.0\.0\.1:\([0-9]*\).*|\1|p' "$work/collector.out")
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "the collector did not start:" >&2
  cat "$work/collector.err" >&2
  exit 1
fi
started=$(date +%s)
"$testssl" --quiet --color 0 --warnings off --openssl-timeout 5 -p -s -f -e -U -P \
  --ip 127.0.0.1 "https://localhost:$port" > "$work/testssl.txt" 2>&1 || true
echo "testssl.sh took $(( $(date +%s) - started )) s"
grep -vE '^\s*$' "$work/testssl.txt"
failed=0
check() {  # check PATTERN WHAT: fails when a line matches that does not say "not offered"
  if grep -E "$1" "$work/testssl.txt" | grep -v 'not offered' > /dev/null; then
    echo "FOUND: $2" >&2
    failed=1
  fi
}
check '^ (SSLv2|SSLv3|TLS 1|TLS 1\.1) +offered' "an old protocol version offered"
check '^ (NULL|Anonymous NULL|Export|LOW|Triple DES|Obsolete CBC).* offered' \
  "a weak or CBC cipher category offered"
check 'VULNERABLE|NOT ok' "a vulnerability"
grep -Eq '^ TLS 1\.3 +offered' "$work/testssl.txt" || { echo "TLS 1.3 not offered" >&2; failed=1; }
grep -q 'PFS is offered' "$work/testssl.txt" || { echo "no forward secrecy found" >&2; failed=1; }
if [ "$failed" = 0 ]; then
  echo "tls_check: no old protocol, no CBC or non-forward-secret suite, no vulnerability found"
fi
exit "$failed"
