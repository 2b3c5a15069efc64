#!/usr/bin/env bash
# Builds everything and runs every test: first the optimised build, then the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer. Installs missing packages first.
#
#   scripts/test.sh            both builds
#   scripts/test.sh default    only the named presets (default, asan)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh

presets=("$@")
((${#presets[@]})) || presets=(default asan)

for preset in "${presets[@]}"; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset"
done
