#!/usr/bin/env bash
# The include-order check itself: quiet on a tree that keeps the order, failing and naming the
# line on one that does not.
set -euo pipefail
check="$(dirname "$0")/check-layers.py"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/loadrun/src/figures" "$tree/loadrun/src/engine" "$tree/loadrun/src/model" "$tree/cmake"
cp "$(dirname "$0")/../cmake/loadrun_stages.cmake" "$tree/cmake/"
printf '#include "model/result.hpp"\n#include <vector>\n' >"$tree/loadrun/src/figures/ok.cpp"
python3 "$check" "$tree" >/dev/null
printf '#include "engine/run.hpp"\n' >"$tree/loadrun/src/figures/bad.cpp"
if out=$(python3 "$check" "$tree" 2>&1); then
  echo "a figures/ file including engine/ passed the check" >&2
  exit 1
fi
grep -q 'figures/bad.cpp:1: figures/ may not include engine/run.hpp' <<<"$out" || { echo "$out" >&2; exit 1; }
rm "$tree/loadrun/src/figures/bad.cpp"
printf 'int x;\n' >"$tree/loadrun/src/stray.cpp"
if python3 "$check" "$tree" >/dev/null 2>&1; then
  echo "a file outside the stage folders passed the check" >&2
  exit 1
fi
rm "$tree/loadrun/src/stray.cpp"
# The stages' libraries linking other stages than they include.
sed -i 's/^set(loadrun_stage_uses_figures model util)/set(loadrun_stage_uses_figures engine model util)/' \
  "$tree/cmake/loadrun_stages.cmake"
if out=$(python3 "$check" "$tree" 2>&1); then
  echo "figures' library linking engine passed the check" >&2
  exit 1
fi
grep -q 'figures may link' <<<"$out" || { echo "$out" >&2; exit 1; }
echo "check-layers: self-test passed"
