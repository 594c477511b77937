#!/usr/bin/env bash
# scale_run: many sessions on one X server. Starts a private Xvfb (its
# client limit raised with -maxclients), the stand-in daemon, and N dorv
# sessions at once, each running a command that says it has started and
# then waits. Prints how long it took until every command had started, what
# the sessions cost while they wait (CPU of all dorv processes and of the
# daemon over an idle period, proportional memory per dorv), and, once the
# commands are let go, how many sessions ended with status 0. Run by hand
# from the build directory or with BUILD set:
#   bench/scale_run.sh [sessions, 1000] [idle seconds, 10]
# MAXCLIENTS (default 2048) is the server's client limit: every session
# holds one connection.
set -euo pipefail

BUILD=${BUILD:-$(pwd)}
N=${1:-1000}
IDLE=${2:-10}
MAXCLIENTS=${MAXCLIENTS:-2048}
for tool in Xvfb xauth; do
  command -v "$tool" >/dev/null || { echo "scale_run: $tool is missing" >&2; exit 1; }
done
for prog in driver/dorv terminal/dorvd; do
  [ -x "$BUILD/$prog" ] || { echo "scale_run: no $BUILD/$prog (set BUILD)" >&2; exit 1; }
done
ulimit -n 65536 2>/dev/null || true

W=$(mktemp -d /tmp/scale_run.XXXXXX)
mkdir "$W/up"
mkfifo "$W/go"
server_pids=()
dorv_pids=()
# Opening the fifo for reading and writing never blocks, and counts as a
# writer: every command waiting to open it for reading goes on, and reads
# the end of file once it is closed again.
let_go() {
  exec 9<>"$W/go"
  exec 9>&-
}
cleanup() {
  exec 2>/dev/null   # no word from the shell about the sessions it ends here
  let_go || true
  for p in "${dorv_pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  for p in "${server_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  rm -rf "$W"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Sum of user and system clock ticks of the given processes.
ticks() {
  local total=0 p f
  for p in "$@"; do
    f=$(cut -d' ' -f14,15 "/proc/$p/stat" 2>/dev/null) || continue
    total=$((total + ${f% *} + ${f#* }))
  done
  echo "$total"
}

cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export XAUTHORITY=$W/xauthority
touch "$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add 127.0.0.1:0 MIT-MAGIC-COOKIE-1 "$cookie"
Xvfb -displayfd 3 -auth "$XAUTHORITY" -listen tcp -nolisten unix -noreset \
  -maxclients "$MAXCLIENTS" 3>"$W/dpy" 2>"$W/xvfb.err" &
server_pids+=($!)
xvfb_pid=$!
for _ in $(seq 100); do grep -q . "$W/dpy" 2>/dev/null && break; sleep 0.1; done
grep -q . "$W/dpy" || { echo "scale_run: Xvfb did not start: $(cat "$W/xvfb.err")" >&2; exit 1; }
D=127.0.0.1:$(cat "$W/dpy")
xauth -q -f "$XAUTHORITY" add "$D" MIT-MAGIC-COOKIE-1 "$cookie"
"$BUILD/terminal/dorvd" -display "$D" 2>"$W/dorvd.err" &
server_pids+=($!)
dorvd_pid=$!
sleep 0.5

echo "scale_run: $N sessions on $D (maxclients $MAXCLIENTS), load $(cut -d' ' -f1-3 /proc/loadavg)"
start=$(date +%s.%N)
for i in $(seq "$N"); do
  "$BUILD/driver/dorv" -display "$D" /bin/sh -c "touch '$W/up/$i'; exec cat '$W/go'" \
    >/dev/null 2>>"$W/dorv.err" &
  dorv_pids+=($!)
done
spawned=$(date +%s.%N)
# Until every command has started, or every session that has not has
# ended (a connection the server refused, say).
while :; do
  started=$(ls "$W/up" | wc -l)
  [ "$started" -ge "$N" ] && break
  gone=0
  for p in "${dorv_pids[@]}"; do kill -0 "$p" 2>/dev/null || gone=$((gone + 1)); done
  if [ $((started + gone)) -ge "$N" ] && [ "$gone" -gt 0 ]; then
    echo "scale_run: $gone sessions ended before their command started; dorv said:" >&2
    sort "$W/dorv.err" | uniq -c | sort -rn | head -5 >&2
    exit 1
  fi
  sleep 0.05
  if ! kill -0 "$dorvd_pid" 2>/dev/null; then echo "scale_run: dorvd ended" >&2; exit 1; fi
  if [ "$(echo "$(date +%s.%N) - $start > 600" | bc)" = 1 ]; then
    echo "scale_run: only $(ls "$W/up" | wc -l) of $N started in 600 s" >&2
    head -5 "$W/dorv.err" >&2
    exit 1
  fi
done
up=$(date +%s.%N)
printf 'all %d commands started in %.2f s (the dorv processes were all started after %.2f s)\n' \
  "$N" "$(echo "$up - $start" | bc)" "$(echo "$spawned - $start" | bc)"

hz=$(getconf CLK_TCK)
d0=$(ticks "${dorv_pids[@]}"); s0=$(ticks "$dorvd_pid"); x0=$(ticks "$xvfb_pid")
sleep "$IDLE"
d1=$(ticks "${dorv_pids[@]}"); s1=$(ticks "$dorvd_pid"); x1=$(ticks "$xvfb_pid")
pss=0
for p in "${dorv_pids[@]}"; do
  v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
  pss=$((pss + ${v:-0}))
done
printf 'idle %d s: CPU of all dorv %.2f s, of the daemon %.2f s, of Xvfb %.2f s\n' "$IDLE" \
  "$(echo "($d1 - $d0) / $hz" | bc -l)" "$(echo "($s1 - $s0) / $hz" | bc -l)" \
  "$(echo "($x1 - $x0) / $hz" | bc -l)"
printf 'memory: %d kB PSS per dorv\n' "$((pss / N))"

# Let every command go.
letgo=$(date +%s.%N)
let_go
ok=0
for p in "${dorv_pids[@]}"; do
  if wait "$p"; then ok=$((ok + 1)); fi
done
dorv_pids=()
ended=$(date +%s.%N)
printf '%d of %d sessions ended with status 0, %.2f s after the commands were let go\n' \
  "$ok" "$N" "$(echo "$ended - $letgo" | bc)"
if [ -s "$W/dorv.err" ]; then
  echo "dorv said (first lines):"; head -5 "$W/dorv.err"
fi
echo "load $(cut -d' ' -f1-3 /proc/loadavg)"
