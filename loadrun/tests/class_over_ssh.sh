#!/usr/bin/env bash
# A class graded over ssh as docs/grade-class.sh does it for a TA: a private sshd on 127.0.0.1
# stands in for two grading hosts, GNU parallel ships each server's folder there, runs loadrun
# on it and brings the report and its outputs back, then one loadrun --from grades them. Tiny
# servers (fake_server, table_server) and the stand-in clients keep it to seconds.
#
# sshd wants /run/sshd, which a fresh machine lacks: it runs in a mount namespace of its own with
# a tmpfs on /run, which takes root. Not root, the test skips (status 77) and says why.
#
#   class_over_ssh.sh BIN_DIR STANDIN_DIR SOURCE_DIR
set -euo pipefail
bin=$(realpath "$1")
standin=$(realpath "$2")
src=$(realpath "$3")

if (($(id -u) != 0)); then
  echo "skipped: sshd needs a mount namespace with a /run of its own, which takes root"
  exit 77
fi
for tool in /usr/sbin/sshd ssh ssh-keygen rsync parallel perl unshare timeout /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "no $tool here (scripts/bootstrap.sh installs it)"; exit 1; }
done

fail() {
  echo "class_over_ssh: $*"
  exit 1
}

# A JUnit file as CI systems read it, by Debian's junitparser: what it found, as JSON.
junit() { /usr/bin/python3 "$src/loadrun/tests/junit_read.py" "$1"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/class-ssh.XXXXXX")
sshd_pid=
stop() {
  if [[ -n $sshd_pid ]]; then
    kill "$sshd_pid" 2>/dev/null || true
    wait "$sshd_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 143' TERM INT HUP

# Throw-away keys: the host's, and the one user's the sshd lets in.
keys=$work/keys
mkdir -p "$keys"
ssh-keygen -q -t ed25519 -N '' -C class-host -f "$keys/host"
ssh-keygen -q -t ed25519 -N '' -C class-user -f "$keys/user"
cp "$keys/user.pub" "$keys/authorized_keys"

# The sshd on a free high port: another may hold the one drawn, so a few are tried.
start_sshd() {
  local port=$1
  cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
HostKey $keys/host
AuthorizedKeysFile $keys/authorized_keys
StrictModes no
PidFile none
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
EOF
  : >"$work/sshd.log"
  # Bounded too: were this script killed outright, its sshd ends by itself.
  # shellcheck disable=SC2016 # $1 is the inner shell's
  timeout 900 unshare --mount --propagation private \
    sh -c 'mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -e -f "$1"' \
    sh "$work/sshd_config" </dev/null >>"$work/sshd.log" 2>&1 &
  sshd_pid=$!
  for _ in $(seq 300); do
    grep -q 'Server listening on' "$work/sshd.log" && return 0
    kill -0 "$sshd_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$sshd_pid" 2>/dev/null || true
  wait "$sshd_pid" 2>/dev/null || true
  sshd_pid=
  return 1
}
port=
for _ in $(seq 20); do
  candidate=$((20000 + RANDOM % 40000))
  if start_sshd "$candidate"; then
    port=$candidate
    break
  fi
done
[[ -n $port ]] || fail "no sshd would listen; its last log: $(cat "$work/sshd.log")"

# Two grading hosts by name, both this sshd: each gets one job at a time.
cat >"$work/ssh_config" <<EOF
Host grader1 grader2
  HostName 127.0.0.1
  Port $port
  User root
  IdentityFile $keys/user
  IdentitiesOnly yes
  HostKeyAlias class-grader
  UserKnownHostsFile $work/known_hosts
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 30
EOF
echo "class-grader $(cut -d' ' -f1,2 "$keys/host.pub")" >"$work/known_hosts"
export PARALLEL_SSH="ssh -F $work/ssh_config"
# shellcheck disable=SC2016,SC2086 # the login's $HOME, over ssh; the ssh command is words
remote_home=$($PARALLEL_SSH grader1 'echo $HOME') || fail "ssh to the private sshd: $(cat "$work/sshd.log")"
touch "$work/started"

# The class: four servers, each a folder with its start command.
class=$work/class
for name in good heavy crash table; do mkdir -p "$class/servers/$name"; done
serve() { printf '#!/bin/sh\nexec %s\n' "$2" >"$class/servers/$1/serve" && chmod +x "$class/servers/$1/serve"; }
serve good "$bin/fake_server --mode read --exit-when-done"
serve heavy "$bin/fake_server --mode read --hold-mb 64 --exit-when-done"
serve crash "$bin/fake_server --mode crash --bytes 200000"
serve table "$bin/table_server"
echo 'a file beside the start command, shipped with it' >"$class/servers/table/NOTES"

# This machine's folders the jobs may use: the local parallel's home, and the TMPDIR of each
# remote loadrun (its run folders), which must be empty again at the end.
mkdir -p "$work/home" "$work/remote-tmp"
export HOME=$work/home
export TMPDIR_FOR_RUNS=$work/remote-tmp
export PATH=$bin:$PATH
export LOADGEN_STANDIN_CYCLES_PER_PERCENT=10 LOADGEN_STANDIN_PAUSE_US=500
# The jobs' environment: loadrun where the build put it, the stand-ins' pace. A real class
# needs none of this, loadrun being installed on every host.
export PARALLEL="--env PATH --env TMPDIR --env LOADGEN_STANDIN_CYCLES_PER_PERCENT --env LOADGEN_STANDIN_PAUSE_US"
export RUN_OPTIONS="--bin $standin"
export HOSTS=1/grader1,1/grader2
export REMOTE_DIR=$work/host

status=0
(cd "$class" && TMPDIR=$TMPDIR_FOR_RUNS "$src/docs/grade-class.sh" --check 'server.max_rss_mib < 40' \
  --json graded.json --junit graded.junit.xml >graded.txt 2>graded.err) || status=$?
cd "$class"
((status == 1)) || fail "the grading's status is $status, not 1 (a crashed run): $(cat graded.txt graded.err results/*.err)"

# Every report came back, with its outputs kept apart: standard output starts with the table,
# the progress lines went to standard error.
for name in good heavy crash table; do
  [[ -s results/$name.json ]] || fail "no results/$name.json came back: $(ls results)"
  head -1 "results/$name.txt" | grep -q '^grading:' || fail "results/$name.txt starts: $(head -2 "results/$name.txt")"
  grep -q '^loadrun: running storeload and fetchload against servers/'"$name"'/serve$' "results/$name.err" || fail "results/$name.err: $(cat "results/$name.err")"
  grep -q 'loadrun: ' "results/$name.txt" && fail "progress lines in results/$name.txt"
  # Its JUnit came back too and parses: the server's run by its folder's name, an error where
  # the run failed.
  [[ -s results/$name.junit.xml ]] || fail "no results/$name.junit.xml came back: $(ls results)"
  junit "results/$name.junit.xml" >"$work/$name.junit.json" || fail "results/$name.junit.xml does not parse"
  python3 - "$work/$name.junit.json" "$name" <<'EOF' || fail "results/$name.junit.xml: $(cat "results/$name.junit.xml")"
import json, sys
read, name = json.load(open(sys.argv[1])), sys.argv[2]
assert len(read["suites"]) == 1, read
runs = [c for c in read["suites"][0]["cases"] if c["name"] == "run"]
assert [c["classname"] for c in runs] == [name], runs
kinds = [r["kind"] for r in runs[0]["results"]]
assert kinds == (["error"] if name == "crash" else []), kinds
EOF
done
# Every job ran on one of the two hosts, over ssh.
jobs=$(tail -n +2 results/jobs.log)
[[ $(wc -l <<<"$jobs") -eq 4 ]] || fail "parallel's job log: $(cat results/jobs.log)"
awk '$2 != "grader1" && $2 != "grader2" { bad = 1 } END { exit bad }' <<<"$jobs" ||
  fail "a job ran elsewhere: $(cat results/jobs.log)"
# The server ran from its shipped folder on the host, not from the class's own.
grep -q "servers/table/serve" results/table.txt || fail "results/table.txt names no command: $(cat results/table.txt)"
grep -q "$class/servers" results/*.json && fail "a run used the class's own folder, not the shipped one"

# The grading: each server by its folder's name, its own status under the rubric.
python3 - graded.json <<'EOF' || fail "the graded JSON: $(cat graded.txt)"
import json, sys
report = json.load(open(sys.argv[1]))
status = {s["label"]: s["status"] for s in report["summary"]}
want = {"good": 0, "heavy": 3, "crash": 1, "table": 0}
assert status == want, status
EOF
grep -q '^  crash: crashed by SIGABRT' graded.txt || fail "the table: $(cat graded.txt)"
# The grading's own JUnit: exactly the servers that did not pass fail, each as it did.
junit graded.junit.xml >"$work/graded.junit.json" || fail "graded.junit.xml does not parse"
python3 - "$work/graded.junit.json" <<'EOF' || fail "graded.junit.xml: $(cat graded.junit.xml)"
import json, sys
cases = json.load(open(sys.argv[1]))["suites"][0]["cases"]
failing = {}
for c in cases:
    for r in c["results"]:
        failing.setdefault(c["classname"], set()).add(r["kind"])
assert {c["classname"] for c in cases} == {"good", "heavy", "crash", "table"}, cases
assert failing == {"heavy": {"failure"}, "crash": {"error", "skipped"}}, failing
EOF

# Nothing is left behind on the host: its working folders are gone, no run's folder stayed, and
# the login's home holds no copy of the class.
[[ ! -e $REMOTE_DIR ]] || fail "left on the host: $(find "$REMOTE_DIR")"
[[ -z $(ls -A "$TMPDIR_FOR_RUNS") ]] || fail "left in the runs' TMPDIR: $(ls -A "$TMPDIR_FOR_RUNS")"
for left in servers results; do [[ ! -e $remote_home/$left ]] || fail "left in the login's home: $left"; done
if [[ -d $remote_home/.parallel ]]; then
  new=$(find "$remote_home/.parallel" -newer "$work/started" -not -type d)
  [[ -z $new ]] || fail "left in the login's home: $new"
fi

# On this machine alone the jobs run in the class's folder itself: the same grading, and the
# servers' folders stay where they are.
rm -rf results
status=0
HOSTS=1/: TMPDIR=$TMPDIR_FOR_RUNS "$src/docs/grade-class.sh" --check 'server.max_rss_mib < 40' --json local.json \
  >local.txt 2>local.err || status=$?
((status == 1)) || fail "graded here, the status is $status: $(cat local.txt local.err)"
python3 - graded.json local.json <<'EOF' || fail "graded here and over ssh differ: $(cat local.txt)"
import json, sys
def statuses(path):
    return {s["label"]: s["status"] for s in json.load(open(path))["summary"]}
assert statuses(sys.argv[1]) == statuses(sys.argv[2]), (statuses(sys.argv[1]), statuses(sys.argv[2]))
EOF
for name in good heavy crash table; do
  [[ -x servers/$name/serve ]] || fail "graded here, servers/$name/serve is gone"
  junit "results/$name.junit.xml" >/dev/null || fail "graded here, results/$name.junit.xml is missing or does not parse"
done
[[ -f servers/table/NOTES ]] || fail "graded here, servers/table/NOTES is gone"
# This machine beside other hosts would get no server shipped: refused before anything runs.
status=0
HOSTS=1/:,1/grader1 "$src/docs/grade-class.sh" >mixed.txt 2>mixed.err || status=$?
if ((status != 2)) || ! grep -q 'by its ssh name' mixed.err; then
  fail "a mixed HOSTS: status $status, $(cat mixed.err)"
fi

# What docs/grading.md shows is what ran: its remote block is the script's, line for line.
shown=$(sed -n '/^<!-- the jobs of docs\/grade-class.sh -->$/,/^```$/p' "$src/docs/grading.md" | sed '1,2d;$d')
[[ -n $shown ]] || fail "docs/grading.md shows no block of docs/grade-class.sh"
while IFS= read -r line; do
  grep -qxF -- "$line" "$src/docs/grade-class.sh" || fail "docs/grading.md shows a line docs/grade-class.sh lacks: $line"
done <<<"$shown"
echo "class_over_ssh: 4 servers run over ssh on 2 hosts and here, graded alike, nothing left on the host"
