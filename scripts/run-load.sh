#!/usr/bin/env bash
# The whole load in one command: builds the programs, starts loadcheck in a fresh temporary
# directory, runs storeload and fetchload side by side in it, shows their status lines as they
# come, then loadcheck's report. Exits 0 only when both clients and every check succeeded.
#
#   scripts/run-load.sh            build with the default preset and run
#   KEEP=1 scripts/run-load.sh     keep the run directory (report.json, timeline.csv)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

scripts/bootstrap.sh
build_log=$(mktemp)
if ! { cmake --preset default && cmake --build --preset default; } >"$build_log" 2>&1; then
  cat "$build_log" >&2
  exit 1
fi
rm -f "$build_log"
bin=$top/build/bin

run=$(mktemp -d "${TMPDIR:-/tmp}/loadrun.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "${KEEP:-}" ]; then echo "run directory kept: $run"; else rm -rf "$run"; fi
}
trap cleanup EXIT

"$bin/loadcheck" --dir "$run" --json "$run/report.json" --timeline "$run/timeline.csv" \
  >"$run/report.txt" 2>"$run/loadcheck.err" &
checker=$!
pids+=("$checker")

# The clients would retry until the sockets exist, but each retry prints a line; wait instead.
for _ in $(seq 200); do
  [ -S "$run/server_put_socket" ] && [ -S "$run/server_get_socket" ] && break
  kill -0 "$checker" 2>/dev/null || break
  sleep 0.05
done
if ! [ -S "$run/server_put_socket" ] || ! [ -S "$run/server_get_socket" ]; then
  echo "run-load: loadcheck did not create its sockets in $run" >&2
  cat "$run/loadcheck.err" >&2
  exit 2
fi

echo "== running storeload and fetchload in $run"
start=$SECONDS
# Line-buffered so the progress lines show up live rather than in blocks at the end.
(cd "$run" && exec stdbuf -oL "$bin/storeload") | sed -u 's/^/storeload | /' &
store=$!
(cd "$run" && exec stdbuf -oL "$bin/fetchload") | sed -u 's/^/fetchload | /' &
lookup=$!
pids+=("$store" "$lookup")

status=0
wait "$store" || status=1
wait "$lookup" || status=1
check=0
wait "$checker" || check=$?
pids=()
echo "== clients done after $((SECONDS - start)) s"
echo
cat "$run/report.txt"
[ -s "$run/loadcheck.err" ] && cat "$run/loadcheck.err" >&2
((check == 0)) || status=1
exit "$status"
