#!/usr/bin/env bash
# negdev decode versus LibRaw's dcraw_emu (linear 16-bit TIFF) on generated
# 6000 × 4000 DNG files, uncompressed and lossless JPEG (as cameras and
# converters write them), each at ISO 100 and tagged ISO 1600 (the same
# pixels; above ISO 100 negdev's noise reduction runs), alternating the two
# programs in one run. Prints each run's wall time and peak memory, the time
# at which negdev announced the preview, and per file the ratios of the best
# runs against the goals. The processor time (user + system) of each run is
# printed too: on a loaded machine it tells the work apart from the wait.
# Usage: bench/negdev/decode_bench.sh [build-dir] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${BUILD_DIR:-$root/build}}
runs=${2:-3}
bin=$build/bin
. "$root/bench/summary.sh"
work=$(mktemp -d /tmp/negdev-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
command -v dcraw_emu >/dev/null || { echo "dcraw_emu missing (Debian libraw-bin)"; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time missing (Debian time)"; exit 1; }

now() { date +%s.%N; }
best() { sort -g | head -1; }

# bench <dng> <description> <goal for the whole decode>
bench() {
  local dng=$1 whole_goal=$3
  echo "input: 6000 x 4000 $2 ($(du -h "$dng" | cut -f1))"
  : >"$work/peer.txt"
  : >"$work/ours.txt"
  for i in $(seq "$runs"); do
    rm -f "$work/peer.tiff"
    /usr/bin/time -f "%e %M %U %S" -o "$work/t" dcraw_emu -T -4 -Z "$work/peer.tiff" "$dng" 2>/dev/null
    read -r secs kb user sys <"$work/t"
    echo "$secs $kb" >>"$work/peer.txt"
    printf 'dcraw_emu     run %d: %6.2f s  %7.1f MB  cpu %.2f s\n' "$i" "$secs" "$(echo "$kb / 1024" | bc -l)" \
      "$(echo "$user + $sys" | bc -l)"

    rm -rf "$work/out"
    start=$(now)
    /usr/bin/time -f "%e %M %U %S" -o "$work/t" "$bin/negdev" decode "$dng" "$work/out/w.tif" \
      "$work/out/p.jpg" "$work/out/m.json" 2> >(while IFS= read -r line; do
        [ "$line" = "VXSTAGE:preview" ] && now >"$work/preview-at"
      done)
    wait
    read -r secs kb user sys <"$work/t"
    preview=$(echo "$(cat "$work/preview-at") - $start" | bc -l)
    echo "$secs $kb $preview" >>"$work/ours.txt"
    printf 'negdev decode run %d: %6.2f s  %7.1f MB  cpu %.2f s  preview at %.2f s\n' "$i" "$secs" \
      "$(echo "$kb / 1024" | bc -l)" "$(echo "$user + $sys" | bc -l)" "$preview"
  done

  peer_t=$(cut -d' ' -f1 "$work/peer.txt" | best)
  peer_m=$(cut -d' ' -f2 "$work/peer.txt" | best)
  ours_t=$(cut -d' ' -f1 "$work/ours.txt" | best)
  ours_m=$(cut -d' ' -f2 "$work/ours.txt" | best)
  ours_p=$(cut -d' ' -f3 "$work/ours.txt" | best)
  echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf 'best total:   negdev %.2f s, dcraw_emu %.2f s, ratio %.2f (goal <= %s)\n' "$ours_t" "$peer_t" \
    "$(echo "$ours_t / $peer_t" | bc -l)" "$whole_goal"
  printf 'preview:      at %.2f s, %.2f of dcraw_emu total (goal <= 0.35)\n' "$ours_p" \
    "$(echo "$ours_p / $peer_t" | bc -l)"
  printf 'peak memory:  negdev %.0f MB, dcraw_emu %.0f MB, ratio %.2f (goal <= 1.3)\n' \
    "$(echo "$ours_m / 1024" | bc -l)" "$(echo "$peer_m / 1024" | bc -l)" "$(echo "$ours_m / $peer_m" | bc -l)"
  printf '%s\n' "$2: preview $(printf %.2f "$(echo "$ours_p / $peer_t" | bc -l)")x," \
    "whole $(printf %.2f "$(echo "$ours_t / $peer_t" | bc -l)")x," \
    "memory $(printf %.2f "$(echo "$ours_m / $peer_m" | bc -l)")x" | paste -sd' ' >>"$work/summary.txt"
  bench_figure "negdev decode, $2: whole" s "$ours_t" "$peer_t" dcraw_emu "$(echo "$ours_t / $peer_t" | bc -l)" \
    "<= $whole_goal"
  bench_figure "negdev decode, $2: preview" s "$ours_p" "$peer_t" "dcraw_emu, whole" \
    "$(echo "$ours_p / $peer_t" | bc -l)" "<= 0.35"
  bench_figure "negdev decode, $2: peak memory" MB "$(echo "$ours_m / 1024" | bc -l)" \
    "$(echo "$peer_m / 1024" | bc -l)" dcraw_emu "$(echo "$ours_m / $peer_m" | bc -l)" "<= 1.3"
  echo
}

# The ISO tag is all that differs between the files of one kind: the
# generator draws the same noise for the same seed.
"$bin/negdev-rawsynth" "$work/plain.dng" 6000 4000 noise 8
"$bin/negdev-rawsynth" "$work/plain-1600.dng" 6000 4000 noise 8 iso 1600
"$bin/negdev-rawsynth" "$work/lossless.dng" 6000 4000 lossless noise 8
"$bin/negdev-rawsynth" "$work/lossless-1600.dng" 6000 4000 lossless noise 8 iso 1600
: >"$work/summary.txt"
bench "$work/plain.dng" "uncompressed DNG, ISO 100" 0.6
bench "$work/plain-1600.dng" "uncompressed DNG, ISO 1600" 0.8
bench "$work/lossless.dng" "lossless JPEG DNG, ISO 100" 0.6
bench "$work/lossless-1600.dng" "lossless JPEG DNG, ISO 1600" 0.8
echo "summary (of dcraw_emu; goals: preview <= 0.35, whole <= 0.6 at ISO 100 and <= 0.8 at ISO 1600, memory <= 1.3):"
cat "$work/summary.txt"
