#!/usr/bin/env bash
# scenecue's analysis and query expansion: what a photograph shows, reads and
# holds in faces, and a search phrase turned into weighted related words.
set -euo pipefail
: "${VX_BIN:?}" "${DEMO_DIR:?}"
root=$(cd "$(dirname "$0")/../.." && pwd)
models="${VX_MODEL_DIR:-$root/models}"
out="$DEMO_DIR/scenecue"
mkdir -p "$out"

run() {
  echo "\$ scenecue $*"
  local start ms
  start=$(date +%s%N)
  "$VX_BIN/scenecue" "$@" || echo "  (exit status $?)"
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  printf '  (%d ms)\n' "$ms"
}

# 512-pixel thumbnails, as the host passes them.
thumb() { vipsthumbnail "$1" -s 512 -o "$2[Q=90]"; }
thumb /usr/share/darknet/data/dog.jpg "$out/dog.jpg"
thumb "$models/samples/faces/sample5.jpg" "$out/group.jpg"
# A sign drawn in white over the dog photo: text over a photograph.
vips text "$out/caption.png" "OPEN 24/7" --dpi 160 --font "DejaVu Sans Bold"
vips embed "$out/caption.png" "$out/caption-placed.png" 250 300 512 384
vips black "$out/black.png" 512 384 --bands 3
vips linear "$out/black.png" "$out/white.png" 1 255 --uchar
vips ifthenelse "$out/caption-placed.png" "$out/white.png" "$out/dog.jpg" "$out/sign.png" --blend

echo "1. analyze: COCO object labels (bicycle, car, dog), no text, no faces."
run analyze "$out/dog.jpg"
echo "2. analyze: a group photo; several faces give the group label last, with confidence 0.98."
run analyze "$out/group.jpg"
echo "3. analyze: text drawn over the photo is read line by line."
run analyze "$out/sign.png"
echo "4. expand: filler and photo words dropped, plurals singularised, GloVe neighbours weighted 1 - cosine distance."
run expand "Show me photos of red cars at night"
run expand "beaches / x-ray 1970s"
echo "5. Failures: an unreadable thumbnail, an unknown command."
printf 'not a picture' > "$out/broken.jpg"
run analyze "$out/broken.jpg"
run Analyze "$out/dog.jpg"
