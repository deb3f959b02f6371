# shellcheck shell=bash
# Sourced by the benchmark scripts. bench_figure appends one figure as a JSON
# line to the file named by $VX_BENCH_SUMMARY, which scripts/bench sets to
# collect the figures of every benchmark into one table; run by hand, with
# the variable unset, a benchmark prints exactly what it always printed.
#   bench_figure <work> <unit> <ours> [<peer> <peer's name> [<ratio> [<goal>]]]
# The ratio is the one the benchmark prints beside the goal; a goal such as
# "<= 0.6" is of that ratio, one such as "ours <= 400" of our own figure.
# Empty arguments stand for figures the work does not have.
bench_figure() {
  [ -n "${VX_BENCH_SUMMARY:-}" ] || return 0
  awk -v work="$1" -v unit="$2" -v ours="${3:-}" -v peer="${4:-}" -v against="${5:-}" -v ratio="${6:-}" \
    -v goal="${7:-}" '
    function num(v) { return v == "" ? "null" : sprintf("%.6g", v) }
    function str(v) { gsub(/\\/, "\\\\", v); gsub(/"/, "\\\"", v); return v == "" ? "null" : "\"" v "\"" }
    BEGIN {
      printf "{\"work\":%s,\"unit\":%s,\"ours\":%s,\"peer\":%s,\"against\":%s,\"ratio\":%s,\"goal\":%s}\n",
        str(work), str(unit), num(ours), num(peer), str(against), num(ratio), str(goal)
    }' >>"$VX_BENCH_SUMMARY"
}
