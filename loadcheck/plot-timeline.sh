#!/usr/bin/env bash
# Renders a loadcheck --timeline CSV as a PNG with gnuplot.
#   loadcheck/plot-timeline.sh timeline.csv timeline.png
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 TIMELINE.csv OUTPUT.png" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
gnuplot -e "input='$1'; output='$2'" "$here/timeline.gp"
