#!/usr/bin/env bash
# Configures the project with good and bad build settings: a bad one must stop the configure with a
# message naming the variable, and a good one must reach the generated header byte for byte.
set -u
src=$1
cmake=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passes=0
failures=0
result() {
  if [ "$2" = 0 ]; then echo "ok   $1"; passes=$((passes + 1)); else echo "FAIL $1"; failures=$((failures + 1)); fi
}
# Every case configures the same build folder, so that the compiler and the libraries are looked
# up once; the project's own settings are dropped from its cache first (-U), so that each case
# starts from the defaults with only its own settings given.
configure() {  # log name, -D arguments...
  local log=$1
  shift
  "$cmake" -S "$src" -B "$work/build" -U 'NETCHECK_*' -DNETCHECK_BUILD_TESTS=OFF "$@" \
    > "$work/$log.log" 2>&1
}

configure defaults
result "configures with the default settings" $?
while IFS='|' read -r variable value; do
  configure bad "-D$variable=$value"
  status=$?
  [ "$status" != 0 ] && grep -q "$variable" "$work/bad.log"
  result "rejects $variable=$value" $?
done <<'CASES'
NETCHECK_SERVER_URL|http://collector.example
NETCHECK_SERVER_URL|https://
NETCHECK_SERVER_URL|collector.example
NETCHECK_SERVER_URL|https://collector.example:99999
NETCHECK_PROBE_DOMAIN|probe..example
NETCHECK_PROBE_DOMAIN|-probe.example
NETCHECK_PROBE_DOMAIN|probe example
NETCHECK_OUTBOUND_PROBE_ADDRESS|223.5.5
NETCHECK_OUTBOUND_PROBE_ADDRESS|223.005.5.5
NETCHECK_OUTBOUND_PROBE_ADDRESS|2001:db8::1
CASES

# A URL whose path holds a quotation mark and a backslash still arrives unchanged.
url='https://[2001:db8::5]:8443/a"b\c///'
configure good "-DNETCHECK_SERVER_URL=$url" -DNETCHECK_PROBE_DOMAIN=c4.Probe-1.example.
result "accepts good settings" $?
literal() {
  sed -n "s/.*$1 = \"\\(.*\\)\";/\\1/p" "$work/build/generated/agent/build_settings.h"
}
[ "$(printf '%b' "$(literal kServerUrl)")" = "$url" ]
result "server URL reaches the header byte for byte" $?
[ "$(printf '%b' "$(literal kProbeDomain)")" = "c4.Probe-1.example." ]
result "probe domain reaches the header byte for byte" $?

echo "$passes passed, $failures failed"
[ "$failures" = 0 ]
