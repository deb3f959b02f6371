# Sourced by the model scripts: ort_forms <model.onnx> writes <stem>.ort and
# <stem>.<cpu>.ort beside it (lib/onnx_to_ort.cpp, built once per version of
# its source against the checkout's ONNX Runtime, third_party/onnxruntime).
# The tool lives inside that checkout's runtime folder: its run path names the
# folder, and a copy shared through /tmp would point another checkout at a
# runtime it may not be able to see.
ort_tool() {
  local lib root ort tool
  lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  root=$(cd "$lib/../../.." && pwd)
  ort="$root/third_party/onnxruntime"
  if [ ! -e "$ort/lib/libonnxruntime.so.1" ]; then
    echo "model store: ONNX Runtime is missing from $ort (run scripts/install-onnxruntime)" >&2
    return 1
  fi
  mkdir -p "$ort/tools"
  tool="$ort/tools/onnx-to-ort-$(cat "$lib/onnx_to_ort.cpp" "$ort/lib/libonnxruntime.so.1" | sha256sum | cut -c1-16)"
  if [ ! -x "$tool" ]; then
    c++ -O1 -std=c++17 -I"$ort/include" -o "$tool.tmp" "$lib/onnx_to_ort.cpp" \
      "$ort/lib/libonnxruntime.so.1" -Wl,-rpath,"$ort/lib"
    mv "$tool.tmp" "$tool"
  fi
  echo "$tool"
}
ort_forms() {
  local tool
  tool=$(ort_tool)
  "$tool" "$1" "${1%.onnx}"
}
# ort_forms_missing <model.onnx>: true when its portable form or the form for
# this machine's processor has not been written.
ort_forms_missing() {
  local tool
  tool=$(ort_tool)
  [ ! -s "${1%.onnx}.ort" ] || [ ! -s "${1%.onnx}.$("$tool" --processor).ort" ]
}
