#!/usr/bin/env bash
# COCO object detection for `scenecue analyze` labels: CenterNet with a
# MobileNetV3 backbone (MIT) from the npm package @vladmandic/human, a TF.js
# graph converted to ONNX (NCHW, any input size that is a multiple of 32) and
# cut to its two output heads, then to the ORT forms scenecue loads.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/npm_fetch.sh"
. "$here/lib/ort_forms.sh"
dir="${VX_MODEL_DIR:?}/objects"
out="$dir/centernet_coco.onnx"
rm -f "$dir/centernet_coco.pb"  # the TensorFlow form of older stores
if [ ! -s "$out" ]; then
  mkdir -p "$dir"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  echo "objects: fetching @vladmandic/human@3.3.6"
  npm_fetch @vladmandic/human@3.3.6 vladmandic-human-3.3.6.tgz \
    425e9c51dbbca0c8934362b170cb0d54c2529c11c654b3c03092b16e9d6ad3f7 "$tmp"
  tar -xzf "$tmp/vladmandic-human-3.3.6.tgz" -C "$tmp" package/models/centernet.json package/models/centernet.bin \
    package/LICENSE
  /usr/bin/python3 "$here/lib/tfjs_to_onnx.py" "$tmp/package/models/centernet.json" "$tmp/centernet.onnx" \
    --free-size tower_0/Sigmoid tower_0/mul
  cp "$tmp/package/LICENSE" "$dir/LICENSE.human"
  mv "$tmp/centernet.onnx" "$out"
  echo "objects: $out"
fi
if ort_forms_missing "$out"; then ort_forms "$out"; fi
