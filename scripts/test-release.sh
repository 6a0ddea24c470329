#!/usr/bin/env bash
# The release part of the test command (./setup.sh test), run beside the other builds:
#   1. builds a release with the settings of the network lab (tests/e2e/lab) into
#      build/release-test/out with scripts/build-release.sh, which checks each agent
#      (scripts/check-{macos,linux,windows}-binary.sh); the lab of the g++ build then runs both
#      Linux agents of that folder (the arm64 one under qemu-user) and the Windows one under Wine;
#   2. checks the folder: the manifest's format, version, server address and each file's SHA-256
#      and size, SHA256SUMS, and the zip's one entry (the Mac agent, mode 0755);
#   3. shows that the checks refuse what they are there to refuse: a Mac binary with one
#      architecture, a Linux program that needs glibc 2.36, libstdc++ and libcurl.so.4 and has a
#      run path, a Windows program that needs a libcurl DLL and has no version resource, a release
#      with a CA file;
#   4. checks with scripts/check-curl-symbols.py, against Debian's curl source package, that the
#      agent uses no libcurl name newer than 7.64.1 without a runtime guard, after showing that the
#      check refuses such names in a stand-in (scripts/testdata/curl-symbols).
# What cannot be downloaded is named and skipped, so the rest of the tests still run; under
# CI=true it is a failure. Prints how long it took.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source-path=SCRIPTDIR source=lib/fetch.sh
. "$root/scripts/lib/fetch.sh"
work=$root/build/release-test
out=$work/out
# The lab's settings (tests/e2e/lab/CMakeLists.txt), trailing slashes included.
readonly kSettings=(-DNETCHECK_SERVER_URL=https://collector.lab.test///
  -DNETCHECK_PROBE_DOMAIN=probe.lab.test)
# Whom the how-to and the Linux script name, with characters that the shell and HTML treat apart.
readonly kContact="区教育信息中心 王老师's <群> & \"网管\" 0571-1234"
started=$(date +%s)
failed=0
mkdir -p "$work"

# unavailable WHAT: a step that could not run for want of a download.
unavailable() {
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $1 could not run: a download failed (see above), and CI=true needs it" >&2
    failed=1
  else
    echo "SKIPPED: $1: a download failed (see above); the other tests go on" >&2
  fi
}

# check_release DIR: the folder as the collector and school staff read it.
check_release() {
  local dir=$1 version expected line name listed
  version=$(sed -nE 's/^project\(netcheck VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
  expected=("# netcheck release" "version $version" "server_url https://collector.lab.test")
  for name in netcheck-agent-macos netcheck-agent-macos.zip netcheck-agent-linux-x86_64 \
    netcheck-agent-linux-arm64 netcheck-linux.sh netcheck-agent-windows-x86_64.exe 使用说明.txt; do
    [ -f "$dir/$name" ] || { echo "FAIL: the release lacks $name" >&2; return 1; }
    expected+=("file $name $(sha256sum < "$dir/$name" | cut -d' ' -f1) $(stat -c %s "$dir/$name")")
  done
  if [ "$(cat "$dir/manifest.txt")" != "$(printf '%s\n' "${expected[@]}")" ]; then
    echo "FAIL: manifest.txt is not what its files and settings make:" >&2
    diff <(printf '%s\n' "${expected[@]}") "$dir/manifest.txt" >&2 || true
    return 1
  fi
  while read -r line; do
    [[ $line =~ ^file\ [^\ ]+\ [0-9a-f]{64}\ [0-9]+$ ]] ||
      { echo "FAIL: manifest.txt: malformed line \"$line\"" >&2; return 1; }
  done < <(grep '^file ' "$dir/manifest.txt")
  (cd "$dir" && sha256sum --quiet -c SHA256SUMS) || { echo "FAIL: SHA256SUMS does not match" >&2; return 1; }
  listed=$(find "$dir" -mindepth 1 -maxdepth 1 ! -name SHA256SUMS -printf '%f\n' | sort | paste -sd ' ')
  [ "$(cut -d' ' -f3 "$dir/SHA256SUMS" | sort | paste -sd ' ')" = "$listed" ] ||
    { echo "FAIL: SHA256SUMS does not cover exactly the other files" >&2; return 1; }
  # zipinfo: mode, then name, of each entry.
  line=$(zipinfo "$dir/netcheck-agent-macos.zip" | awk '/^-/ {print $1, $NF}')
  [ "$line" = "-rwxr-xr-x netcheck-agent-macos" ] ||
    { echo "FAIL: netcheck-agent-macos.zip holds \"$line\", not the agent with mode 0755" >&2; return 1; }
  unzip -p "$dir/netcheck-agent-macos.zip" netcheck-agent-macos | cmp -s - "$dir/netcheck-agent-macos" ||
    { echo "FAIL: netcheck-agent-macos.zip holds another file than netcheck-agent-macos" >&2; return 1; }
  for name in netcheck-agent-macos netcheck-agent-linux-x86_64 netcheck-agent-linux-arm64; do
    [ "$(stat -c %a "$dir/$name")" = 755 ] || { echo "FAIL: $name is not mode 755" >&2; return 1; }
  done
  grep -qF "请把整个窗口截图发给$kContact。" "$dir/使用说明.txt" ||
    { echo "FAIL: 使用说明.txt does not name the --contact" >&2; return 1; }
  sh -n "$dir/netcheck-linux.sh" || { echo "FAIL: netcheck-linux.sh is not a shell script" >&2; return 1; }
  echo "The release folder checks out: $(grep -c '^file ' "$dir/manifest.txt") files in manifest.txt"
}

# npm comes with Debian's nodejs only as a package of its own.
if ! command -v npm > /dev/null; then
  echo "Installing: npm"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends npm
fi

echo "Building a release with the lab's settings"
# Nothing of an earlier run stays: the lab is to run these agents or none.
rm -rf "$out"
status=0
"$root/scripts/build-release.sh" "$out" --contact "$kContact" "${kSettings[@]}" || status=$?
if [ $status -eq 0 ]; then
  check_release "$out" || failed=1
  llvm-lipo-14 -thin arm64 "$out/netcheck-agent-macos" -output "$work/arm64-only"
  if "$root/scripts/check-macos-binary.sh" "$work/arm64-only" > /dev/null 2>&1; then
    echo "FAIL: check-macos-binary.sh accepted a binary without its x86_64 slice" >&2
    failed=1
  fi
  rm -f "$work/arm64-only"
elif [ $status -eq "$kFetchFailed" ]; then
  unavailable "the release build"
else
  failed=1
fi

# This machine's compiler links against glibc 2.36 and libstdc++, here with a run path and linked
# against one libcurl soname: the Linux check must say all of it.
echo '#include <stdlib.h>
#include <string>
int main(int argc, char** argv) { return static_cast<int>(arc4random() % 2 + std::string(argv[0]).size() + argc); }' |
  g++ -x c++ -O1 -Wl,-rpath,/opt/netcheck/lib -o "$work/newer-glibc" - -Wl,--no-as-needed -lcurl
refused=$("$root/scripts/check-linux-binary.sh" "$work/newer-glibc" x86_64 2>&1) && {
  echo "FAIL: check-linux-binary.sh accepted a program that needs glibc 2.36" >&2
  failed=1
}
for finding in 'asks for GLIBC_2.36' 'needs libstdc++.so.6' 'does not name libcurl-gnutls.so.4' GLIBCXX_ \
  'has RUNPATH /opt/netcheck/lib' 'needs libcurl.so.4'; do
  grep -qF -- "$finding" <<< "$refused" ||
    { echo "FAIL: check-linux-binary.sh did not say \"$finding\":" >&2; echo "$refused" >&2; failed=1; }
done

# curl.exe from the same curl source, which the lab's Windows case runs the download page's line
# with (tests/e2e/lab/windows_test.py, which builds it itself when this did not).
if [ -f "$out/netcheck-agent-windows-x86_64.exe" ]; then
  "$root/scripts/windows/build-curl-exe.sh" "$work/curl-exe" || failed=1
fi

# A program that needs the DLL of a libcurl build and has no version resource, made with the
# release's Windows compiler from an import library alone, as nothing of it runs.
if [ -x "$root/build/windows/bin/cc-x86_64" ]; then
  printf 'LIBRARY libcurl-4.dll\nEXPORTS\ncurl_version\n' > "$work/libcurl-4.def"
  x86_64-w64-mingw32-dlltool -d "$work/libcurl-4.def" -l "$work/libcurl-4.dll.a"
  printf 'const char* curl_version(void);\nint main(void) { return curl_version()[0]; }\n' \
    > "$work/needs-libcurl.c"
  "$root/build/windows/bin/cc-x86_64" -O3 "$work/needs-libcurl.c" "$work/libcurl-4.dll.a" \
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
fi

# Signing: the release's Windows agent signed with a code-signing certificate made here verifies
# against it, and still passes the binary check.
if [ -f "$out/netcheck-agent-windows-x86_64.exe" ]; then
  rm -rf "$work/signing"
  mkdir -m 700 "$work/signing"
  (
    cd "$work/signing"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 \
      -subj "/CN=netcheck test signer" -addext extendedKeyUsage=codeSigning 2> /dev/null
    echo 'test password' > password
    openssl pkcs12 -export -inkey key.pem -in cert.pem -passout file:password -out signer.p12
    cp "$out/netcheck-agent-windows-x86_64.exe" agent.exe
  )
  if "$root/scripts/windows/sign-agent.sh" "$work/signing/agent.exe" "$work/signing/signer.p12" \
    "$work/signing/password" &&
    osslsigncode verify -CAfile "$work/signing/cert.pem" -in "$work/signing/agent.exe" \
      > "$work/signing/verify.log" 2>&1 &&
    "$root/scripts/check-windows-binary.sh" "$work/signing/agent.exe" > /dev/null; then
    echo "The Windows agent signs, and its signature verifies"
  else
    echo "FAIL: signing the Windows agent (scripts/windows/sign-agent.sh):" >&2
    cat "$work/signing/verify.log" >&2 2> /dev/null || true
    failed=1
  fi
fi

# A CA file is refused at once, before anything is built, with the reason.
status=0
rm -rf "$work/refused"
refused=$("$root/scripts/build-release.sh" "$work/refused" "${kSettings[@]}" \
  -DNETCHECK_CA_FILE=/etc/netcheck/ca.pem 2>&1) || status=$?
if [ $status -ne 2 ] || ! grep -q "public certificate authority" <<< "$refused" ||
  [ -e "$work/refused" ]; then
  echo "FAIL: build-release.sh with NETCHECK_CA_FILE: status $status, output:" >&2
  echo "$refused" >&2
  failed=1
fi

echo "Checking the agent's libcurl names against libcurl 7.64.1"
status=0
debian_source "${NETCHECK_CROSS_HOME:-/var/cache/netcheck/toolchain}" curl libcurl4-openssl-dev || status=$?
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

echo "Release build and checks took $(($(date +%s) - started)) s"
exit $failed
