#!/usr/bin/env bash
# The whole load in one command: builds the programs, then runs loadrun with the arguments given.
# With none, both clients run against loadcheck in a fresh temporary directory and the report
# follows; with --server 'CMD ARG...' they run against your own server instead (see loadrun --help).
#
#   scripts/run-load.sh                                   against loadcheck
#   scripts/run-load.sh --server ./my-server --baseline   against your server, beside loadcheck
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

"$top/scripts/bootstrap.sh"
# Says how far the build has got, and its warnings and errors; nothing else.
"$top/scripts/quiet-build.sh" default
# loadrun runs in the caller's directory, so that relative paths in the arguments mean what they
# say there.
exec "$top/build/bin/loadrun" "$@"
