#!/usr/bin/env bash
# scenecue's speed and memory goals, whole process, in one run:
# - `analyze` against the `tesseract` command line alone on the same file
#   (goal: ratio <= 1.0), on three 512-pixel thumbnails: text over a
#   photograph, a blank 512x384 picture, a group photograph;
# - each matte command on a 1024-pixel proxy of a photograph with people
#   (goal: <= 0.4 s);
# - peak memory (maximum resident set) of every command (goal: <= 400 MB).
# The two sides of each comparison alternate, run after run. Run it on a
# quiet machine: ../shared/tools/quiet bench/scenecue/goals.sh [build] [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-${BUILD_DIR:-$root/build}}"
rounds="${2:-10}"
bin="$build/bin/scenecue"
. "$root/bench/summary.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
uptime
# The thumbnails, shared with analyze.sh, and the proxy.
. "$root/bench/scenecue/thumbnails.sh"
make_thumbnails "$build" "$work"
"$build/bin/scenecue_matte_bench" --proxy /usr/share/darknet/data/person.jpg "$work/people.png"

now() { date +%s%N; }
# Wall time in ns of one run; peak memory in KB is written to $work/rss.
timed() {
  local s e
  s=$(now)
  /usr/bin/time -o "$work/rss" -f '%M' "$@" >/dev/null 2>&1 || true
  e=$(now)
  echo $((e - s))
}
peak=0 worst=0 worst_cmd=
track() { local m; m=$(tail -1 "$work/rss"); [ "$m" -gt "$peak" ] && peak=$m; true; }
# The largest peak of all commands, for the summary.
keep_worst() { [ "$peak" -gt "$worst" ] && worst=$peak worst_cmd=$1; true; }
ms() { awk -v t="$1" -v r="$rounds" 'BEGIN { print t / r / 1e6 }'; }

for name in text blank group; do
  f="$work/$name.png"
  ours=0 peer=0 peak=0
  for i in $(seq "$rounds"); do
    ours=$((ours + $(timed "$bin" analyze "$f"))); track
    peer=$((peer + $(timed tesseract "$f" -)))
  done
  awk -v n="$name" -v a="$ours" -v b="$peer" -v r="$rounds" -v m="$peak" 'BEGIN {
    printf "analyze %-5s %5.0f ms, tesseract %5.0f ms per run: ratio %.2f (goal 1.0); peak %3.0f MB\n",
           n, a / r / 1e6, b / r / 1e6, a / b, m / 1024 }'
  bench_figure "scenecue analyze, $name thumbnail" ms "$(ms "$ours")" "$(ms "$peer")" tesseract \
    "$(awk -v a="$ours" -v b="$peer" 'BEGIN { print a / b }')" "<= 1.0"
  keep_worst "analyze $name"
done
f="$work/people.png"
for cmd in subject-matte person-matte foreground-matte; do
  args=("$f" "$work/out.png")
  [ "$cmd" = foreground-matte ] && args+=(0.5 0.5)
  total=0 peak=0
  for i in $(seq "$rounds"); do
    total=$((total + $(timed "$bin" "$cmd" "${args[@]}"))); track
  done
  awk -v n="$cmd" -v a="$total" -v r="$rounds" -v m="$peak" 'BEGIN {
    printf "%-16s %5.0f ms per run (goal 400); peak %3.0f MB\n", n, a / r / 1e6, m / 1024 }'
  bench_figure "scenecue $cmd, 1024-pixel proxy" ms "$(ms "$total")" "" "" "" "ours <= 400"
  keep_worst "$cmd"
done
bench_figure "scenecue peak memory, largest ($worst_cmd)" MB "$(awk -v m="$worst" 'BEGIN { print m / 1024 }')" \
  "" "" "" "ours <= 400"
"$bin" person-matte "$f" "$work/out.png"
"$build/bin/scenecue_model_setup_bench" 5
uptime
