#!/usr/bin/env bash
# Whole-process `scenecue expand` on 100 typical search phrases, embedding
# loading included. usage: bench/scenecue/expand.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-${BUILD_DIR:-$root/build}}"
subjects=(dogs "red cars" beaches mountains sunset "old church" children "wedding dress" snow bicycles
  flowers "city lights" boats forest "black cat" portraits horses bridges "rainy street" kitchen)
frames=("show me photos of %s" "%s at night" "pictures of %s in winter" "%s" "find images with %s and people")
phrases=()
for s in "${subjects[@]}"; do
  for f in "${frames[@]}"; do
    # shellcheck disable=SC2059
    phrases+=("$(printf "$f" "$s")")
  done
done
"$build/bin/scenecue" expand warm up >/dev/null
start=$(date +%s%N)
for p in "${phrases[@]}"; do "$build/bin/scenecue" expand $p >/dev/null; done
total=$(( $(date +%s%N) - start ))
echo "scenecue expand: ${#phrases[@]} phrases, $((total / ${#phrases[@]} / 1000)) us per run (whole process)"
