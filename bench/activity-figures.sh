#!/usr/bin/env bash
# What loadrun tells of three servers' threads while the real clients waited, and the hints it
# gives: slow_server sleeping 2 ms after every 64 KiB read, slow_server burning 2 ms of CPU on
# every 64 KiB read (both against the baseline), and loadcheck, which keeps up. Prints a Markdown
# table, then the text report of each run.
#
#   bench/activity-figures.sh [-b BUILD_DIR] [-o DIR]      (build/; -o keeps the reports in DIR)
#
# Needs python3. Takes about five minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
out=
while getopts "b:o:" opt; do
  case $opt in
    b) build=$OPTARG ;;
    o) out=$OPTARG ;;
    *) sed -n '2,8p' "$0" >&2; exit 2 ;;
  esac
done
bin=$(cd "$build/bin" && pwd)
if [[ -n $out ]]; then mkdir -p "$out"; work=$(cd "$out" && pwd); else
  work=$(mktemp -d "${TMPDIR:-/tmp}/activity-figures.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

"$bin/loadrun" --server "$bin/slow_server --how sleep --chunk 65536 --ms 2" --baseline \
  --json "$work/sleeps.json" >"$work/sleeps.txt" 2>/dev/null || true
"$bin/loadrun" --server "$bin/slow_server --how burn --chunk 65536 --ms 2" --baseline \
  --json "$work/burns.json" >"$work/burns.txt" 2>/dev/null || true
"$bin/loadrun" --json "$work/keeps-up.json" >"$work/keeps-up.txt" 2>/dev/null || true

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
print("| server | fetchload waited (s) | fetchload wall (s) | samples while waiting | activity while waiting | voluntary switches per MB | CPU s per GB | hints |")
print("|---|---:|---:|---:|---|---:|---:|---|")
for name, label in (("sleeps", "sleeps 2 ms a read"), ("burns", "burns 2 ms a read"), ("keeps-up", "loadcheck")):
    j = json.load(open(f"{work}/{name}.json"))
    fetch = next(c for c in j["clients"] if c["program"] == "fetchload")
    server = j["server"]
    shares = ", ".join(f'{a["what"]}{" on the " + a["on"] if a.get("on") else ""} {100 * a["share"]:.0f} %'
                       for a in server["activity_while_waiting"][:4]) or "-"
    activity = server["activity"] or {}
    per_mb = activity.get("voluntary_switches_per_mb")
    cpu = server["resources"]["cpu_s_per_gb"]
    hints = ", ".join(h["id"] for h in j["hints"]) or "none"
    print(f'| {label} | {fetch["waited_s"]:.1f} | {fetch["wall_s"]:.1f} | {activity.get("waiting_samples", 0)} | {shares} | '
          f'{per_mb:.1f} | {cpu:.2f} | {hints} |')
PY
for name in sleeps burns keeps-up; do
  echo
  echo "== $name"
  cat "$work/$name.txt"
done
