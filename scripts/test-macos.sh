#!/usr/bin/env bash
# The macOS part of the test command (./setup.sh test):
#   1. cross-builds the agent with the default settings (scripts/build-macos.sh) and checks the
#      universal binary (scripts/check-macos-binary.sh), after showing that the check refuses a
#      binary with one architecture only;
#   2. checks with scripts/check-curl-symbols.py, against Debian's curl source package, that the
#      agent uses no libcurl name newer than 7.64.1 without a runtime guard, after showing that the
#      check refuses such names in a stand-in (scripts/testdata/curl-symbols).
# What cannot be downloaded is named and skipped, so the rest of the tests still run; under
# CI=true it is a failure. Prints how long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/fetch.sh
. "$root/scripts/lib/fetch.sh"
work=${NETCHECK_MACOS_WORK:-$root/build/macos}
started=$(date +%s)
failed=0

# unavailable WHAT: a step that could not run for want of a download.
unavailable() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $1 could not run: a download failed (see above), and CI=true needs it" >&2
    failed=1
  else
    echo "SKIPPED: $1: a download failed (see above); the other tests go on" >&2
  fi
}

# npm comes with Debian's nodejs only as a package of its own.
if ! command -v npm > /dev/null; then
  echo "Installing: npm"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends npm
fi

echo "Cross-building the agent for macOS"
status=0
"$root/scripts/build-macos.sh" "$work/out" || status=$?
if [ $status -eq 0 ]; then
  binary=$work/out/netcheck-agent
  llvm-lipo-14 -thin arm64 "$binary" -output "$work/out/arm64-only"
  if "$root/scripts/check-macos-binary.sh" "$work/out/arm64-only" > /dev/null 2>&1; then
    echo "FAIL: check-macos-binary.sh accepted a binary without its x86_64 slice" >&2
    failed=1
  fi
  rm -f "$work/out/arm64-only"
  "$root/scripts/check-macos-binary.sh" "$binary" || failed=1
  echo "netcheck-agent for macOS: $(stat -c %s "$binary") bytes"
elif [ $status -eq "$kFetchFailed" ]; then
  unavailable "the macOS cross-build"
else
  failed=1
fi

echo "Checking the agent's libcurl names against libcurl 7.64.1"
status=0
debian_source "$work" curl libcurl4-openssl-dev || status=$?
if [ $status -eq 0 ]; then
  # First the check must refuse the names of a stand-in that lacks the guards.
  refused=$(python3 "$root/scripts/check-curl-symbols.py" "$src" \
    "$root/scripts/testdata/curl-symbols" 2>&1 > /dev/null) || true
  for name in CURLOPT_SSL_EC_CURVES curl_easy_header curl_no_such_function; do
    grep -q "$name" <<< "$refused" ||
      { echo "FAIL: check-curl-symbols.py did not refuse $name" >&2; failed=1; }
  done
  ! grep -q CURLOPT_PREREQFUNCTION <<< "$refused" ||
    { echo "FAIL: check-curl-symbols.py refused the guarded CURLOPT_PREREQFUNCTION" >&2; failed=1; }
  python3 "$root/scripts/check-curl-symbols.py" "$src" || failed=1
elif [ $status -eq "$kFetchFailed" ]; then
  unavailable "the libcurl name check"
else
  failed=1
fi

echo "macOS checks took $(($(date +%s) - started)) s"
exit $failed
