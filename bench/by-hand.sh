#!/usr/bin/env bash
# The full run as a user would start it by hand, for comparison with the same run under loadrun:
# loadcheck in a fresh directory, then both clients started side by side there, their status
# lines going to files. Exits 0 when both clients and loadcheck did.
#
#   bench/by-hand.sh [BIN_DIR]      (default build/bin)
set -euo pipefail
bin=$(cd "${1:-$(dirname "$0")/../build/bin}" && pwd)
run=$(mktemp -d "${TMPDIR:-/tmp}/by-hand.XXXXXX")
trap 'rm -rf "$run"' EXIT
cd "$run"
"$bin/loadcheck" >loadcheck.out 2>loadcheck.err &
checker=$!
# Wait for the socket files rather than let the clients print a line per failed attempt.
for _ in $(seq 400); do
  [ -S server_put_socket ] && [ -S server_get_socket ] && break
  sleep 0.01
done
"$bin/storeload" >storeload.out 2>storeload.err &
store=$!
"$bin/fetchload" >fetchload.out 2>fetchload.err &
lookup=$!
status=0
wait "$store" || status=1
wait "$lookup" || status=1
wait "$checker" || status=1
exit "$status"
