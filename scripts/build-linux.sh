#!/usr/bin/env bash
# Cross-builds the agent for Linux computers with glibc 2.28 or newer, x86_64 and arm64
# (scripts/build-agent.sh linux):
#
#   scripts/build-linux.sh OUTDIR [-DNETCHECK_SERVER_URL=... other -D settings]
#
# makes OUTDIR/netcheck-agent-x86_64 and OUTDIR/netcheck-agent-arm64.
exec "$(dirname "$0")/build-agent.sh" linux "$@"
