#!/usr/bin/env bash
# Full runs of both clients, side by side, against loadcheck and against the read-only loadsink,
# interleaved N times (the order of the two servers alternates from round to round), then a
# table of medians and ratios:
#   - client wall time against the requested pauses plus the fixed work of all cycles,
#   - client CPU time (user + sys) against the fixed work,
#   - wall time with loadcheck against wall time with loadsink,
#   - loadcheck's ingest rate per stream and its peak memory.
# The fixed work comes from micro_bench, run at the start on the same machine.
#
#   bench/full-runs.sh [-n RUNS] [-b BUILD_DIR] [-o TABLE.md] [-k]
#   bench/full-runs.sh -t KEPT_DIR [-o TABLE.md]
#
#   -n RUNS       rounds; each makes one run against loadcheck and one against loadsink (3)
#   -b BUILD_DIR  where bin/ holds the programs (build)
#   -o FILE       also write the table to FILE
#   -k            keep the run directories (reports, timings) and print where they are
#   -t KEPT_DIR   only print the table again from the directories of an earlier -k run
#
# Needs GNU time (/usr/bin/time) and python3. A round takes about 1.5 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
build=build
table_file=
keep=
tabulate=
while getopts "n:b:o:kt:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    b) build=$OPTARG ;;
    o) table_file=$OPTARG ;;
    k) keep=1 ;;
    t) tabulate=$OPTARG ;;
    *) sed -n '2,20p' "$0" >&2; exit 2 ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "full-runs: -n needs a positive number" >&2; exit 2; }

# One run: the server in a fresh directory, both clients started together in it.
# Leaves server.time, storeload.time, fetchload.time (GNU time: wall user sys maxrss_kb) and the
# server's report in the directory.
one_run() {
  local server=$1 dir=$2
  mkdir -p "$dir"
  local server_cmd=("$bin/loadsink" --dir "$dir")
  [ "$server" = loadcheck ] && server_cmd=("$bin/loadcheck" --dir "$dir" --json "$dir/report.json")
  /usr/bin/time -f '%e %U %S %M' -o "$dir/server.time" "${server_cmd[@]}" \
    >"$dir/server.out" 2>"$dir/server.err" &
  local server_pid=$!
  pids=("$server_pid")
  for _ in $(seq 400); do
    [ -S "$dir/server_put_socket" ] && [ -S "$dir/server_get_socket" ] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.025
  done
  if ! [ -S "$dir/server_put_socket" ] || ! [ -S "$dir/server_get_socket" ]; then
    echo "full-runs: $server did not create its sockets; see $dir/server.err" >&2
    keep=1
    exit 1
  fi
  local client
  local client_pids=()
  for client in storeload fetchload; do
    (cd "$dir" && exec /usr/bin/time -f '%e %U %S %M' -o "$client.time" "$bin/$client" \
      >"$client.out" 2>"$client.err") &
    client_pids+=($!)
  done
  pids+=("${client_pids[@]}")
  local failed=
  for p in "${client_pids[@]}"; do wait "$p" || failed=1; done
  wait "$server_pid" || failed=1
  pids=()
  if [ -n "$failed" ]; then
    echo "full-runs: a run against $server failed; see $dir" >&2
    keep=1
    exit 1
  fi
}

measure() {
  bin=$(cd "$build/bin" 2>/dev/null && pwd) || { echo "full-runs: no $build/bin; build first" >&2; exit 2; }
  for prog in storeload fetchload loadcheck loadsink micro_bench; do
    [ -x "$bin/$prog" ] || { echo "full-runs: $bin/$prog is missing; build it first" >&2; exit 2; }
  done
  [ -x /usr/bin/time ] || { echo "full-runs: GNU time is missing (Debian package time)" >&2; exit 2; }

  work=$(mktemp -d "${TMPDIR:-/tmp}/full-runs.XXXXXX")
  pids=()
  cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    if [ -n "$keep" ]; then echo "full-runs: run directories kept in $work" >&2; else rm -rf "$work"; fi
  }
  trap cleanup EXIT

  echo "full-runs: micro-benchmarks for the fixed work" >&2
  "$bin/micro_bench" --benchmark_filter='BM_cycle|BM_send_batch|BM_usleep' \
    --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_out="$work/micro.json" --benchmark_out_format=json >/dev/null 2>"$work/micro.err"

  for ((round = 1; round <= runs; round++)); do
    order=(loadcheck loadsink)
    ((round % 2 == 0)) && order=(loadsink loadcheck)
    for server in "${order[@]}"; do
      echo "full-runs: round $round/$runs against $server" >&2
      one_run "$server" "$work/$server-$round"
    done
  done
}

if [ -n "$tabulate" ]; then
  work=$(cd "$tabulate" && pwd) || exit 2
  runs=$(find "$work" -maxdepth 1 -name 'loadcheck-*' -type d | wc -l)
  [ "$runs" -gt 0 ] || { echo "full-runs: no runs in $work" >&2; exit 2; }
else
  measure
fi

python3 - "$work" "$runs" "$(nproc)" <<'PY' | tee ${table_file:+"$table_file"}
import json, statistics, sys
from pathlib import Path

work, runs, cores = Path(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
median = statistics.median

# Figures of a full run, as the clients' rules give them (bench/load_profile prints them all).
CYCLES = 200_000
STORE = {"sends": 200_000, "bytes": 660_000_000, "pauses": 67_821, "pause_us": 500}
LOOKUP = {"sends": 563_040, "bytes": 1_351_296_000, "pauses": 1_390, "pause_us": 10_000}

micro = {}
micro_json = json.loads((work / "micro.json").read_text())
measured_on = micro_json["context"]["date"][:10]
for b in micro_json["benchmarks"]:
    if b.get("aggregate_name") == "median":
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[b["time_unit"]]
        micro[b["run_name"]] = {"cpu": b["cpu_time"] * scale, "real": b["real_time"] * scale}

def find(prefix):
    for name, value in micro.items():
        if name.startswith(prefix):
            return value
    raise SystemExit(f"full-runs: micro-benchmark {prefix} missing")

def read_time(path):
    wall, user, sys_, rss = path.read_text().split()[-4:]
    return float(wall), float(user) + float(sys_), int(rss)

clients = {
    "storeload": dict(STORE, cycle=find("BM_cycle<put_batch>")["cpu"],
                      send=find("BM_send_batch/3300")["cpu"],
                      sleep=find("BM_usleep/500/")["real"]),
    "fetchload": dict(LOOKUP, cycle=find("BM_cycle<get_batch>")["cpu"],
                      send=find("BM_send_batch/2400")["cpu"],
                      sleep=find("BM_usleep/10000/")["real"]),
}

wall = {(c, s): [] for c in clients for s in ("loadcheck", "loadsink")}
cpu = {(c, s): [] for c in clients for s in ("loadcheck", "loadsink")}
rss, rate = [], {"store": [], "lookup": []}
for server in ("loadcheck", "loadsink"):
    for r in range(1, runs + 1):
        d = work / f"{server}-{r}"
        for c in clients:
            w, t, _ = read_time(d / f"{c}.time")
            wall[(c, server)].append(w)
            cpu[(c, server)].append(t)
        if server == "loadcheck":
            rss.append(read_time(d / "server.time")[2] / 1024)
            report = json.loads((d / "report.json").read_text())
            for stream in ("store", "lookup"):
                part = report[stream]
                if "mb_per_s" in part:
                    rate[stream].append(float(part["mb_per_s"]))
                else:
                    rate[stream].append(part["bytes"] / 1e6 / float(part["seconds"]))

def f(x, digits=2):
    return f"{x:.{digits}f}"

print(f"Full runs of both clients side by side, {measured_on}, {cores} cores; "
      f"medians of {runs} interleaved runs against each server.\n")
print("| | storeload | fetchload |")
print("|---|---|---|")
rows = {}
for c, k in clients.items():
    fixed_cpu = CYCLES * k["cycle"] + k["sends"] * k["send"]
    requested = k["pauses"] * k["pause_us"] / 1e6
    slept = k["pauses"] * k["sleep"]
    wl, ws = median(wall[(c, "loadcheck")]), median(wall[(c, "loadsink")])
    cl, cs = median(cpu[(c, "loadcheck")]), median(cpu[(c, "loadsink")])
    rows[c] = [
        ("fixed work per cycle, vary + stamp (µs)", f(k["cycle"] * 1e6)),
        ("one batch write (µs CPU)", f(k["send"] * 1e6)),
        ("fixed work of the run: cycles + writes (s)", f(fixed_cpu)),
        ("requested pauses (s)", f(requested)),
        ("requested pauses + fixed work (s)", f(requested + fixed_cpu)),
        ("pauses as slept here, per micro_bench (s)", f(slept)),
        ("wall with loadsink (s)", f(ws)),
        ("wall with loadcheck (s)", f(wl)),
        ("**wall with loadcheck / wall with loadsink**", f(wl / ws, 3)),
        ("**wall with loadsink / (requested pauses + fixed work)**", f(ws / (requested + fixed_cpu), 3)),
        ("wall with loadsink / (pauses as slept + fixed work)", f(ws / (slept + fixed_cpu), 3)),
        ("CPU user+sys with loadsink (s)", f(cs)),
        ("CPU user+sys with loadcheck (s)", f(cl)),
        ("**CPU with loadsink / fixed work**", f(cs / fixed_cpu, 3)),
        ("CPU with loadcheck / fixed work", f(cl / fixed_cpu, 3)),
    ]
for i, (label, _) in enumerate(rows["storeload"]):
    print(f"| {label} | {rows['storeload'][i][1]} | {rows['fetchload'][i][1]} |")
print()
print("| loadcheck | store stream | lookup stream |")
print("|---|---|---|")
print(f"| ingest rate during the run (MB/s) | {f(median(rate['store']), 1)} | {f(median(rate['lookup']), 1)} |")
print(f"| peak RSS of the process (MB) | {f(median(rss), 1)} | |")
PY
