#!/usr/bin/env bash
# Renders the saved reports of loadrun/tests/golden/cases.txt through every output loadrun has for
# them (the text, its standard error and status, JSON, CSV, Markdown, the page's data, the folded
# stacks, the JUnit XML) and compares each with the copy kept in golden/expected/. A change that means to alter
# an output runs this with --update and commits the new copies on their own, so the diff shows
# exactly what it altered; every other change leaves them byte for byte as they are.
#
#   golden.sh LOADRUN SOURCE_DIR [--update]
set -euo pipefail
loadrun=$(realpath "$1")
src=$(realpath "$2")
update=${3:-}
here=$src/loadrun/tests/golden

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Relative names, so the outputs that show where a report was read from hold no machine's paths.
ln -s "$src/loadrun/fuzz/corpus" "$work/corpus"
ln -s "$src/loadrun/tests/fixtures" "$work/fixtures"
for f in "$here"/reports/*.json; do ln -s "$f" "$work/$(basename "$f")"; done

failed=0
cases=0
while read -r name args; do
  [[ -z $name || $name == \#* ]] && continue
  cases=$((cases + 1))
  out=$work/out/$name
  mkdir -p "$out"
  # shellcheck disable=SC2086 # the case's arguments are words
  (cd "$work" && TZ=UTC "$loadrun" $args --json "$out/report.json" --csv "$out/report.csv" \
    --export-markdown "$out/report.md" --html "$work/page.html" --profile-folded "$out/stacks.folded" \
    --junit "$out/junit.xml" >"$out/stdout.txt" 2>"$out/stderr.txt") && status=0 || status=$?
  echo "$status" >"$out/status"
  # The page's own script, style and Chart.js are the build's; what a report changes is its data.
  if [[ -f $work/page.html ]]; then
    grep -E '^<title>|^<script type="application/json"' "$work/page.html" >"$out/page-data.txt" || true
    rm -f "$work/page.html"
  fi
  # The JUnit XML names the machine that wrote it.
  [[ -f $out/junit.xml ]] && sed -i 's/ hostname="[^"]*"/ hostname="HOST"/' "$out/junit.xml"
  for f in "$out"/*; do [[ -s $f ]] || rm -f "$f"; done
  if [[ $update == --update ]]; then
    rm -rf "$here/expected/$name"
    mkdir -p "$here/expected"
    cp -r "$out" "$here/expected/$name"
  elif ! diff -ru "$here/expected/$name" "$out" >"$work/diff" 2>&1; then
    echo "golden: $name differs from loadrun/tests/golden/expected/$name:"
    cut -c1-400 "$work/diff" | head -c 20000
    failed=$((failed + 1))
  fi
done <"$here/cases.txt"

if [[ $update == --update ]]; then
  echo "golden: wrote $cases cases to $here/expected"
elif ((failed)); then
  echo "golden: $failed of $cases cases differ (loadrun/tests/golden.sh LOADRUN SOURCE_DIR --update writes them anew)"
  exit 1
else
  echo "golden: $cases cases the same, byte for byte"
fi
