#!/usr/bin/env bash
# netcheck's two set-up commands:
#   ./setup.sh run    install what is missing, build, and run the agent
#   ./setup.sh test   install what is missing, build (g++ and clang++ with sanitizers), check the
#                     formatting and clang-tidy, and run every test
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)
jobs=${NETCHECK_JOBS:-$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)}

install_packages() {
  if [ "$(uname -s)" = Darwin ]; then
    command -v brew >/dev/null || { echo "Homebrew is needed: https://brew.sh" >&2; exit 1; }
    brew install cmake ninja pkg-config c-ares curl openssl@3 googletest cpp-httplib sqlite libpq
    return
  fi
  local wanted missing=()
  wanted=$(grep -hv '^\s*#' scripts/packages/*.txt | awk 'NF {print $1}' | sort -u)
  for pkg in $wanted; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'ok installed' || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  if [ -x scripts/install-extra.sh ]; then
    scripts/install-extra.sh
  fi
}

# configure_and_build DIR [cmake args...]
configure_and_build() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}

check_format() {
  local files
  files=$(git ls-files '*.cpp' '*.h' '*.h.in' 2>/dev/null | grep -v '\.h\.in$' || true)
  [ -n "$files" ] || return 0
  echo "Checking formatting (clang-format)"
  # shellcheck disable=SC2086
  clang-format --dry-run --Werror $files
}

check_tidy() {
  echo "Checking with clang-tidy"
  local files
  files=$(git ls-files 'agent/*.cpp' 'collector/*.cpp' | grep -v '_test\.cpp$' || true)
  # shellcheck disable=SC2086
  run-clang-tidy -quiet -j "$jobs" -p build/gcc $files > build/clang-tidy.log 2>&1 ||
    { grep -E 'warning:|error:' build/clang-tidy.log | sort -u; return 1; }
}

case "${1:-}" in
  run)
    install_packages
    configure_and_build build/release -DCMAKE_BUILD_TYPE=Release -DNETCHECK_BUILD_TESTS=OFF
    cmake --install build/release --prefix build/install > /dev/null
    exec build/install/bin/netcheck-agent
    ;;
  test)
    install_packages
    check_format
    configure_and_build build/clang -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DNETCHECK_SANITIZE=ON -DNETCHECK_WERROR=ON
    (cd build/clang && ctest --output-on-failure)
    configure_and_build build/gcc -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
      -DNETCHECK_WERROR=ON
    check_tidy
    cd build/gcc && exec ctest --output-on-failure
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
