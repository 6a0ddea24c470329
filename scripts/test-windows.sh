#!/usr/bin/env bash
# The Windows part of the release checks, beside scripts/test-release.sh:
#   1. builds with scripts/build-windows.sh (c-ares and libcurl with Schannel, static, kept in
#      NETCHECK_CROSS_CACHE; fetch-status.exe linked with them) into build/windows-test/out;
#   2. checks fetch-status.exe with scripts/check-windows-binary.sh, after showing that the check
#      refuses a program that imports a DLL Windows does not carry and lacks a version resource;
#   3. runs fetch-status.exe under Wine against HTTPS servers on 127.0.0.1
#      (tests/e2e/wine_fetch/wine_fetch_test.py).
# What cannot be downloaded is named and skipped; under CI=true it is a failure. Prints how long
# each part took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/fetch.sh
. "$root/scripts/lib/fetch.sh"
work=$root/build/windows-test
out=$work/out
started=$(date +%s)
failed=0
mkdir -p "$work"

# took SINCE WHAT: how long WHAT took.
took() {
  echo "$2 took $(($(date +%s) - $1)) s"
}

step=$(date +%s)
rm -rf "$out"
status=0
"$root/scripts/build-windows.sh" "$out" || status=$?
took "$step" "The Windows build"
if [ $status -eq "$kFetchFailed" ]; then
  if [ "${CI:-}" = true ]; then
    echo "FAIL: the Windows build could not run: a download failed (see above), and CI=true needs it" >&2
    exit 1
  fi
  echo "SKIPPED: the Windows build and its checks: a download failed (see above)" >&2
  exit 0
fi
[ $status -eq 0 ] || exit 1

# A program that needs the DLL of a libcurl build and has no version resource: made from an
# import library alone, as nothing of it runs.
step=$(date +%s)
printf 'LIBRARY libcurl-4.dll\nEXPORTS\ncurl_version\n' > "$work/libcurl-4.def"
x86_64-w64-mingw32-dlltool -d "$work/libcurl-4.def" -l "$work/libcurl-4.dll.a"
printf 'const char* curl_version(void);\nint main(void) { return curl_version()[0]; }\n' \
  > "$work/needs-libcurl.c"
"$root/build/windows/bin/cc-x86_64" -O2 "$work/needs-libcurl.c" "$work/libcurl-4.dll.a" \
  -o "$work/needs-libcurl.exe"
refused=$("$root/scripts/check-windows-binary.sh" "$work/needs-libcurl.exe" 2>&1) && {
  echo "FAIL: check-windows-binary.sh accepted a program that imports libcurl-4.dll" >&2
  failed=1
}
for finding in 'imports libcurl-4.dll, which is not a DLL of Windows itself' \
  'has no version resource'; do
  grep -qF -- "$finding" <<< "$refused" ||
    { echo "FAIL: check-windows-binary.sh did not say \"$finding\":" >&2; echo "$refused" >&2; failed=1; }
done
echo "check-windows-binary.sh refuses a program that needs libcurl-4.dll:"
echo "  ${refused//$'\n'/$'\n'  }"
"$root/scripts/check-windows-binary.sh" "$out/fetch-status.exe" || failed=1
took "$step" "The Windows binary checks"

step=$(date +%s)
status=0
python3 "$root/tests/e2e/wine_fetch/wine_fetch_test.py" "$out/fetch-status.exe" || status=$?
# 77: skipped for a missing prerequisite, which the test names (under CI=true it fails instead).
[ $status -eq 0 ] || [ $status -eq 77 ] || failed=1
took "$step" "The Wine test"

took "$started" "The Windows build and checks"
exit $failed
