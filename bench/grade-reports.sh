#!/usr/bin/env bash
# What grading a class from saved reports costs: one saved report of a run against table_server,
# copied N times (one per student, each its own file), read back by one loadrun --from with a
# rubric's checks into one grading table. Prints the wall time and the peak resident memory of
# that loadrun, per report and in all, and the size of what it read. The tests hold the table to
# what it shows; this is where its cost is measured.
#
#   bench/grade-reports.sh [-n REPORTS] [-r REPORT.json] [-b BUILD_DIR]    (200 reports)
#   bench/grade-reports.sh -g "MB ..." [-r REPORT.json] [-b BUILD_DIR]
#
# Without -r it first runs loadrun once against table_server with the real clients (about a
# minute) for the report. Needs GNU time (/usr/bin/time, Debian's package time).
#
# -g: instead, one large report of about each size in MB (at most 256), made by
# bench/big-report.py from REPORT.json (default the kept report of a profiled run,
# loadrun/tests/golden/reports/profiled.json) with the server's samples grown to that size, read
# by one loadrun --from into its text alone, with --json, with --html, and with every output but
# the plot; the wall time and peak resident memory of each, and that memory over the report's
# size.
set -euo pipefail
cd "$(dirname "$0")/.."
count=200
report=
build=build
sizes=
while getopts "n:r:b:g:" opt; do
  case $opt in
    n) count=$OPTARG ;;
    r) report=$OPTARG ;;
    b) build=$OPTARG ;;
    g) sizes=$OPTARG ;;
    *) sed -n '2,18p' "$0" >&2; exit 2 ;;
  esac
done
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/grade-reports.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ -n "$sizes" ]; then
  base=${report:-loadrun/tests/golden/reports/profiled.json}
  flags=$(grep -o -w 'sha_ni\|avx2\|avx512f' /proc/cpuinfo | sort -u | tr '\n' ' ')
  echo "one large saved report read by loadrun --from, on $(nproc) cores (${flags% }):"
  echo
  echo "| report (MB) | outputs | wall (s) | peak resident (MiB) | resident / report |"
  echo "|---:|---|---:|---:|---:|"
  for mb in $sizes; do
    python3 bench/big-report.py --size "$mb" "$base" "$work/big.json"
    bytes=$(stat -c %s "$work/big.json")
    for outputs in text json html all; do
      extra=()
      case $outputs in
        json) extra=(--json "$work/o.json") ;;
        html) extra=(--html "$work/o.html") ;;
        all) extra=(--json "$work/o.json" --csv "$work/o.csv" --export-markdown "$work/o.md"
          --html "$work/o.html") ;;
      esac
      /usr/bin/time -f '%e %M' -o "$work/time" "$bin/loadrun" --from "$work/big.json" "${extra[@]}" \
        >/dev/null 2>"$work/err" || echo "(loadrun exited $?: $(tail -1 "$work/err"))"
      read -r seconds kib < <(tail -1 "$work/time")
      python3 -c 'import sys; b, s, k, o = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
print(f"| {b / 1e6:.0f} | {o} | {s:.2f} | {k / 1024:.0f} | {k * 1024 / b:.2f} |")' "$bytes" "$seconds" "$kib" "$outputs"
      rm -f "$work"/o.*
    done
  done
  exit 0
fi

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
