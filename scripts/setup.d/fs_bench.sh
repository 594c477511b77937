#!/usr/bin/env bash
# What bench/fs_bench.sh needs beyond the build's own tools: fio (sequential
# and random I/O), dbench, sshfs and an sshd to compare against, xauth for
# its private X server, bc, git and python3 for the works and the table,
# strace for its count of requests.
# Only what is missing is installed; safe to run again.
set -euo pipefail

missing=()
for p in fio dbench sshfs openssh-server openssh-client xauth bc git python3 strace; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi
