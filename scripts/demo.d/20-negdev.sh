#!/usr/bin/env bash
# negdev decode: a generated 3000 x 2000 DNG becomes a preview JPEG, a
# metadata file and a 16-bit linear working TIFF; then the host's small
# conversion step turns the working TIFF into finalpass's headerless 16-bit
# RGB source and finalpass renders the black-and-white export from it.
set -euo pipefail
: "${VX_BIN:?}" "${DEMO_DIR:?}"
dir="$DEMO_DIR/negdev-decode"
rm -rf "$dir" && mkdir -p "$dir"
cd "$dir"

"$VX_BIN/negdev-rawsynth" photo.dng 3000 2000 iso 800 noise 30
echo "--- negdev decode photo.dng (progress on standard error)"
"$VX_BIN/negdev" decode photo.dng work/photo.tif preview.jpg photo.json
echo "--- negdev decode with a tone process, a warmer white balance and a book preview"
"$VX_BIN/negdev" decode photo.dng work/book.tif book.jpg book.json 6500 10 \
  '{"toneProcessVersion":5,"bookPreview":true}' 2>/dev/null
echo
for f in preview.jpg work/photo.tif book.jpg book.jpg.scene.tif work/book.tif photo.json; do
  printf '%-24s %10d bytes\n' "$f" "$(stat -c %s "$f")"
done
echo
echo "--- selected keys of photo.json"
grep -E '"(width|height|previewWidth|previewHeight|previewScale|previewDecodedAtScale|decoder|decoderVersion|workingFormat|rawAsShotNeutralTemperature|rawAsShotNeutralTint|vxCaptureContrastAmount|luminanceApplied|vxBaseCharacteristics)"' photo.json
echo "--- book.json: working format and applied white balance"
grep -E '"(workingFormat|previewWidth|rawAppliedNeutralTemperature|rawAppliedNeutralTint|sceneWorkingSpace)"' book.json

# The host's step: 16-bit RGBA TIFF to headerless 16-bit R, G, B.
W=3000 H=2000
vips extract_band work/photo.tif rgb.v 0 --n 3
vips rawsave rgb.v source.rgb16
rm -f rgb.v
spectral=$(awk 'BEGIN { s = ""; for (r = 0; r < 3; r++) for (g = 0; g < 3; g++) for (b = 0; b < 3; b++)
  s = s (s == "" ? "" : ",") (r * 0.3 + g * 0.5 + b * 0.2) * 127.5; print s }')
params="$W,$H,$W,$H, 0,0,1,0,0,1, 0,0,$W,$H, 0, 0,0,0, 0, 1, $W,$H, 0,0,1,1, 1,0,1, 0, 0, 0, 0,0,0,0,0,0, 0,0, 0,1, 0, 0,0,1"
tone="0,8,22,45,75,110,145,180,210,233,247,255"
cat > job.json <<JSON
{"params":[$params],"spectral":[$spectral],"tone":[$tone],"input":"source.rgb16","output":"mono.f32"}
JSON
echo "--- finalpass on the decoded working image"
"$VX_BIN/finalpass" job.json
echo "mono.f32: $(stat -c %s mono.f32) bytes = $W x $H grey floats"
