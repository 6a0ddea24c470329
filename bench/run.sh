#!/usr/bin/env bash
# Runs every benchmark with one command (as root, after ./setup.sh test has installed the packages):
#   bench/run.sh
# Builds a Release tree in build/bench, then prints each benchmark's figures and how it got them.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release > /dev/null
cmake --build build/bench -j "$(getconf _NPROCESSORS_ONLN)" > /dev/null
b=build/bench
echo "== Whole run of the agent (bench/whole_run)"
python3 bench/whole_run/whole_run.py "$b/tests/e2e/lab/agent-install/bin/netcheck-agent" \
  "$b/collector/netcheck-collector" "$b/bench/delayline/netcheck-delayline" "$@"
echo
echo "== Collector load (bench/collector_load)"
"$b/bench/collector_load/collector_load" --requests 20000 --connections 32
"$b/bench/collector_load/collector_load" --requests 20000 --connections 32 --new-connections
echo
echo "== Collector front door against nginx over TLS (bench/front_door)"
python3 bench/front_door/front_door.py "$b/collector/netcheck-collector"
echo
echo "== Collector TLS checked by testssl.sh (bench/tls_check)"
bench/tls_check/run.sh "$b/collector/netcheck-collector"
