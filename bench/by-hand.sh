#!/usr/bin/env bash
# The full run as a user would start it by hand, for comparison with the same run under loadrun:
# loadcheck in a fresh directory, then both clients started side by side there, their status
# lines going to files; with PAIRS, that many of each client and loadcheck --connections PAIRS.
# Exits 0 when every client and loadcheck did.
#
#   bench/by-hand.sh [BIN_DIR [PAIRS]]      (default build/bin, 1 pair)
set -euo pipefail
bin=$(cd "${1:-$(dirname "$0")/../build/bin}" && pwd)
pairs=${2:-1}
run=$(mktemp -d "${TMPDIR:-/tmp}/by-hand.XXXXXX")
trap 'rm -rf "$run"' EXIT
cd "$run"
"$bin/loadcheck" --connections "$pairs" >loadcheck.out 2>loadcheck.err &
checker=$!
# Wait for the socket files rather than let the clients print a line per failed attempt.
for _ in $(seq 400); do
  [ -S server_put_socket ] && [ -S server_get_socket ] && break
  sleep 0.01
done
clients=()
for ((p = 1; p <= pairs; p++)); do
  "$bin/storeload" >"storeload-$p.out" 2>"storeload-$p.err" &
  clients+=($!)
  "$bin/fetchload" >"fetchload-$p.out" 2>"fetchload-$p.err" &
  clients+=($!)
done
status=0
for pid in "${clients[@]}"; do wait "$pid" || status=1; done
wait "$checker" || status=1
exit "$status"
