#!/usr/bin/env bash
# Installs the build into a temporary prefix, moves that prefix elsewhere, and
# runs one real command of each program from the moved copy: the programs
# must find their companions and the model store from their own location,
# never from the build tree or the prefix they were installed to.
# Usage: install_test.sh <build folder> <program dir> <data dir>
# (the two dirs relative to the prefix, as the build installs them)
set -euo pipefail
build=$(cd "${1:?usage: install_test.sh <build folder> <program dir> <data dir>}" && pwd)
program_dir=${2:?}
data_dir=${3:?}
work=$(mktemp -d "${TMPDIR:-/tmp}/vxinstall.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# expect <description> <command...>: the command must succeed.
expect() { local what=$1; shift; "$@" || fail "$what"; }

cmake --install "$build" --prefix "$work/installed" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "cmake --install"; }
mv "$work/installed" "$work/moved"
prefix=$work/moved
bin=$prefix/$program_dir
store=$prefix/$data_dir/models
source_store=$(readlink -f "$build/$data_dir/models" || true)

# --- what is installed: the programs and companions, the store, nothing else
listing=$(cd "$bin" && ls -A | tr '\n' ' ')
[ "$listing" = "camlink duoreel finalpass negdev negdev-imaging.so onnxruntime scenecue scenecue-vision vecseek vecseek-convert " ] ||
  fail "the program folder holds: $listing"
[ -f "$bin/onnxruntime/libonnxruntime.so.1" ] || fail "ONNX Runtime is not beside the programs"
# Besides the programs and the store: the packages' documentation (licences,
# ONNX Runtime's notices) and the programs package's lintian overrides.
others=$(cd "$prefix" && find . ! -type d ! -path "./$program_dir/*" ! -path "./$data_dir/models/*" \
  ! -path "./share/doc/vxhelpers/*" ! -path "./share/doc/vxhelpers-models/*" ! -path "./share/lintian/overrides/vxhelpers")
[ -f "$prefix/share/doc/vxhelpers/onnxruntime/LICENSE" ] || fail "ONNX Runtime's licence is not installed"
[ -z "$others" ] || fail "installed outside the program folder and the store: $others"
[ ! -e "$store/samples" ] || fail "the store holds the test photos"
if [ -d "$source_store" ]; then
  (cd "$source_store" && find . -path ./samples -prune -o ! -type d -print | sort) >"$work/source-store.txt"
  (cd "$store" && find . ! -type d -print | sort) >"$work/installed-store.txt"
  diff "$work/source-store.txt" "$work/installed-store.txt" >&2 || fail "the store differs from the checkout's"
fi

in=$work/in
mkdir -p "$in"
cd "$in"

# --- finalpass: one 8 x 6 export job
W=8 H=6
head -c $((W * H * 6)) /dev/urandom >source.rgb16
spectral=$(awk 'BEGIN { for (i = 0; i < 27; i++) printf "%s%d", (i ? "," : ""), i * 9 }')
cat >job.json <<JSON
{"params":[$W,$H,$W,$H, 0,0,1,0,0,1, 0,0,$W,$H, 0, 0,0,0, 0, 1, $W,$H, 0,0,1,1, 1,0,1, 0, 0, 0, 0,0,0,0,0,0, 0,0, 0,1, 0, 0,0,1],
 "spectral":[$spectral],"tone":[0,23,46,70,93,116,139,162,185,209,232,255],"input":"source.rgb16","output":"grey.f32"}
JSON
reply=$("$bin/finalpass" job.json) || fail "finalpass job.json"
[[ $reply == '{"device":'* ]] || fail "finalpass replied: $reply"
[ "$(stat -c %s grey.f32)" -eq $((W * H * 4)) ] || fail "finalpass wrote $(stat -c %s grey.f32) bytes"

# --- negdev: a thumbnail made from the full image (the imaging module's work)
expect "vips" vips xyz xy.v 320 240
expect "vips" vips extract_band xy.v x.v 0
expect "vips" vips cast x.v photo.jpg uchar
"$bin/negdev" thumbnail photo.jpg 64 >thumb.png || fail "negdev thumbnail"
[ "$(vipsheader -f width thumb.png)" = 64 ] || fail "negdev's thumbnail is not 64 pixels wide"

# --- vecseek: a text embedding from a tiny generated model
mkdir -p model
expect "the tiny vecseek model" "$build/tests/vecseek_fixture_writer" model
for i in $(seq 200); do echo "a photo of the dog on the beach at night in the snow"; done >corpus.txt
expect "spm_train" spm_train --input=corpus.txt --model_prefix=model/spiece --vocab_size=30 --hard_vocab_limit=false \
  --pad_id=0 --eos_id=1 --unk_id=2 --bos_id=-1 --minloglevel=2 2>/dev/null
reply=$(echo '{"id":7,"type":"text","query":"a dog on the beach"}' | "$bin/vecseek" daemon model) || fail "vecseek daemon"
[[ $reply == '{"id":7,"embedding":['* ]] || fail "vecseek replied: ${reply:0:200}"

# --- camlink: the state of a bridge without cameras, then shutdown
out=$(printf '%s\n' '{"id":1,"command":"state"}' '{"id":2,"command":"shutdown"}' | timeout 30 "$bin/camlink") ||
  fail "camlink"
grep -q '"type":"response","id":"1","ok":true' <<<"$out" || fail "camlink replied: $out"

# --- duoreel: a six-frame wipe video
expect "vips" vips black before.png 64 48 --bands 3
expect "vips" vips linear before.png after.png 1 200 --uchar
cat >request.json <<JSON
{"beforePath":"$in/before.png","afterPath":"$in/after.png","outputPath":"$in/wipe.mp4","width":64,"height":48,
 "fps":30,"beforeHold":0.05,"transition":0.1,"afterHold":0.05,"duration":0.2,"frameCount":6,"labels":false,
 "backgroundColor":"#000000","quality":"high","aspect":"original"}
JSON
"$bin/duoreel" request.json 2>/dev/null || fail "duoreel request.json"
[ "$(head -c 8 wipe.mp4 | tail -c 4)" = ftyp ] || fail "duoreel wrote no MPEG-4 file"

# --- scenecue: phrase expansion (word vectors) and analysis (scenecue-vision)
expanded=$("$bin/scenecue" expand beach) || fail "scenecue expand"
if [ -s "$store/english-words/glove-100d.vxemb" ]; then
  [[ $expanded == *'"term":"beach","variants":[{"term":"beach","weight":1},{'* ]] ||
    fail "scenecue found no related words: $expanded"
fi
if "$bin/scenecue" analyze /usr/share/darknet/data/dog.jpg >record.json 2>analyze.err; then
  grep -q '"identifier":"dog"' record.json || fail "scenecue analyze: $(cat record.json)"
else
  # Without the analysis models the message names the store it looked in.
  grep -qF "is missing from the model store $store " analyze.err || fail "scenecue analyze: $(cat analyze.err)"
fi

# --- the companions and the store found are those beside the programs
mv "$bin/negdev-imaging.so" "$work/"
if "$bin/negdev" thumbnail photo.jpg 64 >/dev/null 2>err.txt; then fail "negdev ran without its module"; fi
grep -qF "$bin/negdev-imaging.so" err.txt || fail "negdev without its module said: $(cat err.txt)"
mv "$bin/scenecue-vision" "$work/"
if "$bin/scenecue" analyze photo.jpg >/dev/null 2>err.txt; then fail "scenecue ran without scenecue-vision"; fi
grep -qF "needs $bin/scenecue-vision," err.txt || fail "scenecue without scenecue-vision said: $(cat err.txt)"
[ ! -d "$store" ] || mv "$store" "$work/models"
[ "$("$bin/scenecue" expand beach)" = '{"version":1,"query":"beach","terms":[{"term":"beach","variants":[{"term":"beach","weight":1}]}]}' ] ||
  fail "scenecue expand used a store other than $store"
echo "installed programs ran from $prefix"
