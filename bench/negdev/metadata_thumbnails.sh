#!/usr/bin/env bash
# Start-up bound commands of negdev against the tools people would use instead,
# on the same generated files, alternating the programs inside one run (speed
# drifts from minute to minute on shared machines, so only ratios mean much):
#   metadata of 100 files: negdev metadata (one process per file) vs exiv2 -pa
#     and exiftool -j;
#   6000x4000 JPEGs with an Exif thumbnail: negdev thumbnail-embedded vs exiv2 -et;
#   6000x4000 JPEGs without one: negdev thumbnail vs vipsthumbnail -s 160.
# Usage: bench/negdev/metadata_thumbnails.sh [bin-dir]   (default build/bin)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:-${VX_BIN:-$root/build/bin}}" && pwd)
rounds=${ROUNDS:-3}
. "$root/bench/summary.sh"
for tool in exiv2 exiftool vips vipsthumbnail; do
  command -v $tool >/dev/null || { echo "missing $tool (scripts/install-deps)"; exit 1; }
done
work=$(mktemp -d /tmp/negdev-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "generating files in $work ..."
mkdir meta big-thumb big-plain
vips gaussnoise g.v 640 480 --mean 128 --sigma 30
vips bandjoin "g.v g.v g.v" rgb.v
vips copy rgb.v base.jpg[Q=85] --interpretation srgb
vips copy rgb.v base.tif --interpretation srgb
for i in $(seq -w 1 100); do
  if (( 10#$i % 2 )); then f=meta/photo$i.jpg; cp base.jpg $f; else f=meta/scan$i.tif; cp base.tif $f; fi
  exiv2 -q -M"set Exif.Image.Make Maker$i" -M"set Exif.Image.Model Model $i" \
    -M"set Exif.Photo.ISOSpeedRatings $((100 * (10#$i % 8 + 1)))" -M"set Exif.Photo.ExposureTime 1/$((10#$i * 10))" \
    -M"set Exif.Photo.FNumber 28/10" -M"set Exif.Photo.FocalLength $((10#$i))/1" \
    -M"set Exif.Photo.LensSpecification Rational 24/1 70/1 28/10 4/1" \
    -M"set Exif.Photo.DateTimeOriginal 2024:05:01 10:20:30" -M"set Exif.Image.Orientation 1" $f
done
vips gaussnoise g6.v 6000 4000 --mean 128 --sigma 30
vips bandjoin "g6.v g6.v g6.v" rgb6.v
vips copy rgb6.v big.jpg[Q=85] --interpretation srgb
vips thumbnail big.jpg big-thumb.jpg 160
cp big.jpg with.jpg
cp big-thumb.jpg with-thumb.jpg && exiv2 -q -it with.jpg   # exiv2 inserts <name>-thumb.jpg
for i in 1 2 3 4 5; do cp with.jpg big-thumb/t$i.jpg; cp big.jpg big-plain/p$i.jpg; done
rm -f g.v rgb.v g6.v rgb6.v

now() { date +%s%N; }
declare -A total
timed() {  # name, command...
  local name=$1; shift
  local s=$(now)
  "$@"
  total[$name]=$(( ${total[$name]:-0} + $(now) - s ))
}
negdev_meta() { for f in meta/*; do "$bin/negdev" metadata "$f" >/dev/null; done; }
exiv2_meta() { for f in meta/*; do exiv2 -pa "$f" >/dev/null 2>&1 || true; done; }
exiftool_meta() { for f in meta/*; do exiftool -j "$f" >/dev/null; done; }
negdev_embedded() { for f in big-thumb/*.jpg; do "$bin/negdev" thumbnail-embedded "$f" 160 >/dev/null; done; }
exiv2_embedded() { for f in big-thumb/*.jpg; do exiv2 -q -f -et "$f" || true; done; rm -f big-thumb/*-thumb.jpg; }
negdev_made() { for f in big-plain/*.jpg; do "$bin/negdev" thumbnail "$f" 160 >/dev/null; done; }
vips_made() { for f in big-plain/*.jpg; do vipsthumbnail -s 160 -o "$work/tn_%s.png" "$f"; done; }

# Warm the page cache and the dynamic loader's view of every library once.
negdev_meta; exiv2_meta; negdev_embedded; exiv2_embedded; negdev_made; vips_made
for r in $(seq "$rounds"); do
  timed negdev_meta negdev_meta; timed exiv2_meta exiv2_meta; timed exiftool_meta exiftool_meta
  timed negdev_embedded negdev_embedded; timed exiv2_embedded exiv2_embedded
  timed negdev_made negdev_made; timed vips_made vips_made
done

per() { awk -v t="${total[$1]}" -v n="$2" -v r="$rounds" 'BEGIN { printf "%.1f", t / 1e6 / n / r }'; }
ratio() { awk -v a="${total[$1]}" -v b="${total[$2]}" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "metadata, ms per file (100 files, $rounds rounds):"
echo "  negdev metadata   $(per negdev_meta 100)"
echo "  exiv2 -pa         $(per exiv2_meta 100)    negdev / exiv2    = $(ratio negdev_meta exiv2_meta)  (goal <= 1.2)"
echo "  exiftool -j       $(per exiftool_meta 100)    negdev / exiftool = $(ratio negdev_meta exiftool_meta)"
echo "6000x4000 JPEG with an Exif thumbnail, ms per file:"
echo "  negdev thumbnail-embedded $(per negdev_embedded 5)"
echo "  exiv2 -et                 $(per exiv2_embedded 5)    ratio = $(ratio negdev_embedded exiv2_embedded)  (goal <= 2)"
echo "6000x4000 JPEG without a thumbnail, ms per file:"
echo "  negdev thumbnail          $(per negdev_made 5)"
echo "  vipsthumbnail -s 160      $(per vips_made 5)    ratio = $(ratio negdev_made vips_made)  (goal <= 1.0)"
bench_figure "negdev metadata, per file" ms "$(per negdev_meta 100)" "$(per exiv2_meta 100)" "exiv2 -pa" \
  "$(ratio negdev_meta exiv2_meta)" "<= 1.2"
bench_figure "negdev metadata, per file" ms "$(per negdev_meta 100)" "$(per exiftool_meta 100)" "exiftool -j" \
  "$(ratio negdev_meta exiftool_meta)"
bench_figure "negdev thumbnail-embedded, 6000x4000 JPEG" ms "$(per negdev_embedded 5)" "$(per exiv2_embedded 5)" \
  "exiv2 -et" "$(ratio negdev_embedded exiv2_embedded)" "<= 2"
bench_figure "negdev thumbnail, 6000x4000 JPEG" ms "$(per negdev_made 5)" "$(per vips_made 5)" \
  "vipsthumbnail -s 160" "$(ratio negdev_made vips_made)" "<= 1.0"
