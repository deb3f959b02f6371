#!/usr/bin/env bash
# ISNet foreground segmentation (the "medium" model of @imgly/background-removal-data;
# the model is MIT-licensed, the npm package AGPL-3.0, so it is fetched here and
# never redistributed). Rebuilt from its chunks, widened from float16 to float32
# and fixed at 512x512 input for OpenCV's dnn module.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir="${VX_MODEL_DIR:?}/mattes"
out="$dir/isnet-512.onnx"
[ -s "$out" ] && exit 0
pkg="@imgly/background-removal-data@1.4.5"
tgz="imgly-background-removal-data-1.4.5.tgz"
sha="ca7789abb39370727c9a098310b53bce41518d200000423c7107f8c01bbce946"
mkdir -p "$dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "isnet: fetching $pkg"
(cd "$tmp" && npm pack --silent "$pkg" >/dev/null)
echo "$sha  $tmp/$tgz" | sha256sum -c --quiet
tar -xzf "$tmp/$tgz" -C "$tmp"
echo "isnet: converting to float32"
/usr/bin/python3 "$here/lib/isnet_onnx_fp32.py" "$tmp/package" "$tmp/isnet.onnx" 512
mv "$tmp/isnet.onnx" "$out"
echo "isnet: $out"
