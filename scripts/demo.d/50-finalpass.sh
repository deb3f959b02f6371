#!/usr/bin/env bash
# finalpass on a generated 16-bit source: one export job from the command
# line, then the server mode answering three lines (a detail-pass job, a
# missing job file, and the first job again).
set -euo pipefail
: "${VX_BIN:?}" "${DEMO_DIR:?}"
dir="$DEMO_DIR/finalpass"
mkdir -p "$dir"
cd "$dir"

W=600 H=400
# Source: red rises left to right, blue top to bottom, green waves; 16-bit
# R, G, B interleaved, no header.
vips xyz xy.v $W $H
vips extract_band xy.v x.v 0
vips extract_band xy.v y.v 1
vips linear x.v r.v 109 0
vips linear y.v b.v 163 0
vips sines s.v $W $H --hfreq 6 --vfreq 4
vips linear s.v g.v 28000 32000
vips bandjoin "r.v g.v b.v" rgb.v
vips cast rgb.v rgb16.v ushort
vips rawsave rgb16.v source.rgb16
rm -f xy.v x.v y.v r.v b.v s.v g.v rgb.v rgb16.v

# A 2-degree straighten with the full geometry chain, a 3x3x3 mono mix
# (0.3 R + 0.5 G + 0.2 B) and a gentle S tone curve.
spectral=$(awk 'BEGIN { s = ""; for (r = 0; r < 3; r++) for (g = 0; g < 3; g++) for (b = 0; b < 3; b++)
  s = s (s == "" ? "" : ",") (r * 0.3 + g * 0.5 + b * 0.2) * 127.5; print s }')
params="$W,$H,$W,$H, 0,0,1,0,0,1, 0,0,$W,$H, 0, 0,0,0, 0, 1, $W,$H, 0,0,1,1, 0.99939083,0.0348995,1.03, 0, 0, 0, 0,0,0,0,0,0, 0,0, 0,1, 0, 0,0,1"
tone="0,8,22,45,75,110,145,180,210,233,247,255"
cat > job.json <<JSON
{"params":[$params],"spectral":[$spectral],"tone":[$tone],"input":"source.rgb16","output":"plain.f32"}
JSON
sed -e 's/"output":"plain.f32"/"output":"detail.f32","details":[40,25,60,3]/' \
    -e 's/0, 0,0,0, 0, 1,/0, 50,50,50, 40, 1,/' job.json > detail.json

echo "--- finalpass job.json"
"$VX_BIN/finalpass" job.json
echo "plain.f32: $(stat -c %s plain.f32) bytes = $W x $H floats"

echo "--- finalpass --server  (three lines: detail.json, missing.json, job.json)"
printf 'detail.json\nmissing.json\njob.json\n' | "$VX_BIN/finalpass" --server

echo "--- finalpass with no argument (exit status 1)"
"$VX_BIN/finalpass" 2>&1 || echo "exit status $?"

# Grey previews a person can open.
for f in plain detail; do
  vips rawload $f.f32 $f.v $W $H 1 --format float
  vips cast $f.v $f.png uchar
  rm -f $f.v
done
echo "previews: $dir/plain.png, $dir/detail.png (grey, straightened 2 degrees; the second sharpened with pop and detail passes)"
