#!/usr/bin/env bash
# Whole-process `scenecue expand` on 100 typical search phrases, embedding
# loading included. usage: bench/scenecue/expand.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${1:-${BUILD_DIR:-$root/build}}"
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
"$build/bin/scenecue" expand warm up >/dev/null
printf '%s\n' "${phrases[@]}" > "${TMPDIR:-/tmp}/scenecue-phrases.$$"
# Wall time per run, and CPU time per run (user + system), which stays
# meaningful when other work shares the cores.
/usr/bin/time -f "%e %U %S" -o "${TMPDIR:-/tmp}/scenecue-time.$$" bash -c '
  while IFS= read -r p; do "$0" expand $p >/dev/null; done < "$1"' "$build/bin/scenecue" "${TMPDIR:-/tmp}/scenecue-phrases.$$"
read -r wall user sys < "${TMPDIR:-/tmp}/scenecue-time.$$"
rm -f "${TMPDIR:-/tmp}/scenecue-phrases.$$" "${TMPDIR:-/tmp}/scenecue-time.$$"
awk -v n="${#phrases[@]}" -v w="$wall" -v u="$user" -v s="$sys" \
  'BEGIN { printf "scenecue expand: %d phrases, %.1f ms wall, %.1f ms CPU per run (whole process)\n", n, 1000 * w / n, 1000 * (u + s) / n }'
