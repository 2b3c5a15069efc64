#!/usr/bin/env bash
# Fuzzes loadcheck's stream checker, then loadrun's reader of saved reports (--from) with every
# renderer behind it, under ASan and UBSan for a bounded time each (seconds: the checker's,
# default 60, and the reader's, default half of that). Inputs that crash either are left in
# build-fuzz/crashes/. The reader starts from the hostile reports in loadrun/fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
report_seconds=${2:-$((seconds / 2))}

scripts/bootstrap.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
mkdir -p build-fuzz/corpus build-fuzz/report-corpus build-fuzz/crashes
build-fuzz/bin/loadcheck_fuzz -max_total_time="$seconds" -max_len=20000 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix=build-fuzz/crashes/ build-fuzz/corpus 2>&1 | tail -n 12
# New inputs go into the first folder; the seeds are read from the second, never written.
build-fuzz/bin/loadrun_report_fuzz -max_total_time="$report_seconds" -max_len=65536 -rss_limit_mb=2048 \
  -timeout=20 -print_final_stats=1 -artifact_prefix=build-fuzz/crashes/report- \
  build-fuzz/report-corpus loadrun/fuzz/corpus 2>&1 | tail -n 12
