#!/usr/bin/env bash
# ISNet foreground segmentation (the "medium" model of @imgly/background-removal-data;
# the model is MIT-licensed, the npm package AGPL-3.0, so it is fetched here and
# never redistributed). Rebuilt from its chunks, widened from float16 to float32
# and fixed at 384x384 input: at 512 its forward pass took most of a matte
# command, and the masks at 384 differ from those at 512 only along the edges
# (intersection over union 0.94 to 0.98). Then the ORT forms scenecue loads.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/npm_fetch.sh"
. "$here/lib/ort_forms.sh"
dir="${VX_MODEL_DIR:?}/mattes"
out="$dir/isnet-384.onnx"
rm -f "$dir/isnet-384.vxnet"  # the mapped OpenCV network of older stores
if [ ! -s "$out" ]; then
  mkdir -p "$dir"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  echo "isnet: fetching @imgly/background-removal-data@1.4.5"
  npm_fetch @imgly/background-removal-data@1.4.5 imgly-background-removal-data-1.4.5.tgz \
    ca7789abb39370727c9a098310b53bce41518d200000423c7107f8c01bbce946 "$tmp"
  tar -xzf "$tmp/imgly-background-removal-data-1.4.5.tgz" -C "$tmp"
  echo "isnet: converting to float32"
  /usr/bin/python3 "$here/lib/isnet_onnx_fp32.py" "$tmp/package" "$tmp/isnet.onnx" 384
  cp "$tmp/package/LICENSE.md" "$dir/LICENSE.background-removal-data.md"
  mv "$tmp/isnet.onnx" "$out"
  echo "isnet: $out"
fi
if ort_forms_missing "$out"; then ort_forms "$out"; fi
