#!/usr/bin/env bash
# The leading hint of four servers of the tests, each slow in one way, run N times one after
# another (interleaved: every server once a round): whether the same binary gets the same answer.
#   go      go_server -how checksum -every 1000: the store goroutine sums each batch under the lock
#   c       log_server: one C thread that writes a log line per record
#   node    node_server.js --pause-ms 5: the event loop stops reading for a timer after every chunk
#   python  python_server.py sleep 1: the lookup thread naps 1 ms after every chunk
# With the stand-in clients (build/standin) sending without pauses, so that each run takes seconds.
# Prints a Markdown table (a row per server, the leading hint of each run, and whether the machine
# was busy in it), then the hints of every run. A server whose runtime is not installed is left out.
#
#   bench/hint-repeat.sh [-b BUILD_DIR] [-n RUNS] [-o DIR] [-l LOADRUN]
#
# (build/, 5 runs; -o keeps the reports in DIR; -l runs another loadrun build against the same
# servers and stand-ins of BUILD_DIR, say one from before a change.)
# Needs python3. Takes about three minutes with 5 runs.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=build
runs=5
out=
loadrun=
while getopts "b:n:o:l:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    n) runs=$OPTARG ;;
    o) out=$OPTARG ;;
    l) loadrun=$OPTARG ;;
    *) sed -n '2,17p' "$0" >&2; exit 2 ;;
  esac
done
bin=$(cd "$build/bin" && pwd)
standin=$(cd "$build/standin" && pwd)
[[ -n $loadrun ]] || loadrun=$bin/loadrun
if [[ -n $out ]]; then mkdir -p "$out"; work=$(cd "$out" && pwd); else
  work=$(mktemp -d "${TMPDIR:-/tmp}/hint-repeat.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

# name, cycles a percent, command
servers=()
[[ -x $bin/go_server ]] && servers+=("go|50|$bin/go_server -how checksum -every 1000")
servers+=("c|10|$bin/log_server")
command -v node >/dev/null && servers+=("node|100|node $src/tests/fakes/node_server.js --pause-ms 5")
command -v python3 >/dev/null && servers+=("python|400|python3 $src/tests/fakes/python_server.py sleep 1")

for ((run = 1; run <= runs; ++run)); do
  for entry in "${servers[@]}"; do
    IFS='|' read -r name cycles command <<<"$entry"
    dir="$work/$name-$run"
    mkdir -p "$dir"
    (cd "$dir" && TMPDIR="$dir" LOADGEN_STANDIN_CYCLES_PER_PERCENT=$cycles LOADGEN_STANDIN_PAUSE_US=0 \
      "$loadrun" --bin "$standin" --server "$command" --json "$dir/report.json" >"$dir/report.txt" 2>&1) || true
  done
done

echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors online, CPU flags: $(grep -o -w 'sha_ni\|avx2\|avx512f' /proc/cpuinfo | sort -u | tr '\n' ' ')"
echo "loadrun: $loadrun"
echo
python3 - "$work" "$runs" "${servers[@]}" <<'PY'
import json, sys
work, runs, entries = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
def report(name, run):
    try:
        return json.load(open(f"{work}/{name}-{run}/report.json"))
    except (OSError, ValueError):
        return None
print("| server | " + " | ".join(f"run {r}" for r in range(1, runs + 1)) + " | the same every run |")
print("|---|" + "---|" * runs + "---|")
details = []
for entry in entries:
    name, _, command = entry.split("|", 2)
    leads = []
    for run in range(1, runs + 1):
        j = report(name, run)
        if j is None:
            leads.append("(no report)")
            continue
        hints = [h["id"] for h in j.get("hints", [])]
        load = (j.get("machine") or {}).get("load") or {}
        lead = hints[0] if hints else "none"
        leads.append(lead + (" (busy machine)" if load.get("busy") else ""))
        waited = max((c.get("waited_s") or 0) / c["wall_s"] for c in j["clients"] if c.get("wall_s"))
        details.append(f"- {name} run {run}: {', '.join(hints) or 'no hint'}; clients waited up to "
                       f"{100 * waited:.0f} % of their run")
    same = len({l.split(" (")[0] for l in leads}) == 1
    print(f"| {name}: `{command.split('/')[-1]}` | " + " | ".join(leads) + f" | {'yes' if same else 'no'} |")
print()
print("\n".join(details))
PY
