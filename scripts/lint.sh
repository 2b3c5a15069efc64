#!/usr/bin/env bash
# Style and static checks: clang-format must leave every C++ file unchanged, and clang-tidy
# (root .clang-tidy) must report nothing. Uses the clang preset's compile database.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/bootstrap.sh
mapfile -t sources < <(git ls-files '*.cpp' '*.hpp' '*.h' '*.cc')

echo "== loadrun's stages"
python3 scripts/check-layers.py

echo "== clang-format"
clang-format --dry-run --Werror "${sources[@]}"

echo "== clang-tidy"
cmake --preset clang >/dev/null
# Generated files must exist before tidy reads the compile database.
cmake --build --preset clang >/dev/null
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep -E '\.(cpp|cc)$' | grep -v '/fuzz/')
# One file per run: clang-tidy 14 can carry analyzer state from one file into the next.
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy -p build-clang --quiet 2>/dev/null
echo "lint: clean"
