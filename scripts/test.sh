#!/usr/bin/env bash
# Builds everything and runs every test: first the optimised build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, then loadcheck's tests but the full runs under
# ThreadSanitizer (loadcheck is the only program with threads). Installs missing packages first.
#
#   scripts/test.sh            all three builds
#   scripts/test.sh default    only the named presets (default, asan, tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh

presets=("$@")
((${#presets[@]})) || presets=(default asan tsan)

for preset in "${presets[@]}"; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  if [ "$preset" = tsan ]; then
    ctest --preset "$preset" -L loadcheck -LE full
  else
    ctest --preset "$preset"
  fi
done
