# Sourced by the scripts that set a machine up: installs the Debian
# packages that are not installed yet, and nothing when all are there.
#
#   install_missing [--no-recommends] [--no-services] PACKAGE...
#
# --no-recommends  leave the packages' recommendations out
# --no-services    keep the packages' system services from being started by
#                  the installation (tests start their own servers)
# Returns apt-get's status. MISSING holds the packages it found missing,
# for a caller that wants to say what it installs.

install_missing() {
  local recommends=1 services=1
  while [ $# -gt 0 ]; do
    case $1 in
      --no-recommends) recommends=0 ;;
      --no-services) services=0 ;;
      *) break ;;
    esac
    shift
  done
  MISSING=()
  local p
  for p in "$@"; do
    dpkg -s "$p" >/dev/null 2>&1 || MISSING+=("$p")
  done
  [ ${#MISSING[@]} -gt 0 ] || return 0

  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  # Another installation running (an unattended upgrade) is waited for,
  # not taken for a failure.
  local opts=(-o DPkg::Lock::Timeout=300 -y -qq)
  [ "$recommends" -eq 1 ] || opts+=(--no-install-recommends)
  # A policy that refuses every service start, put in place only for the
  # installation and only when the machine has none of its own.
  local policy=/usr/sbin/policy-rc.d own_policy=0
  if [ "$services" -eq 0 ] && [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    own_policy=1
  fi
  local status=0
  $sudo apt-get update -qq || status=$?
  if [ "$status" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get "${opts[@]}" install "${MISSING[@]}" || status=$?
  fi
  [ "$own_policy" -eq 1 ] && $sudo rm -f "$policy"
  return "$status"
}
