#!/usr/bin/env bash
# What --profile costs: the full run of both clients against a server under loadrun, with and
# without --profile, side by side, the order alternating round by round. For loadcheck and
# table_server (and nap_server, which keeps its clients waiting all run: the recording's worst
# case) it prints the median wall time of the slower client with and without, their ratio round
# by round, perf's own CPU time, what perf recorded per minute it recorded and per minute of
# run, and the time loadrun took to turn the recording into the report (and, of it, to name the
# top stacks' lines and inlined functions).
#
#   bench/profile-cost.sh [-n RUNS] [-b BUILD_DIR] [-s "SERVERS"]   (1 round, build/,
#                                                                   "loadcheck table_server nap_server")
#
# Needs perf (Debian's linux-perf) allowed to record here, and python3. A round takes about four
# minutes a server.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=1
build=build
servers="loadcheck table_server nap_server"
while getopts "n:b:s:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    b) build=$OPTARG ;;
    s) servers=$OPTARG ;;
    *) sed -n '2,13p' "$0" >&2; exit 2 ;;
  esac
done
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/profile-cost.XXXXXX")
trap 'rm -rf "$work"' EXIT

one() {  # SERVER MODE ROUND
  local args=()
  case $1 in
    loadcheck) ;;
    nap_server) args=(--server "$bin/nap_server sleep 1") ;;
    *) args=(--server "$bin/$1") ;;
  esac
  [ "$2" = profiled ] && args+=(--profile)
  local status=0
  "$bin/loadrun" "${args[@]}" --json "$work/$1-$2-$3.json" >"$work/$1-$2-$3.out" 2>&1 || status=$?
  # A failed run is no cost of the profile: the bench stops there, with loadrun's status.
  if ((status != 0)); then
    echo "profile-cost: loadrun against $1 ($2, round $3) exited $status:" >&2
    tail -n 5 "$work/$1-$2-$3.out" >&2
    exit "$status"
  fi
}
for ((i = 1; i <= runs; i++)); do
  for s in $servers; do
    if ((i % 2)); then one "$s" plain "$i"; one "$s" profiled "$i"; else one "$s" profiled "$i"; one "$s" plain "$i"; fi
    echo "profile-cost: $s, round $i of $runs done" >&2
  done
done

python3 - "$work" "$runs" "$servers" <<'PY'
import json, statistics, sys
work, runs, servers = sys.argv[1], int(sys.argv[2]), sys.argv[3].split()
def load(s, mode, i):
    return json.load(open(f"{work}/{s}-{mode}-{i}.json"))
wall = lambda j: max(c["wall_s"] for c in j["clients"])
med = lambda xs: statistics.median(xs) if xs else float("nan")
print("| server | wall without (s) | wall with (s) | ratio | perf CPU (s) | recorded (MB) | MB per minute recorded | MB per minute of run | processing (s) | of it, symbolizing (s) |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for s in servers:
    plain = [load(s, "plain", i) for i in range(1, runs + 1)]
    prof = [load(s, "profiled", i) for i in range(1, runs + 1)]
    p = [j["server"]["profile"] for j in prof]
    if not all(x and x["available"] for x in p):
        print(f"| {s} | no profile: {next(x['reason'] for x in p if x and not x['available'])} |")
        continue
    ratios = [wall(b) / wall(a) for a, b in zip(plain, prof)]
    mb = [x["recorded_bytes"] / 1e6 for x in p]
    # As the report gives it: null where perf recorded no time.
    per_rec = [x["recorded_mb_per_min"] for x in p if x.get("recorded_mb_per_min") is not None]
    per_rec_shown = f"{med(per_rec):.1f}" if per_rec else "-"
    per_run = [x["recorded_bytes"] / 1e6 / (j["run_s"] / 60) for x, j in zip(p, prof)]
    print(f"| {s} | {med([wall(j) for j in plain]):.2f} | {med([wall(j) for j in prof]):.2f} | {med(ratios):.3f} "
          f"| {med([x['perf_cpu_s'] for x in p]):.2f} | {med(mb):.1f} | {per_rec_shown} | {med(per_run):.1f} "
          f"| {med([x['processing_s'] for x in p]):.2f} | {med([x.get('symbolizing_s', 0) for x in p]):.2f} |")
PY
