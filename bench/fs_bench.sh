#!/usr/bin/env bash
# fs_bench: dorvfs against sshfs and against the host directory itself, on
# the same host files over loopback, in one run. Starts a private Xvfb, the
# stand-in daemon and dorv -access dorv whose command mounts the host
# directory with dorvfs, and a private sshd on a loopback port (a key made
# for the run) for sshfs; runs the same work on both mounts and on the host
# directory ("local", the limit) and prints a table. Run by hand as root
# (sshd and the mounts), from the build directory or with BUILD set:
#   bench/fs_bench.sh
# The tools come from scripts/setup. Sizes and durations
# are taken from the environment (defaults in brackets):
#   SIZE_MB      sequential file [1024]     RAND_MB       random file [256]
#   RAND_SECONDS random I/O time [30]       FILES         small files [10000]
#   TREE         ls/find/du/grep [/usr/include]
#   SOURCE       untarred, and the git repository [/usr/include/linux]
#   DBENCH_SECONDS [30]                     ROUNDS        [3]
# REQUESTS=1 counts the host requests per unit of each work instead (see
# below). COMPARE=<another build directory> mounts that build's dorvfs
# too ("before") and measures it in the same rounds, in turn with the
# others, for a change's before and after under the same load. A short run: SIZE_MB=128 RAND_MB=64 RAND_SECONDS=5 FILES=2000
#   TREE=/usr/include/linux DBENCH_SECONDS=10 ROUNDS=3.
# A full-size round takes about a quarter of an hour with COMPARE (one
# took 15 minutes under load): start such a run detached (nohup ... &,
# output to files) rather than under a shell or tool that may not wait
# that long, since the table is printed only at the end.
# Each round works on files and trees of its own, so that no mount finds
# them in its cache; the three take turns at going first, and the table
# gives each work's median over the rounds.
set -euo pipefail

BUILD=${BUILD:-$(pwd)}
SIZE_MB=${SIZE_MB:-1024}
RAND_MB=${RAND_MB:-256}
RAND_SECONDS=${RAND_SECONDS:-30}
FILES=${FILES:-10000}
TREE=${TREE:-/usr/include}
SOURCE=${SOURCE:-/usr/include/linux}
DBENCH_SECONDS=${DBENCH_SECONDS:-30}
ROUNDS=${ROUNDS:-3}
DBENCH_LOAD=${DBENCH_LOAD:-/usr/share/dbench/client.txt}
for tool in Xvfb xauth /usr/sbin/sshd sshfs fusermount3 ssh-keygen fio dbench git python3 bc strace; do
  command -v "$tool" >/dev/null || {
    echo "fs_bench: $tool is missing (scripts/setup installs it)" >&2; exit 1; }
done
for prog in driver/dorv terminal/dorvd terminal/dorvfs; do
  [ -x "$BUILD/$prog" ] || { echo "fs_bench: no $BUILD/$prog (set BUILD)" >&2; exit 1; }
done
COMPARE=${COMPARE:-}
if [ -n "$COMPARE" ] && [ ! -x "$COMPARE/terminal/dorvfs" ]; then
  echo "fs_bench: no $COMPARE/terminal/dorvfs" >&2; exit 1
fi

W=$(mktemp -d /var/tmp/fs_bench.XXXXXX)
HOST=$W/host
mkdir -p "$HOST" "$W/mnt_dorvfs" "$W/mnt_before" "$W/mnt_sshfs" "$W/ssh"
pids=()
dorv_pid=
cleanup() {
  # dorv passes SIGTERM on to the terminal: its run ends when its command
  # does, which the go file brings about.
  touch "$W/go" 2>/dev/null || true
  if [ -n "$dorv_pid" ]; then
    for _ in $(seq 50); do kill -0 "$dorv_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$dorv_pid" 2>/dev/null || true
  fi
  fusermount3 -u -z "$W/mnt_dorvfs" 2>/dev/null || true
  fusermount3 -u -z "$W/mnt_before" 2>/dev/null || true
  fusermount3 -u -z "$W/mnt_sshfs" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  rm -rf "$W"
}
trap cleanup EXIT

echo "preparing: load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
head -c $((SIZE_MB << 20)) /dev/urandom > "$W/big"
tar -C "$(dirname "$TREE")" -cf "$W/tree.tar" "$(basename "$TREE")"
tar -C "$(dirname "$SOURCE")" -cf "$W/source.tar" "$(basename "$SOURCE")"
# A repository checked out from the source tree, cloned for each round.
mkdir "$W/repo"
tar -C "$W/repo" -xf "$W/source.tar"
git -C "$W/repo" init -q
git -C "$W/repo" add -A
git -C "$W/repo" -c user.name=bench -c user.email=bench@localhost commit -qm tree
FSES=(dorvfs sshfs local)
[ -n "$COMPARE" ] && FSES+=(before)
for r in $(seq "$ROUNDS"); do
  for fs in "${FSES[@]}"; do
    cp "$W/big" "$HOST/big.$fs.$r"
    head -c $((RAND_MB << 20)) "$W/big" > "$HOST/rand.$fs.$r" 2>/dev/null || true
    [ "$(stat -c %s "$HOST/rand.$fs.$r")" -ge $((RAND_MB << 20)) ] ||
      head -c $((RAND_MB << 20)) /dev/urandom > "$HOST/rand.$fs.$r"
    mkdir "$HOST/many.$fs.$r"
    (cd "$HOST/many.$fs.$r" && seq 1 "$FILES" | xargs touch)
    for work in lsR find du grep; do
      mkdir "$HOST/$work.$fs.$r" && tar -C "$HOST/$work.$fs.$r" -xf "$W/tree.tar"
    done
    git clone -q "$W/repo" "$HOST/repo.$fs.$r"
  done
done
sync

# sshd on a free loopback port, with keys of this run only.
ssh-keygen -q -t ed25519 -N '' -f "$W/ssh/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$W/ssh/user_key"
cp "$W/ssh/user_key.pub" "$W/ssh/authorized_keys"
chmod 700 "$W/ssh"; chmod 600 "$W/ssh/authorized_keys"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$W/ssh/sshd_config" <<EOF
Port $PORT
ListenAddress 127.0.0.1
HostKey $W/ssh/host_key
AuthorizedKeysFile $W/ssh/authorized_keys
PermitRootLogin yes
PasswordAuthentication no
StrictModes no
UsePAM no
PidFile $W/ssh/sshd.pid
Subsystem sftp internal-sftp
EOF
mkdir -p /run/sshd
/usr/sbin/sshd -D -f "$W/ssh/sshd_config" -E "$W/ssh/sshd.log" &
pids+=($!)
sleep 0.5
sshfs "root@127.0.0.1:$HOST" "$W/mnt_sshfs" -p "$PORT" \
  -o IdentityFile="$W/ssh/user_key" -o StrictHostKeyChecking=no \
  -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR

# X, the stand-in daemon and dorv, whose command mounts with dorvfs.
# The server listens on every interface: only holders of this run's
# cookie get in (it takes every cookie in its file, whatever display).
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export XAUTHORITY=$W/xauthority
touch "$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add 127.0.0.1:0 MIT-MAGIC-COOKIE-1 "$cookie"
Xvfb -displayfd 3 -auth "$XAUTHORITY" -listen tcp -nolisten unix -noreset 3>"$W/dpy" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do grep -q . "$W/dpy" 2>/dev/null && break; sleep 0.1; done
D=127.0.0.1:$(cat "$W/dpy")
xauth -q -f "$XAUTHORITY" add "$D" MIT-MAGIC-COOKIE-1 "$cookie"
"$BUILD/terminal/dorvd" -display "$D" 2>"$W/dorvd.err" &
pids+=($!)
sleep 0.5
second=
[ -n "$COMPARE" ] && second="'$COMPARE/terminal/dorvfs' ${DORVFS_OPTIONS:-} -r '$HOST' '$W/mnt_before' &&"
"$BUILD/driver/dorv" -display "$D" -access dorv /bin/sh -c \
  "'$BUILD/terminal/dorvfs' ${DORVFS_OPTIONS:-} -r '$HOST' '$W/mnt_dorvfs' && $second while [ ! -e '$W/go' ]; do sleep 0.2; done; fusermount3 -u '$W/mnt_dorvfs'; fusermount3 -u '$W/mnt_before' 2>/dev/null; true" &
dorv_pid=$!
for _ in $(seq 100); do grep -q " $W/mnt_dorvfs " /proc/mounts && break; sleep 0.1; done
grep -q " $W/mnt_dorvfs " /proc/mounts || { echo "fs_bench: dorvfs did not mount" >&2; exit 1; }
if [ -n "$COMPARE" ]; then
  for _ in $(seq 100); do grep -q " $W/mnt_before " /proc/mounts && break; sleep 0.1; done
  grep -q " $W/mnt_before " /proc/mounts || { echo "fs_bench: the compared dorvfs did not mount" >&2; exit 1; }
fi

# The process that serves a mount: its program name and its mount point
# on the command line.
server_pid() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(cat "$p/comm" 2>/dev/null)" = "$1" ] || continue
    tr '\0' ' ' < "$p/cmdline" 2>/dev/null | grep -q -- "$2" && { echo "${p#/proc/}"; return; }
  done
}
DORVFS_PID=$(server_pid dorvfs "$W/mnt_dorvfs")
BEFORE_PID=
[ -n "$COMPARE" ] && BEFORE_PID=$(server_pid dorvfs "$W/mnt_before")
SSHFS_PID=$(server_pid sshfs "$W/mnt_sshfs")

now() { date +%s.%N; }
# Runs the command, prints its seconds, or "fail" with the command's
# complaint on stderr.
timed() {
  local t0 t1
  t0=$(now)
  if ! "$@" >/dev/null 2>"$W/err"; then
    echo "fs_bench: failed: $* ($(head -c 300 "$W/err"))" >&2
    echo fail; return
  fi
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}
# Random I/O for RAND_SECONDS: prints the seconds per operation.
fio_random() {
  local rw=$1 file=$2 out
  if ! out=$(fio --name=rand --filename="$file" --rw="$rw" --bs=4k --direct=1 \
        --ioengine=psync --fallocate=none --size="${RAND_MB}M" --runtime="$RAND_SECONDS" --time_based \
        --output-format=json 2>"$W/err"); then
    echo "fs_bench: fio $rw on $file failed ($(head -c 300 "$W/err"))" >&2
    echo fail; return
  fi
  python3 -c 'import json,sys; j=json.load(sys.stdin)["jobs"][0]; k=sys.argv[1];
iops=j[k]["iops"]; print("%.9f" % (1.0/iops) if iops > 0 else "fail")' "${rw#rand}" <<<"$out"
}
# dbench with two clients: prints seconds per MB (throughput's inverse).
dbench2() {
  local out
  if ! out=$(cd "$1" && dbench -c "$DBENCH_LOAD" -D "$1" -t "$DBENCH_SECONDS" 2 2>&1); then
    echo "fs_bench: dbench in $1 failed ($(tail -c 300 <<<"$out"))" >&2
    echo fail; return
  fi
  sed -n 's/^Throughput \([0-9.]*\) MB\/sec.*/\1/p' <<<"$out" | awk '{ if ($1 > 0) printf "%.9f\n", 1 / $1; else print "fail" }'
}
# Samples a process's resident memory until the stop file appears, then
# leaves its peak (kB) in the given file.
sample_rss() {
  local pid=$1 out=$2 stop=$3 peak=0 kb
  while [ ! -e "$stop" ]; do
    kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)
    [ "${kb:-0}" -gt "$peak" ] && peak=$kb
    sleep 0.05
  done
  echo "$peak" > "$out"
}
# The two Python works time themselves, leaving the interpreter's start
# out of the figure: they print their seconds.
create_files() {
  python3 - "$1" "$FILES" <<'EOF' || echo fail
import os, sys, time
d, n = sys.argv[1], int(sys.argv[2])
t0 = time.monotonic()
os.mkdir(d)
data = b"x" * 100
for i in range(n):
    with open(os.path.join(d, "f%d" % i), "wb") as f:
        f.write(data)
print("%.6f" % (time.monotonic() - t0))
EOF
}
stat_files() {
  python3 - "$1" "$FILES" <<'EOF' || echo fail
import os, sys, time
d, n = sys.argv[1], int(sys.argv[2])
t0 = time.monotonic()
for i in range(1, n + 1):
    os.stat(os.path.join(d, str(i)))
print("%.6f" % (time.monotonic() - t0))
EOF
}

# ls -lR, taking its "minor problems" (status 1: a link sshfs will not
# read, say) as done: the listing was still walked whole.
list_tree() {
  local status=0
  ls -lR "$1" || status=$?
  [ "$status" -le 1 ]
}
# grep -r for text that is nowhere: it reads every file (status 1, no match).
grep_tree() {
  local status=0
  grep -r -e 'no such text in the tree qzx' "$1" || status=$?
  [ "$status" -le 1 ]
}

# Each round's value per work and place, one per line, for the medians.
# ONLY (a list of work names, as in the table's keys below) limits a run
# to those works, for measuring one change quickly (also with REQUESTS=1:
# the works counted one after another can leave host work of their own,
# such as times set late, to be counted with the next).
record() { echo "$3" >> "$W/times.$1.$2"; }
wanted() { [ -z "${ONLY:-}" ] || [[ " $ONLY " == *" $1 "* ]]; }
measure() {
  local fs=$1 r=$2 M pid=
  if [ "$fs" = local ]; then M=$HOST; else M=$W/mnt_$fs; fi
  [ "$fs" = dorvfs ] && pid=$DORVFS_PID
  [ "$fs" = sshfs ] && pid=$SSHFS_PID
  [ "$fs" = before ] && pid=$BEFORE_PID
  echo "round $r: $fs (load $(cut -d' ' -f1 /proc/loadavg))" >&2
  if [ -n "$pid" ]; then
    rm -f "$W/stop"; sample_rss "$pid" "$W/rss" "$W/stop" & local sampler=$!
  fi
  wanted seqwrite && record "$fs" seqwrite "$(timed fio --name=seqw --filename="$M/seqw.$fs.$r" --rw=write --bs=1M \
    --size="${SIZE_MB}M" --end_fsync=1 --ioengine=psync --fallocate=none)"
  wanted seqread && record "$fs" seqread "$(timed fio --name=seqr --filename="$M/big.$fs.$r" --rw=read --bs=1M \
    --size="${SIZE_MB}M" --ioengine=psync --fallocate=none)"
  if [ -n "$pid" ]; then
    touch "$W/stop"; wait "$sampler"
    wanted seqwrite && record "$fs" rss "$(cat "$W/rss")"
  fi
  wanted randread && record "$fs" randread "$(fio_random randread "$M/rand.$fs.$r")"
  wanted randwrite && record "$fs" randwrite "$(fio_random randwrite "$M/rand.$fs.$r")"
  wanted create && record "$fs" create "$(create_files "$M/new.$fs.$r")"
  wanted stat && record "$fs" stat "$(stat_files "$M/many.$fs.$r")"
  wanted lsR && record "$fs" lsR "$(timed list_tree "$M/lsR.$fs.$r")"
  wanted find && record "$fs" find "$(timed find "$M/find.$fs.$r")"
  wanted du && record "$fs" du "$(timed du -s "$M/du.$fs.$r")"
  wanted grep && record "$fs" grep "$(timed grep_tree "$M/grep.$fs.$r")"
  mkdir "$M/untar.$fs.$r"
  wanted untar && record "$fs" untar "$(timed tar -C "$M/untar.$fs.$r" -xf "$W/source.tar")"
  wanted git && record "$fs" git "$(timed git -c safe.directory='*' -C "$M/repo.$fs.$r" status --porcelain)"
  mkdir "$M/dbench.$fs.$r"
  wanted dbench && record "$fs" dbench "$(dbench2 "$M/dbench.$fs.$r")"
  # The host side keeps what the mount wrote: check, then free the space.
  if wanted seqwrite && [ "$(stat -c %s "$HOST/seqw.$fs.$r" 2>/dev/null)" != $((SIZE_MB << 20)) ]; then
    echo "fs_bench: $fs wrote a file of the wrong size" >&2
  fi
  rm -rf "$HOST/seqw.$fs.$r" "$HOST/big.$fs.$r" "$HOST/rand.$fs.$r" "$HOST/dbench.$fs.$r"
}
# REQUESTS=1: instead of timing, runs each work once on dorvfs with strace
# attached and prints what it cost the file access server (sends on its
# TCP connections: one per request, but one per write with its seek, whose
# data may follow by splice) and the launch daemon (one connection per rex
# call), per unit of work.
if [ "${REQUESTS:-0}" = 1 ]; then
  M=$W/mnt_dorvfs
  entries=$(find "$HOST/lsR.dorvfs.1" | wc -l)
  sources=$(tar -tf "$W/source.tar" | wc -l)
  printf '%-28s %8s %10s %8s %10s %8s\n' work units requests /unit "rex calls" /unit
  counted() {
    local key=$1 label=$2 units=$3 unit=$4; shift 4
    wanted "$key" || return 0
    strace -f -qq -yy -p "$DORVFS_PID" -e trace=sendmsg,sendto,connect -e signal=none -o "$W/trace" &
    local tracer=$!
    sleep 1
    "$@" >/dev/null 2>&1 || true
    sleep 0.5
    kill "$tracer"; wait "$tracer" 2>/dev/null || true
    local req rex
    req=$(grep -Ec 'send(msg|to)\([0-9]+<TCP' "$W/trace" || true)
    rex=$(grep -c 'connect(.*AF_UNIX' "$W/trace" || true)
    printf '%-28s %8s %10s %8.2f %10s %8.2f\n' "$label" "$units $unit" "$req" \
      "$(echo "$req / $units" | bc -l)" "$rex" "$(echo "$rex / $units" | bc -l)"
  }
  counted seqwrite "sequential write" "$SIZE_MB" MiB fio --name=seqw --filename="$M/seqw.count" --rw=write \
    --bs=1M --size="${SIZE_MB}M" --end_fsync=1 --ioengine=psync --fallocate=none
  counted seqread "sequential read" "$SIZE_MB" MiB fio --name=seqr --filename="$M/big.dorvfs.1" --rw=read \
    --bs=1M --size="${SIZE_MB}M" --ioengine=psync --fallocate=none
  counted randread "random 4k read" 200 I/Os fio --name=rr --filename="$M/rand.dorvfs.1" --rw=randread \
    --bs=4k --direct=1 --ioengine=psync --size="${RAND_MB}M" --number_ios=200 --fallocate=none
  counted randwrite "random 4k write" 200 I/Os fio --name=rw --filename="$M/rand.dorvfs.1" --rw=randwrite \
    --bs=4k --direct=1 --ioengine=psync --size="${RAND_MB}M" --number_ios=200 --fallocate=none
  counted create "create files of 100 bytes" "$FILES" files create_files "$M/new.count"
  counted stat "stat files" "$FILES" files stat_files "$M/many.dorvfs.1"
  counted lsR "ls -lR" "$entries" entries ls -lR "$M/lsR.dorvfs.1"
  counted find "find" "$entries" entries find "$M/find.dorvfs.1"
  counted du "du -s" "$entries" entries du -s "$M/du.dorvfs.1"
  counted grep "grep -r" "$entries" entries grep_tree "$M/grep.dorvfs.1"
  mkdir "$M/untar.count"
  counted untar "untar" "$sources" entries tar -C "$M/untar.count" -xf "$W/source.tar"
  counted git "git status" "$sources" entries git -c safe.directory='*' -C "$M/repo.dorvfs.1" status --porcelain
  mkdir "$M/dbench.count"
  counted dbench "dbench 2 clients" "$DBENCH_SECONDS" s dbench -c "$DBENCH_LOAD" -D "$M/dbench.count" \
    -t "$DBENCH_SECONDS" 2
  exit 0
fi

# Each round starts one place further on in the list of places, and
# every second round goes through the list backwards: in one direction
# alone, each place always runs right after the same other one (dorvfs
# after before), and what that one leaves behind on the host (pages
# still being written back, say) falls on the same place every round.
for r in $(seq "$ROUNDS"); do
  n=${#FSES[@]}
  for i in $(seq 0 $((n - 1))); do
    j=$i
    [ $((r % 2)) -eq 0 ] && j=$((n - 1 - i))
    measure "${FSES[$(((r - 1 + j) % n))]}" "$r"
  done
done

declare -A T
median() {
  { grep -v fail "$1" 2>/dev/null || true; } | sort -g | awk '{ v[NR] = $1 } END { print (NR ? v[int((NR + 1) / 2)] : "fail") }'
}
WORKS=(seqwrite seqread randread randwrite create stat lsR find du grep untar git dbench)
for fs in "${FSES[@]}"; do
  for work in "${WORKS[@]}"; do T[$fs.$work]=$(median "$W/times.$fs.$work"); done
done

# Prints a row for the dorvfs place P: value per place in the given unit
# (a factor from seconds), then the two ratios of times.
row() {
  wanted "$2" || return 0
  local label=$1 key=$2 scale=$3 unit=$4 d=${T[$P.$2]} s=${T[sshfs.$2]} l=${T[local.$2]}
  local out=() v
  for v in "$d" "$s" "$l"; do
    if [ "$v" = fail ]; then out+=("-"); else out+=("$(printf '%.2f%s' "$(echo "$v * $scale" | bc -l)" "$unit")"); fi
  done
  local rs=- rl=-
  [ "$d" != fail ] && [ "$s" != fail ] && rs=$(printf '%.2f' "$(echo "$s / $d" | bc -l)")
  [ "$d" != fail ] && [ "$l" != fail ] && rl=$(printf '%.2f' "$(echo "$d / $l" | bc -l)")
  printf '%-44s %10s %10s %10s %8s %8s\n' "$label" "${out[@]}" "$rs" "$rl"
}
table() {
P=$1
echo
echo "$P ($2), sshfs and the host directory (local); median of $ROUNDS rounds;" \
  "load at the end $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-44s %10s %10s %10s %8s %8s\n' work "$P" sshfs local sshfs/d d/local
row "sequential write ${SIZE_MB} MiB (fio 1M, end_fsync)" seqwrite 1 s
row "sequential read ${SIZE_MB} MiB (fio 1M)" seqread 1 s
row "random 4k read, direct, ${RAND_MB} MiB, ${RAND_SECONDS}s" randread 1000000 us
row "random 4k write, direct" randwrite 1000000 us
row "create $FILES files of 100 bytes" create 1 s
row "stat $FILES files" stat 1 s
row "ls -lR of $(basename "$TREE")" lsR 1 s
row "find" find 1 s
row "du -s" du 1 s
row "grep -r" grep 1 s
row "untar of $(basename "$SOURCE") ($(tar -tf "$W/source.tar" | wc -l) entries)" untar 1 s
row "git status" git 1 s
row "dbench, 2 clients, ${DBENCH_SECONDS}s (s per MB)" dbench 1 s
}
table dorvfs "$BUILD"
[ -n "$COMPARE" ] && table before "$COMPARE"
places=(dorvfs sshfs)
[ -n "$COMPARE" ] && places+=(before)
for fs in "${places[@]}"; do
  wanted seqwrite || continue
  printf 'peak resident memory of %s during the sequential copies: %s MB\n' "$fs" \
    "$(median "$W/times.$fs.rss" | awk '{ printf "%.1f", $1 / 1024 }')"
done
echo "(sshfs/d: sshfs time / dorvfs time, above 1 means dorvfs is faster;"
echo " d/local: dorvfs time / time on the host directory, 1 is the limit;"
echo " random I/O in microseconds per operation, dbench in seconds per MB)"
