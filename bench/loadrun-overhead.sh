#!/usr/bin/env bash
# What loadrun costs the clients: the full run of both clients against loadcheck under loadrun,
# and the same started by hand (bench/by-hand.sh), interleaved N times, the order alternating.
# Prints the median wall time of each, their ratio pair by pair, and loadrun's own CPU time
# against the clients' (from its JSON report).
#
# loadrun samples the server's processes and connections at its default interval meanwhile, and
# the activity of the server's threads in every sample in which a client waited.
#
#   bench/loadrun-overhead.sh [-n RUNS] [-p PAIRS] [-b BUILD_DIR]      (3 rounds, 1 pair, build/)
#
# Needs GNU time (/usr/bin/time) and python3. A round takes about two minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=3
pairs=1
build=build
while getopts "n:p:b:" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    p) pairs=$OPTARG ;;
    b) build=$OPTARG ;;
    *) sed -n '2,11p' "$0" >&2; exit 2 ;;
  esac
done
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/loadrun-overhead.XXXXXX")
trap 'rm -rf "$work"' EXIT

under_loadrun() { /usr/bin/time -f %e -o "$work/loadrun-$1.time" "$bin/loadrun" --pairs "$pairs" --json "$work/loadrun-$1.json" >/dev/null 2>&1; }
by_hand() { /usr/bin/time -f %e -o "$work/hand-$1.time" bench/by-hand.sh "$bin" "$pairs" >/dev/null 2>&1; }
for ((i = 1; i <= runs; i++)); do
  if ((i % 2)); then under_loadrun "$i"; by_hand "$i"; else by_hand "$i"; under_loadrun "$i"; fi
  echo "loadrun-overhead: round $i of $runs done" >&2
done

python3 - "$work" "$runs" <<'PY'
import json, statistics, sys
work, runs = sys.argv[1], int(sys.argv[2])
wall = lambda name: float(open(f"{work}/{name}.time").read().split()[-1])
under = [wall(f"loadrun-{i}") for i in range(1, runs + 1)]
hand = [wall(f"hand-{i}") for i in range(1, runs + 1)]
ratios = [u / h for u, h in zip(under, hand)]
shares = []
for i in range(1, runs + 1):
    j = json.load(open(f"{work}/loadrun-{i}.json"))
    clients = sum(c["user_s"] + c["sys_s"] for c in j["clients"])
    shares.append((j["loadrun"]["user_s"] + j["loadrun"]["sys_s"]) / clients)
print(f"| | median | min | max |")
print(f"|---|---:|---:|---:|")
print(f"| wall under loadrun (s) | {statistics.median(under):.2f} | {min(under):.2f} | {max(under):.2f} |")
print(f"| wall by hand (s) | {statistics.median(hand):.2f} | {min(hand):.2f} | {max(hand):.2f} |")
print(f"| ratio, round by round | {statistics.median(ratios):.3f} | {min(ratios):.3f} | {max(ratios):.3f} |")
print(f"| loadrun's CPU / the clients' CPU | {statistics.median(shares):.4f} | {min(shares):.4f} | {max(shares):.4f} |")
samples = [len(json.load(open(f"{work}/loadrun-{i}.json"))["server"]["resources"]["samples"]) for i in range(1, runs + 1)]
print(f"| samples of the server per run | {statistics.median(samples):.0f} | {min(samples)} | {max(samples)} |")
activity = [json.load(open(f"{work}/loadrun-{i}.json"))["server"]["activity"] or {} for i in range(1, runs + 1)]
waiting = [a.get("waiting_samples", 0) for a in activity]
threads = [a.get("thread_samples", 0) for a in activity]
print(f"| of those, with a client waiting (threads read) | {statistics.median(waiting):.0f} | {min(waiting)} | {max(waiting)} |")
print(f"| thread-samples classified per run | {statistics.median(threads):.0f} | {min(threads)} | {max(threads)} |")
PY
