#!/usr/bin/env bash
# What loadcheck ingests of the real clients' streams fed from memory at full speed, beside the
# read-only loadsink ("sink" in the table) fed the same way: each stream alone (one connection),
# then both at once with N connections per socket (N feeders of each), rounds interleaved (the order of the servers turns
# from round to round). Prints medians of GB/s, the ratio loadcheck / sink (median of the ratios
# of the rounds, pair by pair) and the servers' peak RSS.
#
#   bench/ingest.sh [-n RUNS] [-b BUILD_DIR] [-c "1 4 16"] [-w WRITE] [-d STREAMS_DIR] [-x LOADCHECK] [-s]
#
#   -n RUNS         rounds per server and case (3)
#   -b BUILD_DIR    where bin/ holds loadcheck, loadsink, feed and the clients (build)
#   -c LIST         the numbers of connections per socket for "both at once" (1 4 16)
#   -w WRITE        bytes per write of each feeder (65536)
#   -d STREAMS_DIR  the captured streams, store.bin and lookup.bin (/dev/shm/loadgen-streams);
#                   captured there first with the real clients if missing (about 50 s)
#   -x [NAME=]COMMAND  another loadcheck, measured in the same rounds under NAME ("other" by
#                   default): a build from before a change, for a before/after table from one
#                   run, or one with options or an environment, split at blanks (say
#                   'sha256=build/bin/loadcheck --sha256', or 'env OPENSSL_ia32cap=... PATH').
#                   May be given more than once.
#   -s              also time one core's SHA-256 (`openssl speed -evp sha256`, 1 MiB blocks, 1 s)
#                   in every round, as "openssl", and give each loadcheck whose NAME holds
#                   "sha256" against it, round by round
#
# Rates are bytes over the span from the first byte any feeder got accepted to the last
# connection closed by the server. Needs GNU time (/usr/bin/time) and python3.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=3
build=build
counts="1 4 16"
write=65536
streams=/dev/shm/loadgen-streams
others=()
sha_speed=0
while getopts "n:b:c:w:d:x:s" opt; do
  case $opt in
    n) runs=$OPTARG ;;
    b) build=$OPTARG ;;
    c) counts=$OPTARG ;;
    w) write=$OPTARG ;;
    d) streams=$OPTARG ;;
    x) others+=("$OPTARG") ;;
    s) sha_speed=1 ;;
    *) sed -n '2,26p' "$0" >&2; exit 2 ;;
  esac
done
bin=$build/bin

if [ ! -s "$streams/store.bin" ] || [ ! -s "$streams/lookup.bin" ]; then
  echo "ingest: capturing the clients' streams in $streams" >&2
  mkdir -p "$streams"
  python3 bench/capture-streams.py "$streams" >&2 &
  capture=$!
  for _ in $(seq 400); do
    [ -S "$streams/server_put_socket" ] && [ -S "$streams/server_get_socket" ] && break
    sleep 0.01
  done
  (cd "$streams" && "$OLDPWD/$bin/storeload" >/dev/null) &
  (cd "$streams" && "$OLDPWD/$bin/fetchload" >/dev/null)
  wait
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ingest.XXXXXX")
trap 'rm -rf "$work"' EXIT
results=$work/results.txt
echo "# case server run gbps maxrss_kb" >"$results"

# One round: SERVER for CASE (store, lookup, or both:N). Appends a line to the results.
one_round() {
  local case=$1 server=$2 run=$3
  if [ "$server" = openssl ]; then
    # Bytes per second for 1 MiB blocks, the last field of the result line ("...k" is 1000 bytes).
    openssl speed -evp sha256 -bytes 1048576 -seconds 1 2>/dev/null | awk -v c="$case" -v r="$run" '
      $1 == "sha256" { v = $NF; sub(/k$/, "", v); printf "%s openssl %d %.4f 0\n", c, r, v * 1000 / 1e9 }' >>"$results"
    return
  fi
  local dir=$work/run n=1 expect=()
  rm -rf "$dir"
  mkdir -p "$dir"
  case $case in
    store | lookup) expect=(--expect "$case") ;;
    both:*) n=${case#both:} ;;
  esac
  local cmd
  read -ra cmd <<<"${paths[$server]}"
  /usr/bin/time -f '%M' -o "$dir/rss" "${cmd[@]}" --dir "$dir" --connections "$n" "${expect[@]}" \
    >"$dir/server.out" 2>"$dir/server.err" &
  local pid=$!
  local feeders=()
  if [ "$case" != lookup ]; then
    "$bin/feed" -c "$n" -w "$write" "$streams/store.bin" "$dir/server_put_socket" >"$dir/store.feed" &
    feeders+=($!)
  fi
  if [ "$case" != store ]; then
    "$bin/feed" -c "$n" -w "$write" "$streams/lookup.bin" "$dir/server_get_socket" >"$dir/lookup.feed" &
    feeders+=($!)
  fi
  wait "${feeders[@]}"
  wait "$pid" || { echo "ingest: $server failed in $case:" >&2; cat "$dir/server.err" "$dir/server.out" >&2; exit 1; }
  # The span of all feeders together, from their totals.
  cat "$dir"/*.feed | awk -v c="$case" -v s="$server" -v r="$run" -v rss="$(tail -1 "$dir/rss")" '
    $2 == "total" { b += $3; if (from == "" || $5 < from) from = $5; if ($6 > to) to = $6 }
    END { printf "%s %s %d %.4f %s\n", c, s, r, b / (to - from) / 1e9, rss }' >>"$results"
}

declare -A paths=([loadcheck]=$bin/loadcheck [sink]=$bin/loadsink)
servers=(loadcheck)
for o in "${others[@]}"; do
  name=other
  [[ $o == *=* ]] && name=${o%%=*} && o=${o#*=}
  paths[$name]=$o
  servers+=("$name")
done
((sha_speed)) && servers+=(openssl)
servers+=(sink)
cases=(store lookup)
for n in $counts; do cases+=("both:$n"); done
for case in "${cases[@]}"; do
  # A warm-up round of each, not counted.
  for server in "${servers[@]}"; do one_round "$case" "$server" 0; done
  for r in $(seq "$runs"); do
    order=("${servers[@]}")
    ((r % 2)) || order=($(printf '%s\n' "${servers[@]}" | tac))
    for server in "${order[@]}"; do one_round "$case" "$server" "$r"; done
  done
done

python3 - "$results" "${servers[@]}" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if not l.startswith("#")]
servers = sys.argv[2:]
cases = list(dict.fromkeys(r[0] for r in rows))
def label(c):
    return f"both at once, N = {c.split(':')[1]}" if c.startswith("both:") else f"{c} alone"
head = "| case | " + " | ".join(f"{s} GB/s" for s in servers)
checkers = [s for s in servers if s not in ("sink", "openssl")]
head += " | " + " | ".join(f"{s} / sink" for s in checkers)
head += " | " + " | ".join(f"{s} peak RSS (MiB)" for s in checkers) + " |"
print(head)
print("|" + "---|" * (head.count("|") - 1))
sha = {}
for c in cases:
    counted = [r for r in rows if r[0] == c and r[2] != "0"]
    rate = {s: [float(r[3]) for r in counted if r[1] == s] for s in servers}
    rss = {s: [float(r[4]) for r in counted if r[1] == s] for s in servers}
    cells = [f"{statistics.median(rate[s]):.2f}" for s in servers]
    # Pair the rounds as they ran, so that a drift of the machine cancels out.
    def paired(s, base):
        ratios = [a / b for a, b in zip(rate[s], rate[base])]
        return f"{statistics.median(ratios):.2f} [{min(ratios):.2f}, {max(ratios):.2f}]"
    cells += [paired(s, "sink") for s in checkers]
    cells += [f"{statistics.median(rss[s]) / 1024:.0f}" for s in checkers]
    print(f"| {label(c)} | " + " | ".join(cells) + " |")
    if "openssl" in servers:
        sha[c] = {s: paired(s, "openssl") for s in checkers if "sha256" in s}
if sha:
    print("\nagainst one core's SHA-256 (openssl speed -evp sha256, 1 MiB blocks), round by round:\n")
    names = list(next(iter(sha.values())))
    print("| case | " + " | ".join(f"{s} / openssl" for s in names) + " |")
    print("|" + "---|" * (len(names) + 1))
    for c, cells in sha.items():
        print(f"| {label(c)} | " + " | ".join(cells[s] for s in names) + " |")
PY
