#!/usr/bin/env bash
# Whole-process time of each matte command on a 1024-pixel proxy, then the
# share of each model (in process). Usage: bench/scenecue/mattes.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-${BUILD_DIR:-$root/build}}"
bin="$build/bin/scenecue"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 1024-pixel proxies of the darknet sample photos (long side 1024).
for name in dog person; do
  "$build/bin/scenecue_matte_bench" --proxy "/usr/share/darknet/data/$name.jpg" "$work/$name.png"
done
run() {
  local start ms
  start=$(date +%s%N)
  "$bin" "$@" >/dev/null 2>&1 || true
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  echo "$ms"
}
for i in 1 2 3; do
  printf 'round %d: subject-matte %s ms, person-matte %s ms, foreground-matte %s ms\n' "$i" \
    "$(run subject-matte "$work/dog.png" "$work/s.png")" \
    "$(run person-matte "$work/person.png" "$work/p.png")" \
    "$(run foreground-matte "$work/dog.png" "$work/f.png" 0.25 0.7)"
done
"$build/bin/scenecue_matte_bench" "$work/dog.png" 2
