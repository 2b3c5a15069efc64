#!/usr/bin/env bash
# Builds everything and runs every test: first the optimised build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, then under ThreadSanitizer the code with
# threads: loadcheck's tests but the full runs, and the making of loadrun's flood streams.
# Installs missing packages first.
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
  scripts/quiet-build.sh "$preset"
  echo "== $preset: test"
  if [ "$preset" = tsan ]; then
    # The code with threads: loadcheck, and the making of loadrun's flood streams.
    ctest --preset "$preset" -L loadcheck -LE full
    ctest --preset "$preset" -R '^loadrun\.FloodStreams\.'
  else
    ctest --preset "$preset"
  fi
done
