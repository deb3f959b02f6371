#!/usr/bin/env bash
# Builds and runs the finalpass benchmark (not part of ctest): ours against the
# libvips peer on a 6000x4000 export, in one run. Usage: run.sh [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target finalpass_bench -j "$(nproc)" >/dev/null
scratch=$(mktemp -d /tmp/finalpass-bench.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
echo "load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
"$build/bin/finalpass_bench" "${1:-3}" "$scratch"
echo "load after the run: $(cut -d' ' -f1-3 /proc/loadavg)"
