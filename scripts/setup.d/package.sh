#!/usr/bin/env bash
# What scripts/package and its install test need: dpkg-dev (dpkg-shlibdeps
# finds the packages' library dependencies), file (CPack picks the programs
# out with it), lintian, man-db (the test reads the pages with man), xauth
# (the test's private X server takes a cookie) and desktop-file-utils (the
# test checks the autostart entry). Only what is missing is installed; safe
# to run again.
set -euo pipefail

missing=()
for p in dpkg-dev file lintian man-db xauth desktop-file-utils; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}"
fi
