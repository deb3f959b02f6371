#!/usr/bin/env bash
# duoreel against the ffmpeg command line on the same job: 150 frames at
# 1920x1080 from two 4000x3000 pictures, a 2-second wipe after 1 second,
# libx264 at 14 Mbit/s with a key frame every 30 frames and no B-frames.
# ffmpeg gets its fair recipe: each picture decoded and scaled once, then held
# with the loop filter. The two run alternately; the medians and their ratio
# are printed, with peak memory.
# Usage: bench.sh [path/to/duoreel] [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
duoreel=$(realpath "${1:-$root/build/bin/duoreel}")
rounds=${2:-3}
. "$root/bench/summary.sh"
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing (scripts/install-deps)"; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (scripts/install-deps)"; exit 1; }
work=$(mktemp -d /tmp/duoreel-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Photo-like texture: a test pattern with grain; "after" is a contrasty grey edit.
ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=4000x3000 -vf noise=alls=12 -frames:v 1 -q:v 2 before.jpg
ffmpeg -nostdin -y -loglevel error -i before.jpg -vf hue=s=0,eq=contrast=1.3 -q:v 2 after.jpg
ffmpeg -nostdin -y -loglevel error -f lavfi -i "color=c=white@0.9:s=480x120,format=rgba" -frames:v 1 logo.png

cat > request.json <<JSON
{"beforePath":"before.jpg","afterPath":"after.jpg","outputPath":"ours.mp4","width":1920,"height":1080,
 "fps":30,"beforeHold":1,"transition":2,"afterHold":2,"duration":5,"frameCount":150,"labels":true,
 "branding":true,"brandingPath":"logo.png","backgroundColor":"#0b0b0c","quality":"high","aspect":"fill"}
JSON
hold="scale=1920:1080:force_original_aspect_ratio=increase:flags=lanczos,crop=1920:1080,setsar=1,loop=loop=-1:size=1:start=0,setpts=N/30/TB"
peer=(ffmpeg -nostdin -y -loglevel error -framerate 30 -i before.jpg -framerate 30 -i after.jpg
      -filter_complex "[0:v]$hold[a];[1:v]$hold[b];[a][b]xfade=transition=wipeleft:duration=2:offset=1,format=yuv420p"
      -frames:v 150 -c:v libx264 -profile:v high -b:v 14M -g 30 -bf 0 peer.mp4)

for ((i = 1; i <= rounds; i++)); do
  /usr/bin/time -f "%e %M %U %S" -o ours.t "$duoreel" request.json 2>/dev/null
  cat ours.t >> ours.all
  /usr/bin/time -f "%e %M %U %S" -o peer.t "${peer[@]}"
  cat peer.t >> peer.all
  echo "round $i: duoreel $(cut -d' ' -f1 ours.t) s, ffmpeg $(cut -d' ' -f1 peer.t) s"
done
median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ours=$(cut -d' ' -f1 ours.all | median); theirs=$(cut -d' ' -f1 peer.all | median)
ours_kb=$(cut -d' ' -f2 ours.all | sort -n | tail -1); theirs_kb=$(cut -d' ' -f2 peer.all | sort -n | tail -1)
ours_cpu=$(awk '{print $3 + $4}' ours.all | median); theirs_cpu=$(awk '{print $3 + $4}' peer.all | median)
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 ours.mp4)
echo "frames written: $frames"
echo "median wall time: duoreel ${ours} s, ffmpeg ${theirs} s, ratio $(awk -v a="$ours" -v b="$theirs" 'BEGIN {printf "%.2f", a / b}')x"
echo "median processor time (user + system): duoreel ${ours_cpu} s, ffmpeg ${theirs_cpu} s, ratio $(awk -v a="$ours_cpu" -v b="$theirs_cpu" 'BEGIN {printf "%.2f", a / b}')x"
echo "peak memory: duoreel $((ours_kb / 1024)) MiB, ffmpeg $((theirs_kb / 1024)) MiB"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
bench_figure "duoreel, 150 frames at 1920x1080: wall time" s "$ours" "$theirs" ffmpeg "$(ratio "$ours" "$theirs")"
bench_figure "duoreel, 150 frames at 1920x1080: processor time" s "$ours_cpu" "$theirs_cpu" ffmpeg \
  "$(ratio "$ours_cpu" "$theirs_cpu")"
bench_figure "duoreel, 150 frames at 1920x1080: peak memory" MiB "$(ratio "$ours_kb" 1024)" "$(ratio "$theirs_kb" 1024)" \
  ffmpeg "$(ratio "$ours_kb" "$theirs_kb")"
