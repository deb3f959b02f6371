#!/usr/bin/env bash
# Whole-process `scenecue analyze` on three 512-pixel thumbnails (text drawn
# over a photograph, a blank picture, a group photograph), alternating with
# the `tesseract` command line alone on the same file, then the in-process
# split per analysis.
# usage: bench/scenecue/analyze.sh [build dir] [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-${BUILD_DIR:-$root/build}}"
rounds="${2:-10}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$root/bench/scenecue/thumbnails.sh"
make_thumbnails "$build" "$work"
now() { date +%s%N; }
for name in text blank group; do
  f="$work/$name.png"
  ours=0 peer=0
  for i in $(seq "$rounds"); do
    s=$(now); "$build/bin/scenecue" analyze "$f" >/dev/null; e=$(now); ours=$((ours + e - s))
    s=$(now); tesseract "$f" - >/dev/null 2>&1; e=$(now); peer=$((peer + e - s))
  done
  awk -v n="$name" -v a="$ours" -v b="$peer" -v r="$rounds" 'BEGIN {
    printf "%-5s scenecue analyze %4.0f ms, tesseract %4.0f ms per run: ratio %.2f (goal 1.25)\n", n, a / r / 1e6, b / r / 1e6, a / b }'
  "$build/bin/scenecue" analyze "$f"
done
uptime
"$build/bin/scenecue_analyze_bench" "$work/text.png" 3
