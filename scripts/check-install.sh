#!/usr/bin/env bash
# Installs the default build into a scratch prefix and builds the Debian package, and checks
# that both hold the programs and their manual pages.
set -euo pipefail
cd "$(dirname "$0")/.."

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
files=(bin/storeload bin/fetchload bin/loadcheck bin/loadrun bin/loadflood bin/loadsink
  share/man/man1/storeload.1 share/man/man1/fetchload.1 share/man/man1/loadcheck.1 share/man/man1/loadrun.1
  share/man/man1/loadflood.1 share/man/man1/loadsink.1)

cmake --install build --prefix "$stage" >/dev/null
for f in "${files[@]}"; do
  [ -e "$stage/$f" ] || { echo "check-install: $f missing after cmake --install" >&2; exit 1; }
done

(cd build && cpack -G DEB >/dev/null)
deb=$(ls build/loadgen_*_amd64.deb)
listing=$(dpkg-deb -c "$deb")
for f in "${files[@]}"; do
  grep -q "usr/$f" <<<"$listing" || { echo "check-install: $f missing from $deb" >&2; exit 1; }
done
# What the optional features need is suggested, not required: gnuplot for --plot, perf for
# profiles.
suggests=$(dpkg-deb -f "$deb" Suggests)
for p in gnuplot linux-perf; do
  grep -q "$p" <<<"$suggests" || { echo "check-install: $deb does not suggest $p (Suggests: $suggests)" >&2; exit 1; }
done
echo "check-install: $deb holds ${#files[@]} expected files; dependencies: $(dpkg-deb -f "$deb" Depends); suggests: $suggests"
