#!/usr/bin/env bash
# Configures and builds one preset (default: "default") and says only how far it has got, as
# CMake counts it ("[57/108]"), and the warnings and errors. On a terminal the count is one line
# redrawn in place; otherwise a line at every tenth. When the build fails, everything it printed
# but the counts follows, which is the compiler's messages.
#
#   scripts/quiet-build.sh [PRESET] [TARGET...]
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
shift || true
targets=()
for t in "$@"; do targets+=(--target "$t"); done

log=$(mktemp)
trap 'rm -f "$log"' EXIT

if ! (cd "$top" && cmake --preset "$preset") >"$log" 2>&1; then
  echo "build: cmake --preset $preset failed:" >&2
  cat "$log" >&2
  exit 1
fi

terminal=0
[ -t 2 ] && terminal=1
echo "build: building preset $preset (cmake --build --preset $preset)" >&2
last_tenth=-1
shown=0
# Ninja's counts and messages come on standard output; the messages are kept for a failure.
(cd "$top" && cmake --build --preset "$preset" "${targets[@]}" 2>&1) | {
  while IFS= read -r line; do
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      done_steps=${BASH_REMATCH[1]}
      all_steps=${BASH_REMATCH[2]}
      if ((terminal)); then
        printf '\rbuild: [%s/%s]\033[K' "$done_steps" "$all_steps" >&2
        shown=1
      else
        tenth=$((done_steps * 10 / all_steps))
        if ((tenth > last_tenth)); then
          echo "build: [$done_steps/$all_steps]" >&2
          last_tenth=$tenth
        fi
      fi
      continue
    fi
    echo "$line" >>"$log.messages"
    # Warnings and errors are said at once, wherever the count is.
    if [[ $line == *warning:* || $line == *error:* || $line == FAILED:* ]]; then
      ((shown)) && printf '\n' >&2
      shown=0
      echo "$line" >&2
    fi
  done
  ((shown)) && printf '\n' >&2
  true
}
status=${PIPESTATUS[0]}
if ((status != 0)); then
  echo "build: the build of preset $preset failed; what it said:" >&2
  [ -f "$log.messages" ] && cat "$log.messages" >&2
  rm -f "$log.messages"
  exit 1
fi
rm -f "$log.messages"
echo "build: done" >&2
