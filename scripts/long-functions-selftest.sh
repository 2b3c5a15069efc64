#!/usr/bin/env bash
# scripts/long-functions.py --check against a made-up source tree: a function over the bound that
# is not on the list fails it, one that is passes, and so does a long brace that opens no function
# (a table, a class); a function on the list that is short again fails it too.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/x"
{
  echo 'namespace n {'
  echo 'struct table { int a; };'
  echo 'const int rows[] = {'
  for i in $(seq 1 30); do echo "  $i,"; done
  echo '};'
  echo 'int long_one(int v) {'
  for i in $(seq 1 30); do echo "  v += $i;  // a } in a comment and \"{\" in a string"; done
  echo '  return v;'
  echo '}'
  echo 'int short_one() { return 1; }'
  echo '}  // namespace n'
} >"$work/src/x/a.cpp"
expect() {  # expect STATUS ALLOWED-CONTENTS
  printf '%s\n' "$2" >"$work/allowed"
  local status=0
  python3 "$here/long-functions.py" --over 20 --check --allowed "$work/allowed" "$work/src" >"$work/out" 2>&1 ||
    status=$?
  if [[ $status != "$1" ]]; then
    echo "with allowed '$2': status $status, expected $1"
    cat "$work/out"
    exit 1
  fi
}
expect 1 ''
expect 0 'x/a.cpp:long_one'
expect 1 $'x/a.cpp:long_one\nx/a.cpp:short_one'
grep -q 'x/a.cpp:35  long_one$' <(python3 "$here/long-functions.py" --over 20 "$work/src") || {
  echo "long_one not listed at its line"
  exit 1
}
echo "long-functions.py: checks as it should"
