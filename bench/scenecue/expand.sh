#!/usr/bin/env bash
# Whole-process `scenecue expand` on 100 typical search phrases, embedding
# loading included: the full scan of every vector (the program beside a model
# store that holds only the vectors) against the search with the neighbour
# candidate lists, alternating phrase by phrase.
# usage: bench/scenecue/expand.sh [build dir] [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-${BUILD_DIR:-$root/build}}"
rounds="${2:-3}"
. "$root/bench/summary.sh"
store="$build/share/vxhelpers/models/english-words"
[ -s "$store/glove-100d.vxnbr" ] || { echo "no neighbour lists in $store; run scripts/install-models" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/share/vxhelpers/models/english-words"
cp "$build/bin/scenecue" "$work/bin/scenecue"
ln -s "$(readlink -f "$store/glove-100d.vxemb")" "$work/share/vxhelpers/models/english-words/glove-100d.vxemb"
scan="$work/bin/scenecue" lists="$build/bin/scenecue"

subjects=(dogs "red cars" beaches mountains sunset "old church" children "wedding dress" snow bicycles
  flowers "city lights" boats forest "black cat" portraits horses bridges "rainy street" kitchen)
frames=("show me photos of %s" "%s at night" "pictures of %s in winter" "%s" "find images with %s and people")
phrases=()
for s in "${subjects[@]}"; do
  for f in "${frames[@]}"; do
    # shellcheck disable=SC2059
    phrases+=("$(printf "$f" "$s")")
  done
done
for p in "$scan" "$lists"; do "$p" expand warm up >/dev/null; done
same=0
for p in "${phrases[@]}"; do
  # shellcheck disable=SC2086
  [ "$("$scan" expand $p)" = "$("$lists" expand $p)" ] && same=$((same + 1))
done
echo "identical records: $same of ${#phrases[@]}"

# CPU time (user + system, from /proc of the finished children) and wall time
# per run, each program in turn for every phrase.
cpu() { awk '{ print $14 + $15 + $16 + $17 }' /proc/$$/stat; }
declare -A wall ticks
wall[scan]=0 wall[lists]=0 ticks[scan]=0 ticks[lists]=0
for round in $(seq "$rounds"); do
  for p in "${phrases[@]}"; do
    for which in scan lists; do
      prog=${!which}
      c0=$(cpu); s=$(date +%s%N)
      # shellcheck disable=SC2086
      "$prog" expand $p >/dev/null
      e=$(date +%s%N); c1=$(cpu)
      wall[$which]=$((wall[$which] + e - s)); ticks[$which]=$((ticks[$which] + c1 - c0))
    done
  done
done
n=$((rounds * ${#phrases[@]}))
hz=$(getconf CLK_TCK)
awk -v n="$n" -v hz="$hz" -v ws="${wall[scan]}" -v wl="${wall[lists]}" -v ts="${ticks[scan]}" -v tl="${ticks[lists]}" 'BEGIN {
  printf "full scan:       %6.1f ms wall, %5.1f ms CPU per run (whole process)\n", ws / n / 1e6, 1000 * ts / hz / n
  printf "candidate lists: %6.1f ms wall, %5.1f ms CPU per run (whole process)\n", wl / n / 1e6, 1000 * tl / hz / n
  printf "ratio lists/scan: %.2f wall, %.2f CPU (goal: 25 ms wall per run)\n", wl / ws, (ts > 0 ? tl / ts : 0) }'
bench_figure "scenecue expand, whole process" ms "$(awk -v t="${wall[lists]}" -v n="$n" 'BEGIN { print t / n / 1e6 }')" \
  "$(awk -v t="${wall[scan]}" -v n="$n" 'BEGIN { print t / n / 1e6 }')" "full scan of the vectors" \
  "$(awk -v a="${wall[lists]}" -v b="${wall[scan]}" 'BEGIN { print a / b }')" "ours <= 25"
uptime
