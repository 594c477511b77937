#!/usr/bin/env bash
# fs_bench: dorvfs against sshfs on the same host files over loopback, in
# one run. Starts a private Xvfb, the stand-in daemon and dorv -access dorv
# whose command mounts the host directory with dorvfs, and a private sshd
# on a loopback port (a key made for the run) for sshfs; times the same
# work on both mounts and prints a table. Run by hand as root (sshd and
# the mounts), from the build directory or with BUILD set:
#   bench/fs_bench.sh [size-MiB] [source-tree]
# Defaults: 1024 MiB and /usr/include/linux. ROUNDS (default 3) rounds are
# made, the two mounts taking turns at going first; each round works on
# trees of its own, so that neither mount finds them in its cache, and
# the table gives each work's median.
set -euo pipefail

BUILD=${BUILD:-$(pwd)}
SIZE_MB=${1:-1024}
TREE=${2:-/usr/include/linux}
FILES=${FILES:-10000}
ROUNDS=${ROUNDS:-3}
# scripts/setup installs these (sshd: openssh-server).
for tool in Xvfb xauth /usr/sbin/sshd sshfs fusermount3 ssh-keygen bc; do
  command -v "$tool" >/dev/null || { echo "fs_bench: $tool is missing" >&2; exit 1; }
done
for prog in driver/dorv terminal/dorvd terminal/dorvfs; do
  [ -x "$BUILD/$prog" ] || { echo "fs_bench: no $BUILD/$prog (set BUILD)" >&2; exit 1; }
done

W=$(mktemp -d /tmp/fs_bench.XXXXXX)
HOST=$W/host
mkdir -p "$HOST" "$W/mnt_dorvfs" "$W/mnt_sshfs" "$W/ssh"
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
  fusermount3 -u -z "$W/mnt_sshfs" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.5
  rm -rf "$W"
}
trap cleanup EXIT

echo "preparing: ${SIZE_MB} MiB file, $FILES files, tree $TREE" >&2
head -c $((SIZE_MB << 20)) /dev/urandom > "$HOST/big"
tar -C "$(dirname "$TREE")" -cf "$W/tree.tar" "$(basename "$TREE")"
for r in $(seq "$ROUNDS"); do
  for fs in dorvfs sshfs; do
    mkdir "$HOST/many.$fs.$r"
    (cd "$HOST/many.$fs.$r" && seq 1 "$FILES" | xargs touch)
    mkdir "$HOST/tree.$fs.$r" && tar -C "$HOST/tree.$fs.$r" -xf "$W/tree.tar"
  done
done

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
"$BUILD/driver/dorv" -display "$D" -access dorv /bin/sh -c \
  "'$BUILD/terminal/dorvfs' -r '$HOST' '$W/mnt_dorvfs' && while [ ! -e '$W/go' ]; do sleep 0.2; done; fusermount3 -u '$W/mnt_dorvfs'" &
dorv_pid=$!
for _ in $(seq 100); do grep -q " $W/mnt_dorvfs " /proc/mounts && break; sleep 0.1; done
grep -q " $W/mnt_dorvfs " /proc/mounts || { echo "fs_bench: dorvfs did not mount" >&2; exit 1; }

now() { date +%s.%N; }
# Runs the command, prints its seconds.
timed() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

declare -A T
# Each round's seconds per work and mount, one per line, for the medians.
record() { echo "$3" >> "$W/times.$1.$2"; }
measure() {
  local fs=$1 r=$2 M=$W/mnt_$1
  echo "round $r: $fs" >&2
  record "$fs" write "$(timed dd if="$HOST/big" of="$M/written" bs=1M status=none)"
  record "$fs" read "$(timed dd if="$M/big" of=/dev/null bs=1M status=none)"
  record "$fs" stat "$(timed sh -c "cd '$M/many.$fs.$r' && seq 1 $FILES | xargs stat")"
  record "$fs" lsR "$(timed ls -lR "$M/tree.$fs.$r")"
  mkdir "$M/untar.$r"
  record "$fs" untar "$(timed tar -C "$M/untar.$r" -xf "$W/tree.tar")"
  record "$fs" diff "$(timed diff -r "$TREE" "$M/tree.$fs.$r/$(basename "$TREE")")"
  cmp -s "$HOST/big" "$HOST/written" || echo "fs_bench: $fs wrote a different file" >&2
  rm -f "$HOST/written"; rm -rf "$HOST/untar.$r"
}
for r in $(seq "$ROUNDS"); do
  if [ $((r % 2)) -eq 1 ]; then measure dorvfs "$r"; measure sshfs "$r"
  else measure sshfs "$r"; measure dorvfs "$r"; fi
done
for fs in dorvfs sshfs; do
  for work in write read stat lsR untar diff; do
    T[$fs.$work]=$(sort -g "$W/times.$fs.$work" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
  done
done

printf '\n%-34s %10s %10s %8s\n' "work (${SIZE_MB} MiB, $FILES files, $(basename "$TREE")), median of $ROUNDS" dorvfs sshfs ratio
row() {
  local label=$1 key=$2 d=${T[dorvfs.$2]} s=${T[sshfs.$2]}
  printf '%-34s %9.2fs %9.2fs %7.2fx\n' "$label" "$d" "$s" "$(echo "$s / $d" | bc -l)"
}
row "sequential write" write
row "sequential read" read
row "stat of each file" stat
row "ls -lR of the tree" lsR
row "untar of the tree" untar
row "diff -r against the original" diff
printf '%-34s %9.0f %10.0f  MB/s write\n' "" "$(echo "$SIZE_MB * 1.048576 / ${T[dorvfs.write]}" | bc -l)" "$(echo "$SIZE_MB * 1.048576 / ${T[sshfs.write]}" | bc -l)"
printf '%-34s %9.0f %10.0f  MB/s read\n' "" "$(echo "$SIZE_MB * 1.048576 / ${T[dorvfs.read]}" | bc -l)" "$(echo "$SIZE_MB * 1.048576 / ${T[sshfs.read]}" | bc -l)"
echo "(ratio: sshfs time / dorvfs time; above 1 means dorvfs is faster)"
