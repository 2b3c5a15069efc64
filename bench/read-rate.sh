#!/usr/bin/env bash
# How close loadcheck --read-rate comes to its cap: both streams flooded by loadrun into
# loadcheck throttled at each rate, and into loadcheck unthrottled, in the same alternating
# rounds. Prints a Markdown table of medians: the rate each stream was taken at, and its share of
# the cap. The tests hold the throttle only to its cap (a loaded machine takes less); this is
# where the rest is measured.
#
#   bench/read-rate.sh [-n ROUNDS] [-r "RATE ..."] [-b BUILD_DIR]    (3 rounds, 50 100 200 MB/s)
#
# Needs python3.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=3
rates="50 100 200"
build=build
while getopts "n:r:b:" opt; do
  case $opt in
    n) rounds=$OPTARG ;;
    r) rates=$OPTARG ;;
    b) build=$OPTARG ;;
    *) sed -n '2,9p' "$0" >&2; exit 2 ;;
  esac
done
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/read-rate.XXXXXX")
trap 'rm -rf "$work"' EXIT

read -r -a list <<<"$rates"
args=(--server "$bin/loadcheck --read-rate ${list[0]}")
for rate in "${list[@]:1}"; do args+=(--vs "$bin/loadcheck --read-rate $rate"); done
args+=(--vs "$bin/loadcheck")
"$bin/loadrun" --flood "${args[@]}" --runs "$rounds" --bin "$bin" --json "$work/flood.json" \
  >"$work/flood.txt" 2>/dev/null || true

python3 - "$work/flood.json" "$rates" "$(nproc)" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
rates = [float(r) for r in sys.argv[2].split()] + [None]
print(f"loadcheck flooded, {len(report['rounds'])} rounds on {sys.argv[3]} cores (medians):\n")
print("| --read-rate (MB/s) | store MB/s | store / cap | lookup MB/s | lookup / cap |")
print("|---:|---:|---:|---:|---:|")
for summary, cap in zip(report["summary"], rates):
    cells = []
    for stream in ("store", "lookup"):
        r = summary[stream]["mb_per_s"]
        cells.append("-" if not r else f"{r['median']:.0f}")
        cells.append("-" if not r or cap is None else f"{r['median'] / cap:.2f}")
    print(f"| {'none' if cap is None else f'{cap:g}'} | " + " | ".join(cells) + " |")
if report.get("status") != 0:
    print(f"\n(loadrun's status: {report.get('status')})")
PY
