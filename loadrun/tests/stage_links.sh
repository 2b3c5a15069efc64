#!/usr/bin/env bash
# loadrun's stages link one way: a tiny project of stages made by cmake/loadrun_stages.cmake, as
# loadrun/CMakeLists.txt makes them, is refused when a stage uses one its row does not allow, and
# fails to build when a stage calls a definition kept in a stage it may not use; moved into one it
# may use, the same call builds.
#
#   stage_links.sh SOURCE_DIR [CXX_COMPILER]
set -euo pipefail
src=$(realpath "$1")
cxx=${2:-c++}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# project DIR FIGURES_USES WHERE: figures/ calls counted(), which WHERE (engine or model) defines.
project() {
  local dir=$1 uses=$2 where=$3
  mkdir -p "$dir"
  echo 'int counted() { return 1; }' >"$dir/$where.cpp"
  for stage in util model measure engine; do
    [[ -f $dir/$stage.cpp ]] || echo "int $stage() { return 0; }" >"$dir/$stage.cpp"
  done
  echo 'int counted(); int figures() { return counted(); }' >"$dir/figures.cpp"
  cat >"$dir/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(stages CXX)
include($src/cmake/loadrun_stages.cmake)
loadrun_stage(util SOURCES util.cpp)
loadrun_stage(model USES util SOURCES model.cpp)
loadrun_stage(measure USES model util SOURCES measure.cpp)
loadrun_stage(engine USES measure model util SOURCES engine.cpp)
loadrun_stage(figures USES $uses SOURCES figures.cpp)
CMAKE
}

configure() { cmake -S "$1" -B "$1/build" -DCMAKE_CXX_COMPILER="$cxx" >"$1/configure.log" 2>&1; }
build() { cmake --build "$1/build" >"$1/build.log" 2>&1; }
failed=0
fail() {
  echo "stage_links: $*"
  failed=1
}

# A stage that asks to link one its row does not allow.
project "$work/asks" "engine model util" model
if configure "$work/asks"; then
  fail "figures linked to engine was configured"
elif ! grep -q "the stage figures may not use engine" "$work/asks/configure.log"; then
  fail "figures linked to engine was refused for another reason:"
  cat "$work/asks/configure.log"
fi

# A definition in a stage figures may not use: its objects do not link.
project "$work/wrong" "model util" engine
configure "$work/wrong" || { fail "the project did not configure:"; cat "$work/wrong/configure.log"; }
if build "$work/wrong"; then
  fail "figures calling a definition of engine built"
elif ! grep -q "undefined reference to .counted()" "$work/wrong/build.log"; then
  fail "figures calling a definition of engine failed for another reason:"
  cat "$work/wrong/build.log"
fi

# The same definition in model/, which figures may use, builds.
project "$work/right" "model util" model
configure "$work/right" || { fail "the project did not configure:"; cat "$work/right/configure.log"; }
build "$work/right" || { fail "figures calling a definition of model did not build:"; cat "$work/right/build.log"; }

((failed)) && exit 1
echo "stage_links: a stage links only the stages its row allows"
