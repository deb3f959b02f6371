#!/usr/bin/env bash
# Runs every scenecue picture command of a build over the demo photos and
# writes what it found (records, status, messages, mattes) to a folder, so
# that two builds can be compared with findings_compare.py: labels, face
# counts and texts must agree, and each matte thresholded at 0.5 must keep an
# intersection over union of at least 0.98.
# usage: bench/scenecue/findings.sh <build dir> <output folder>
set -euo pipefail
build=$(cd "$1" && pwd)
out=$2
mkdir -p "$out/mattes"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
models="$build/share/vxhelpers/models"
# Thumbnails as the host passes them (long side 512), the benchmark's three
# pictures, and 1024-pixel matte proxies.
photos=()
for p in /usr/share/darknet/data/*.jpg "$models"/samples/faces/sample*.jpg; do
  n=$(basename "$p" .jpg)
  vipsthumbnail "$p" -s 512 -o "$work/$n-512.png"
  vipsthumbnail "$p" -s 1024 -o "$work/$n-1024.png"
  photos+=("$n")
done
vips text "$work/t.png" "OPEN 24/7" --dpi 160 --font "DejaVu Sans Bold"
vips embed "$work/t.png" "$work/tp.png" 250 300 512 384
vips black "$work/blank-512.png" 512 384 --bands 3
vips linear "$work/blank-512.png" "$work/w.png" 1 255 --uchar
vips ifthenelse "$work/tp.png" "$work/w.png" "$work/dog-512.png" "$work/text-512.png" --blend
: >"$out/records.txt"
run() {
  local tag=$1
  shift
  local status=0
  "$build/bin/scenecue" "$@" >"$work/stdout" 2>"$work/stderr" || status=$?
  printf '%s status %d\n  out: %s\n  err: %s\n' "$tag" "$status" "$(cat "$work/stdout")" "$(cat "$work/stderr")" \
    >>"$out/records.txt"
}
for n in "${photos[@]}" text blank; do
  run "analyze $n" analyze "$work/$n-512.png"
done
for n in "${photos[@]}"; do
  f="$work/$n-1024.png"
  run "subject-matte $n" subject-matte "$f" "$out/mattes/$n-subject.png"
  run "person-matte $n" person-matte "$f" "$out/mattes/$n-person.png"
  for pt in "0.5 0.5" "0.25 0.7" "0.7 0.35"; do
    set -- $pt
    run "foreground-matte $n $1 $2" foreground-matte "$f" "$out/mattes/$n-fg-$1-$2.png" "$1" "$2"
  done
done
echo "findings of $build in $out"
