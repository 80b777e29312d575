#!/usr/bin/env bash
# Frames per second through a middle box beside socat, latency A to C, idle CPU of a bridge.
#   bench/nodebridge/run.sh [BUILD_DIR] [FRAMES]
set -euo pipefail
build=${1:-build}
"$build/bench/nodebridge_bench" "$build/bin" "${2:-2000}"
