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
# Wall time and, as the figure to read on a busy machine, CPU time (user + system).
run() {
  /usr/bin/time -o "$work/time" -f '%e %U %S' "$bin" "$@" >/dev/null 2>&1 || true
  awk '{ printf "%d ms (CPU %d ms)", $1 * 1000, ($2 + $3) * 1000 }' "$work/time"
}
for i in 1 2 3; do
  printf 'round %d: subject-matte %s, person-matte %s, foreground-matte %s\n' "$i" \
    "$(run subject-matte "$work/dog.png" "$work/s.png")" \
    "$(run person-matte "$work/person.png" "$work/p.png")" \
    "$(run foreground-matte "$work/dog.png" "$work/f.png" 0.25 0.7)"
done
"$build/bin/scenecue_matte_bench" "$work/dog.png" 2
