#!/usr/bin/env bash
# What three servers cost under the exact load, measured with loadrun itself: loadcheck (the
# checking server), loadsink (reads and discards) and table_server (keeps every record in a hash
# table, a first attempt at a record server). First the real, paced clients (the server's CPU, CPU
# per GB, peak memory, and how long it kept the clients waiting), then the same streams flooded
# (the rate each server takes them at). Prints two Markdown tables of medians over the rounds.
#
#   bench/server-figures.sh [-n ROUNDS] [-b BUILD_DIR] [-p]      (3 rounds of the flood, build/)
#
#   -n ROUNDS  rounds of the flood comparison; the paced comparison runs one round (it takes
#              about 50 s a server)
#   -p         also three rounds of the paced comparison (about 8 minutes)
#
# Needs python3.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=3
paced_rounds=1
build=build
while getopts "n:b:p" opt; do
  case $opt in
    n) rounds=$OPTARG ;;
    b) build=$OPTARG ;;
    p) paced_rounds=3 ;;
    *) sed -n '2,13p' "$0" >&2; exit 2 ;;
  esac
done
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/server-figures.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$bin/loadrun" --server "$bin/table_server" --baseline --vs "$bin/loadsink" --runs "$paced_rounds" \
  --json "$work/paced.json" >"$work/paced.txt" 2>/dev/null || true
# A flood with --baseline also runs loadsink, as the read-only ceiling.
"$bin/loadrun" --flood --server "$bin/table_server" --baseline --runs "$rounds" \
  --json "$work/flood.json" >"$work/flood.txt" 2>/dev/null || true

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
names = {"server": "table_server", "baseline": "loadcheck", "vs": "loadsink", "readonly": "loadsink"}

def med(r, scale=1.0, fmt="{:.2f}"):
    return "-" if not r else fmt.format(r["median"] * scale)

paced = json.load(open(f"{work}/paced.json"))
print(f"Real clients, paced ({len(paced['rounds'])} round(s); medians):\n")
print("| server | CPU (s) | CPU s per GB | peak resident (MiB) | cores busy | storeload waited (s) | fetchload waited (s) | storeload wall (s) | fetchload wall (s) |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for s in paced["summary"]:
    sv = s["server"]
    print(f"| {names.get(s['name'], s['name'])} | {med(sv['cpu_s'])} | {med(sv['cpu_s_per_gb'])} | "
          f"{med(sv['max_rss_mib'], fmt='{:.0f}')} | {med(sv['cores'])} | {med(s['store']['waited_s'])} | "
          f"{med(s['lookup']['waited_s'])} | {med(s['store']['wall_s'])} | {med(s['lookup']['wall_s'])} |")

flood = json.load(open(f"{work}/flood.json"))
print(f"\nFlood, both streams at once, one sender each ({len(flood['rounds'])} rounds; medians):\n")
print("| server | store MB/s | lookup MB/s | CPU s per GB | peak resident (MiB) | store vs loadsink | lookup vs loadsink |")
print("|---|---:|---:|---:|---:|---:|---:|")
sink = next(s for s in flood["summary"] if s["name"] == "readonly")
for s in flood["summary"]:
    ratio = lambda k: "-" if not s[k]["mb_per_s"] or not sink[k]["mb_per_s"] else \
        f"{s[k]['mb_per_s']['median'] / sink[k]['mb_per_s']['median']:.2f}"
    print(f"| {names.get(s['name'], s['name'])} | {med(s['store']['mb_per_s'], fmt='{:.0f}')} | "
          f"{med(s['lookup']['mb_per_s'], fmt='{:.0f}')} | {med(s['server']['cpu_s_per_gb'])} | "
          f"{med(s['server']['max_rss_mib'], fmt='{:.0f}')} | {ratio('store')} | {ratio('lookup')} |")
status = [paced.get("status"), flood.get("status")]
if any(x != 0 for x in status):
    print(f"\n(status of the invocations: paced {status[0]}, flood {status[1]})")
PY
