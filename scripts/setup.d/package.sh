#!/usr/bin/env bash
# What scripts/package and its install test need: dpkg-dev (dpkg-shlibdeps
# finds the packages' library dependencies), file (CPack picks the programs
# out with it), lintian, man-db (the test reads the pages with man), xauth
# (the test's private X server takes a cookie) and desktop-file-utils (the
# test checks the autostart entry). Only what is missing is installed; safe
# to run again.
set -euo pipefail

pkgs=(
  dpkg-dev file lintian man-db xauth desktop-file-utils
)
. "$(dirname "$0")/../lib/install.sh"
install_missing --no-recommends "${pkgs[@]}"
