#!/usr/bin/env bash
# negdev's small services on a generated photograph: the metadata record, the
# embedded and the made thumbnail, and raster noise reduction.
set -euo pipefail
: "${VX_BIN:?}" "${DEMO_DIR:?}"
dir="$DEMO_DIR/negdev-metadata"
mkdir -p "$dir"
cd "$dir"

# A 1200x800 photograph with grain, tagged like a camera JPEG, with an Exif
# thumbnail (exiv2 inserts photo-thumb.jpg as the thumbnail of photo.jpg).
vips gaussnoise noise.v 1200 800 --mean 128 --sigma 18
vips colourspace noise.v grey.v b-w
vips bandjoin "grey.v grey.v grey.v" rgb.v
vips copy rgb.v photo.jpg[Q=90] --interpretation srgb
vips thumbnail photo.jpg photo-thumb.jpg 160
exiv2 -q -M"set Exif.Image.Make Canon" -M"set Exif.Image.Model Canon EOS R5" \
  -M"set Exif.Photo.LensSpecification Rational 24/1 70/1 28/10 28/10" \
  -M"set Exif.Photo.ISOSpeedRatings 400" -M"set Exif.Photo.ExposureTime 1/250" \
  -M"set Exif.Photo.FNumber 28/10" -M"set Exif.Photo.FocalLength 50/1" \
  -M"set Exif.Photo.DateTimeOriginal 2024:05:01 10:20:30" -M"set Exif.Image.Orientation 6" photo.jpg
exiv2 -q -it photo.jpg
rm -f noise.v grey.v rgb.v photo-thumb.jpg

echo "--- negdev metadata photo.jpg"
"$VX_BIN/negdev" metadata photo.jpg
echo

echo "--- negdev thumbnail-embedded photo.jpg 160 > embedded.png"
"$VX_BIN/negdev" thumbnail-embedded photo.jpg 160 > embedded.png
echo "$(vipsheader embedded.png)  (the Exif thumbnail, turned upright by orientation 6)"

vips copy photo.jpg "plain.jpg[strip]"
echo "--- negdev thumbnail-embedded plain.jpg 160 (no Exif thumbnail): $("$VX_BIN/negdev" thumbnail-embedded plain.jpg 160 | wc -c) bytes on standard output"
echo "--- negdev thumbnail plain.jpg 300 > made.png"
"$VX_BIN/negdev" thumbnail plain.jpg 300 > made.png
echo "$(vipsheader made.png)  (made from the full image)"

echo "--- negdev denoise-raster photo.jpg clean.tif 1"
"$VX_BIN/negdev" denoise-raster photo.jpg clean.tif 1
echo "$(vipsheader clean.tif)"
vips extract_band clean.tif red.v 0
echo "grain (standard deviation, 0..255): before $(vips deviate photo.jpg | awk '{printf "%.1f", $1}'), after $(vips deviate red.v | awk '{printf "%.1f", $1/257}')"
rm -f red.v

for raw in "$DEMO_DIR"/*.dng "$DEMO_DIR"/*/*.dng; do
  [ -e "$raw" ] || continue
  echo "--- negdev metadata $(basename "$raw")"
  "$VX_BIN/negdev" metadata "$raw"
  echo
  break
done

echo "--- negdev metadata on a text file named .CR3"
echo "not a raw file" > fake.CR3
"$VX_BIN/negdev" metadata fake.CR3
echo
echo "--- usage"
"$VX_BIN/negdev" decode a b c || echo "(exit status $?)"
