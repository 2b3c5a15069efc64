#!/usr/bin/env bash
# What grading a class from saved reports costs: one saved report of a run against table_server,
# copied N times (one per student, each its own file), read back by one loadrun --from with a
# rubric's checks into one grading table. Prints the wall time and the peak resident memory of
# that loadrun, per report and in all, and the size of what it read. The tests hold the table to
# what it shows; this is where its cost is measured.
#
#   bench/grade-reports.sh [-n REPORTS] [-r REPORT.json] [-b BUILD_DIR]    (200 reports)
#
# Without -r it first runs loadrun once against table_server with the real clients (about a
# minute) for the report. Needs GNU time (/usr/bin/time, Debian's package time).
set -euo pipefail
cd "$(dirname "$0")/.."
count=200
report=
build=build
while getopts "n:r:b:" opt; do
  case $opt in
    n) count=$OPTARG ;;
    r) report=$OPTARG ;;
    b) build=$OPTARG ;;
    *) sed -n '2,12p' "$0" >&2; exit 2 ;;
  esac
done
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/grade-reports.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ -z "$report" ]; then
  report=$work/one.json
  status=0
  "$bin/loadrun" --server "$bin/table_server" --bin "$bin" --json "$report" >/dev/null 2>"$work/one.err" || status=$?
  # Grading copies of a failed run measures nothing worth having: the bench stops with its status.
  if ((status != 0)); then
    echo "grade-reports: the run against table_server exited $status: $(tail -1 "$work/one.err")" >&2
    exit "$status"
  fi
fi
mkdir -p "$work/class"
args=()
for i in $(seq -w 1 "$count"); do
  cp "$report" "$work/class/student-$i.json"
  args+=(--from "$work/class/student-$i.json")
done
bytes=$(du -cb "$work"/class/*.json | tail -1 | cut -f1)
/usr/bin/time -f '%e %M' -o "$work/time" "$bin/loadrun" "${args[@]}" \
  --check 'lookup.waited_s < 5' --check 'server.max_rss_mib < 1024' --sort -server.cpu_s_per_gb \
  --json "$work/graded.json" --csv "$work/graded.csv" --export-markdown "$work/graded.md" \
  >"$work/graded.txt" 2>"$work/err" || echo "(loadrun exited $?: $(tail -1 "$work/err"))"
read -r seconds kib < <(tail -1 "$work/time")
rows=$(grep -c '^grade,' "$work/graded.csv" || true)
python3 - "$count" "$bytes" "$seconds" "$kib" "$rows" "$(nproc)" <<'PY'
import sys
count, size, seconds, kib, rows, cores = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
print(f"{count} saved reports ({size / 1e6:.1f} MB of JSON) graded by one loadrun --from on {cores} cores:")
print()
print("| reports | MB read | wall (s) | per report (ms) | peak resident (MiB) | grade rows |")
print("|---:|---:|---:|---:|---:|---:|")
print(f"| {count} | {size / 1e6:.1f} | {seconds:.2f} | {1000 * seconds / count:.1f} | {kib / 1024:.0f} | {rows} |")
PY
