#!/usr/bin/env bash
# duoreel: the before/after wipe video of the demo photograph. Before is the
# working image and after the black-and-white export when earlier steps left
# them in DEMO_DIR; otherwise a sample photo and a grey edit of it stand in.
set -euo pipefail
: "${VX_BIN:?}" "${DEMO_DIR:?}"
out="$DEMO_DIR/video"
mkdir -p "$out"

first() {  # the first existing file among the patterns, searched in DEMO_DIR
  local f
  for pattern in "$@"; do
    f=$(find "$DEMO_DIR" -path "$out" -prune -o -type f -iname "$pattern" -print 2>/dev/null | sort | head -1)
    if [ -n "$f" ]; then echo "$f"; return 0; fi
  done
  return 0
}
samples() {  # a sample photo and a grey edit of it
  local photo=/usr/share/darknet/data/dog.jpg
  if [ -f "$photo" ]; then
    cp "$photo" "$out/before.jpg"
  else
    ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=1600x1200 -frames:v 1 "$out/before.jpg"
  fi
  ffmpeg -nostdin -y -loglevel error -i "$out/before.jpg" -vf hue=s=0,eq=contrast=1.35:gamma=0.9 "$out/after.jpg"
  before="$out/before.jpg"
  after="$out/after.jpg"
}
before=$(first '*working*.tif*' '*preview*.jp*g')
after=$(first '*export*.png' '*export*.tif*' '*export*.jp*g' '*export*.pgm')
if [ -z "$before" ] || [ -z "$after" ]; then
  echo "(no working image and export from earlier steps: a sample photo and a grey edit of it)"
  samples
fi
ffmpeg -nostdin -y -loglevel error -f lavfi -i "color=c=white@0.85:s=360x90,format=rgba" -frames:v 1 "$out/brand.png"

make_video() {
  cat > "$out/request.json" <<JSON
{"beforePath": "$before", "afterPath": "$after", "outputPath": "$out/comparison.mp4",
 "width": 1280, "height": 720, "fps": 30, "beforeHold": 1, "transition": 2, "afterHold": 1, "duration": 4,
 "frameCount": 120, "labels": true, "branding": true, "brandingPath": "$out/brand.png",
 "backgroundColor": "#101014", "quality": "high", "aspect": "original", "creationDate": "2024-03-05T10:20:30.250Z"}
JSON
  echo "before: $before"
  echo "after:  $after"
  echo "\$ duoreel $out/request.json"
  local start ms
  start=$(date +%s%N)
  "$VX_BIN/duoreel" "$out/request.json" 2> "$out/stderr.txt" && status=0 || status=$?
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  sed 's/^/  /' "$out/stderr.txt"
  printf '  status %d after %d.%d s\n' "$status" $((ms / 1000)) $((ms % 1000 / 100))
}
make_video
if [ "$status" -ne 0 ] && [ "$before" != "$out/before.jpg" ]; then
  echo "(those pictures did not make a video; the sample photo instead)"
  samples
  make_video
fi
[ "$status" -eq 0 ] || exit 0

echo "The file: 120 frames, time base 1/30, H.264 High, BT.709, one creation-date item (whole seconds, Z)."
ffprobe -v error -count_frames -select_streams v:0 \
  -show_entries stream=codec_name,profile,width,height,time_base,nb_read_frames,color_primaries,color_transfer,color_space:format_tags \
  -of default=noprint_wrappers=1 "$out/comparison.mp4" | grep -v -E 'major_brand|minor_version|compatible_brands' | sed 's/^/  /'

echo "Frames 0, 60 and 119 as characters: BEFORE badge, the wipe half-way (after on the left), AFTER badge;"
echo "the brand plate sits bottom right."
for n in 0 60 119; do
  echo "  frame $n:"
  ffmpeg -nostdin -loglevel error -i "$out/comparison.mp4" -vf "select=eq(n\,$n),scale=72:20,format=gray" \
    -frames:v 1 -f rawvideo - | /usr/bin/python3 -c '
import sys
data = sys.stdin.buffer.read()
ramp = " .:-=+*#%@"
for y in range(20):
    print("    " + "".join(ramp[b * len(ramp) // 256] for b in data[y * 72:(y + 1) * 72]))'
done
echo "video: $out/comparison.mp4"
