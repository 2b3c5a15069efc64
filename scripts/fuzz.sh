#!/usr/bin/env bash
# Fuzzes loadcheck's stream checker under ASan and UBSan for a bounded time (seconds, default 60).
# Inputs that crash it are left in build-fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

scripts/bootstrap.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p build-fuzz/corpus build-fuzz/crashes
build-fuzz/bin/loadcheck_fuzz -max_total_time="$seconds" -max_len=20000 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix=build-fuzz/crashes/ build-fuzz/corpus 2>&1 | tail -n 12
