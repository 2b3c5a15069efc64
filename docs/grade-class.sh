#!/usr/bin/env bash
# Runs every server of a class once, one job per host at a time, brings each report back and
# grades them all with one loadrun --from. Run it in the class's folder:
#
#   servers/NAME/         one folder per server, shipped whole to the host that runs it;
#   servers/NAME/serve    its start command (loadrun --server servers/NAME/serve --label NAME);
#                         NAME is letters, digits, '.', '_' and '-', as a label is
#   results/NAME.json     what comes back: the report, NAME.junit.xml the same as JUnit XML (for a
#                         CI system), NAME.txt its standard output, NAME.err its standard error
#                         (loadrun's progress lines), jobs.log parallel's job log
#
#   HOSTS=1/grader1,1/grader2 grade-class.sh [GRADING OPTION...]    e.g. --check 'lookup.waited_s < 5'
#
# HOSTS is parallel's --sshlogin: N/HOST runs N jobs at a time on HOST (give each host one, see
# docs/grading.md), `:` is this machine (the default, 1/:). Each host needs loadrun, rsync and
# perl (GNU parallel runs its side with them); it works in a folder of its own, REMOTE_DIR (by
# default under /tmp), which is gone again once the last job on it ended. RUN_OPTIONS adds
# options to every run (say --runs 3), as words. Standard output gets the grading; the status
# is loadrun --from's.
set -euo pipefail
shopt -s nullglob

[[ -d servers ]] || { echo "grade-class.sh: no servers/ in $PWD" >&2; exit 2; }
names=()
for dir in servers/*/; do names+=("$(basename "$dir")"); done
((${#names[@]})) || { echo "grade-class.sh: servers/ holds no server's folder" >&2; exit 2; }
# A folder's name is its server's label in the run (its JUnit's classname) and in the grading.
for name in "${names[@]}"; do
  if [[ ! $name =~ ^[A-Za-z0-9._-]{1,64}$ ]]; then
    echo "grade-class.sh: servers/$name: name a server's folder by at most 64 letters, digits, '.', '_' and '-'" >&2
    exit 2
  fi
done
mkdir -p results
# A report left from an earlier grading must not stand in for one that did not come back.
for name in "${names[@]}"; do
  rm -f "results/$name.json" "results/$name.junit.xml" "results/$name.txt" "results/$name.err"
done

run="loadrun --server servers/{}/serve --label {} ${RUN_OPTIONS:-} --json results/{}.json --junit results/{}.junit.xml >results/{}.txt 2>results/{}.err"
hosts=${HOSTS:-1/:}
if [[ ,$hosts, =~ ^(,([0-9]+/)?:)+,$ ]]; then
  # This machine alone: every job in this folder, one at a time.
  printf '%s\n' "${names[@]}" | parallel --sshlogin "$hosts" --joblog results/jobs.log "$run" || true
elif [[ ,$hosts, =~ ,([0-9]+/)?:, ]]; then
  # parallel ships nothing to `:` and brings nothing back from it: its jobs would find no server.
  echo "grade-class.sh: HOSTS names this machine as : beside other hosts; name it by its ssh name" >&2
  exit 2
else
  # Each job in a folder of its own on its host (--wd), where it makes results/ and from where
  # the report, its JUnit and its two outputs come back. The server's folder the job removes
  # itself: parallel's --cleanup takes away files only, then every folder above them left empty.
  remote=${REMOTE_DIR:-/tmp/loadrun-class.$(hostname).$$}
  printf '%s\n' "${names[@]}" | parallel --sshlogin "$hosts" --joblog results/jobs.log \
    --wd "$remote/{}" --transferfile servers/{} --cleanup \
    --return results/{}.json --return results/{}.junit.xml --return results/{}.txt --return results/{}.err \
    "mkdir -p results && $run; status=\$?; rm -rf servers/{}; exit \$status" || true
fi
# A job's status is its server's (1 a failed run, 3 a check that did not hold): the grading
# tells it. A report that did not come back is named by loadrun --from, which then fails.

from=()
for name in "${names[@]}"; do from+=(--from "results/$name.json"); done
exec loadrun "${from[@]}" "$@"
