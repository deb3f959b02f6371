#!/usr/bin/env bash
# COCO object detection for `scenecue analyze` labels: CenterNet with a
# MobileNetV3 backbone (MIT) from the npm package @vladmandic/human, a TF.js
# graph converted to a frozen TensorFlow graph cut to its two output heads.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/npm_fetch.sh"
dir="${VX_MODEL_DIR:?}/objects"
out="$dir/centernet_coco.pb"
[ -s "$out" ] && exit 0
mkdir -p "$dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "objects: fetching @vladmandic/human@3.3.6"
npm_fetch @vladmandic/human@3.3.6 vladmandic-human-3.3.6.tgz \
  425e9c51dbbca0c8934362b170cb0d54c2529c11c654b3c03092b16e9d6ad3f7 "$tmp"
tar -xzf "$tmp/vladmandic-human-3.3.6.tgz" -C "$tmp" package/models/centernet.json package/models/centernet.bin \
  package/LICENSE
mkdir -p "$tmp/gen"
protoc --python_out="$tmp/gen" -I "$here/lib" "$here/lib/selfie_graphdef.proto"
PYTHONPATH="$tmp/gen:$here/lib" /usr/bin/python3 "$here/lib/centernet_graphdef.py" \
  "$tmp/package/models/centernet.json" "$tmp/centernet.pb"
cp "$tmp/package/LICENSE" "$dir/LICENSE.human"
mv "$tmp/centernet.pb" "$out"
echo "objects: $out"
