#!/usr/bin/env bash
# Whole-process `scenecue analyze` on a 512-pixel thumbnail (text drawn over a
# photograph), alternating with the `tesseract` command line alone on the
# same file, then the in-process split per analysis.
# usage: bench/scenecue/analyze.sh [build dir] [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-${BUILD_DIR:-$root/build}}"
rounds="${2:-10}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
vipsthumbnail /usr/share/darknet/data/dog.jpg -s 512 -o "$work/dog.png"
vips text "$work/t.png" "OPEN 24/7" --dpi 160 --font "DejaVu Sans Bold"
vips embed "$work/t.png" "$work/tp.png" 250 300 512 384
vips black "$work/b.png" 512 384 --bands 3
vips linear "$work/b.png" "$work/w.png" 1 255 --uchar
vips ifthenelse "$work/tp.png" "$work/w.png" "$work/dog.png" "$work/thumb.png" --blend
now() { date +%s%N; }
ours=0 peer=0
for i in $(seq "$rounds"); do
  s=$(now); "$build/bin/scenecue" analyze "$work/thumb.png" >/dev/null; e=$(now); ours=$((ours + e - s))
  s=$(now); tesseract "$work/thumb.png" - >/dev/null 2>&1; e=$(now); peer=$((peer + e - s))
done
echo "scenecue analyze: $((ours / rounds / 1000000)) ms per run; tesseract alone: $((peer / rounds / 1000000)) ms per run"
awk -v a="$ours" -v b="$peer" 'BEGIN { printf "ratio scenecue/tesseract: %.2f\n", a / b }'
"$build/bin/scenecue" analyze "$work/thumb.png"
"$build/bin/scenecue_analyze_bench" "$work/thumb.png" 3
