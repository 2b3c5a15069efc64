#!/usr/bin/env bash
# What the page of a class costs: one saved report copied N times (one per student, each its own
# label), made into one page by loadrun --from ... --html, then loaded by headless Chromium R times
# in a window 1400 px wide. Prints the page's size and the median time from the start of the
# page's load until its own script has laid out the grading table and every server's folded
# report (the browser's performance.now() in a script after the page's), for the class of N and,
# side by side in the same loop, a class of 4 from the same report. The tests hold the page to
# what it shows; this is where its cost is measured.
#
#   bench/class-page.sh [-n SERVERS] [-r REPORT.json] [-t TIMES] [-b BUILD_DIR]    (40 servers, 5 times)
#
# Without -r it first runs loadrun once against table_server with the real clients (about a
# minute) for the report. Needs Chromium (Debian's chromium; LOADGEN_CHROMIUM names another).
set -euo pipefail
cd "$(dirname "$0")/.."
count=40
times=5
report=
build=build
while getopts "n:r:t:b:" opt; do
  case $opt in
    n) count=$OPTARG ;;
    r) report=$OPTARG ;;
    t) times=$OPTARG ;;
    b) build=$OPTARG ;;
    *) sed -n '2,13p' "$0" >&2; exit 2 ;;
  esac
done
bin=$(cd "$build/bin" && pwd)
chromium=${LOADGEN_CHROMIUM:-$(command -v chromium || true)}
[[ -n $chromium ]] || { echo "class-page: no chromium (scripts/bootstrap.sh installs it)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/class-page.XXXXXX")
trap 'rm -rf "$work"' EXIT

if [ -z "$report" ]; then
  report=$work/one.json
  status=0
  "$bin/loadrun" --server "$bin/table_server" --bin "$bin" --json "$report" >/dev/null 2>"$work/one.err" || status=$?
  if ((status != 0)); then
    echo "class-page: the run against table_server exited $status: $(tail -1 "$work/one.err")" >&2
    exit "$status"
  fi
fi

# The page of a class of $1 servers, with a script after the page's that notes the time.
page_of() {
  local n=$1 args=()
  for i in $(seq "$n"); do args+=(--from "student-$i=$report"); done
  "$bin/loadrun" "${args[@]}" --check 'lookup.waited_s < 5' --check 'store.waited_s < 5' \
    --check 'server.max_rss_mib < 1024' --html "$work/class-$n.html" >/dev/null 2>&1 || true
  sed 's|</body>|<script>document.documentElement.setAttribute("data-ms", String(performance.now()));</script></body>|' \
    "$work/class-$n.html" >"$work/timed-$n.html"
}
load_ms() {
  # shellcheck disable=SC2054 # the window size is one word, its comma the browser's
  local args=(--headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update
    --disable-sync "--user-data-dir=$work/profile" --window-size=1400,900 --dump-dom)
  (($(id -u) == 0)) && args+=(--no-sandbox)
  "$chromium" "${args[@]}" "file://$work/timed-$1.html" 2>/dev/null | grep -o 'data-ms="[0-9.]*"' | grep -o '[0-9.]*'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

page_of 4
page_of "$count"
: >"$work/ms-4"
: >"$work/ms-$count"
for _ in $(seq "$times"); do
  load_ms 4 >>"$work/ms-4"
  load_ms "$count" >>"$work/ms-$count"
done
echo "report: $(stat -c %s "$report") bytes; cpu: $(grep -o -w 'sha_ni\|avx2\|avx512f' /proc/cpuinfo | sort -u | tr '\n' ' ')cores: $(nproc); $(date -u '+%Y-%m-%d')"
for n in 4 "$count"; do
  printf '%4d servers: page %9d bytes, scripts done after %7.0f ms (median of %d)\n' "$n" \
    "$(stat -c %s "$work/class-$n.html")" "$(median <"$work/ms-$n")" "$times"
done
