#!/usr/bin/env bash
# scale_run: many sessions on one X server. Runs scale_bench, which starts
# a private Xvfb (its client limit raised with -maxclients), the stand-in
# daemon and N dorv sessions at once, and prints how long it took until
# every command was running, the CPU each party spent until then, what the
# sessions cost while they wait (CPU over an idle period, proportional
# memory per dorv) and how many ended with status 0 once let go. Run by
# hand from the build directory or with BUILD set:
#   bench/scale_run.sh [sessions, 1000] [idle seconds, 10] [dorv program]
# MAXCLIENTS (default 2048) is the server's client limit: every session
# holds one connection.
set -euo pipefail

BUILD=${BUILD:-$(pwd)}
N=${1:-1000}
IDLE=${2:-10}
MAXCLIENTS=${MAXCLIENTS:-2048}
command -v Xvfb >/dev/null || { echo "scale_run: Xvfb is missing" >&2; exit 1; }
[ -x "$BUILD/bench/scale_bench" ] || {
  echo "scale_run: no $BUILD/bench/scale_bench (set BUILD; it is built with the tests)" >&2
  exit 1
}
exec "$BUILD/bench/scale_bench" "$N" "$IDLE" "$MAXCLIENTS" ${3:+"$3"}
