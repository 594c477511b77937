#!/usr/bin/env bash
# What the icaform integration tests need: a web server that runs CGI
# programs (lighttpd), an HTTP client (curl), Chromium, Node.js and, from
# the npm registry, playwright-core (pinned by its package-lock) to drive
# the system's Chromium. Only what is missing is installed; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/../.."

SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"

missing=()
for p in lighttpd curl chromium; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# Node may come from elsewhere than Debian's package; only its absence counts.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  # The tests start their own lighttpd on a loopback port; keep the
  # package's system service from being started by the installation.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod 755 "$policy"
    own_policy=1
  fi
  status=0
  $SUDO apt-get update -qq || status=$?
  if [ "$status" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" || status=$?
  fi
  [ "$own_policy" -eq 1 ] && $SUDO rm -f "$policy"
  [ "$status" -eq 0 ] || exit "$status"
fi

# playwright-core only talks to a browser given by path; it must never
# fetch a browser build of its own.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
dir=tests/icaform/browser
want=$(node -e 'console.log(require(process.argv[1]).packages["node_modules/playwright-core"].version)' \
  "$PWD/$dir/package-lock.json")
have=$(node -e 'try { console.log(require(process.argv[1]).version) } catch { console.log("none") }' \
  "$PWD/$dir/node_modules/playwright-core/package.json")
if [ "$want" != "$have" ]; then
  npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
fi
