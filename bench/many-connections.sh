#!/usr/bin/env bash
# Ingest of N clients at once: N store and N lookup senders (loadblast -c N, valid batches as
# fast as the socket takes them) against loadcheck --connections N and against the read-only
# loadsink --connections N, interleaved (the order alternates from round to round), for several N.
# Prints a table of medians: GB/s of both streams together, the ratio loadcheck / loadsink, and the
# peak RSS of loadcheck.
#
#   bench/many-connections.sh [-n RUNS] [-b BUILD_DIR] [-c "1 2 4 8 16"] [-k BATCHES]
#   bench/many-connections.sh -r SERVER N BATCHES DIR    one round only (what the table times)
#
#   -n RUNS       rounds per server and N (5)
#   -b BUILD_DIR  where bin/ holds the programs (build)
#   -c LIST       the numbers of connections per socket (1 2 4 8 16)
#   -k BATCHES    batches per connection and stream; 0 picks 2,000,000 / N, at most 200,000 (0)
#
# A round sends N x BATCHES x (3300 + 2400) bytes. Needs GNU time (/usr/bin/time) and python3.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=5
build=build
counts="1 2 4 8 16"
batches=0
round=

# One round: the server in DIR, both senders at once, until the server has ended.
one_round() {
  local server=$1 n=$2 k=$3 dir=$4
  local bin=$build/bin
  mkdir -p "$dir"
  local cmd=("$bin/loadsink" --dir "$dir" --connections "$n")
  [ "$server" = loadcheck ] && cmd=("$bin/loadcheck" --dir "$dir" --connections "$n")
  "${cmd[@]}" >"$dir/server.out" 2>"$dir/server.err" &
  local pid=$!
  for _ in $(seq 400); do
    [ -S "$dir/server_put_socket" ] && [ -S "$dir/server_get_socket" ] && break
    sleep 0.005
  done
  "$bin/loadblast" -c "$n" store "$dir" "$k" >/dev/null &
  local store=$!
  "$bin/loadblast" -c "$n" lookup "$dir" "$k" >/dev/null
  wait "$store"
  wait "$pid"
}

while getopts "n:b:c:k:r" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    b) build=$OPTARG ;;
    c) counts=$OPTARG ;;
    k) batches=$OPTARG ;;
    r) round=1 ;;
    *) sed -n '2,16p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ -n "$round" ]; then
  (($# == 4)) || { echo "many-connections: -r SERVER N BATCHES DIR" >&2; exit 2; }
  one_round "$@"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/manyconn.XXXXXX")
trap 'rm -rf "$work"' EXIT
results=$work/results.txt
echo "# server n batches wall_s maxrss_kb" >"$results"
for n in $counts; do
  k=$batches
  ((k > 0)) || k=$((2000000 / n > 200000 ? 200000 : 2000000 / n))
  for r in $(seq "$runs"); do
    order=(loadcheck loadsink)
    ((r % 2)) || order=(loadsink loadcheck)
    for server in "${order[@]}"; do
      dir=$work/run
      rm -rf "$dir"
      # The time of the whole round; the peak RSS of its largest process, the server.
      /usr/bin/time -f '%e %M' -o "$work/time" "$0" -b "$build" -r "$server" "$n" "$k" "$dir"
      echo "$server $n $k $(cat "$work/time")" >>"$results"
    done
  done
done

python3 - "$results" <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if not l.startswith("#")]
ns = sorted({int(r[1]) for r in rows})
print("| N | bytes per round | loadcheck GB/s | loadsink GB/s | loadcheck / loadsink | loadcheck peak RSS (MB) |")
print("|---|---|---|---|---|---|")
for n in ns:
    mine = [r for r in rows if int(r[1]) == n]
    k = int(mine[0][2])
    total = n * k * (3300 + 2400)
    lc = [float(r[3]) for r in mine if r[0] == "loadcheck"]
    sk = [float(r[3]) for r in mine if r[0] == "loadsink"]
    # Pair the rounds in the order they ran, so a drift of the machine cancels out.
    ratios = [b / a for a, b in zip(lc, sk)]
    rss = statistics.median(float(r[4]) for r in mine if r[0] == "loadcheck") / 1024
    print(f"| {n} | {total / 1e9:.2f} GB | {total / statistics.median(lc) / 1e9:.2f} | "
          f"{total / statistics.median(sk) / 1e9:.2f} | {statistics.median(ratios):.2f} | {rss:.0f} |")
EOF
