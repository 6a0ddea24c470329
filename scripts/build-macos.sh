#!/usr/bin/env bash
# Cross-builds the agent for macOS 11 and later from Linux (scripts/build-agent.sh macos):
#
#   scripts/build-macos.sh OUTDIR [-DNETCHECK_SERVER_URL=... other -D settings]
#
# makes OUTDIR/netcheck-agent, one universal Mach-O (arm64 and x86_64).
exec "$(dirname "$0")/build-agent.sh" macos "$@"
