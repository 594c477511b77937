#!/usr/bin/env bash
# What the icaform integration tests need: a web server that runs CGI
# programs (lighttpd), an HTTP client (curl), Chromium, Node.js and, from
# the npm registry, playwright-core (pinned by its package-lock) to drive
# the system's Chromium. Only what is missing is installed; safe to run again.
set -euo pipefail
cd "$(dirname "$0")/../.."

pkgs=(
  lighttpd curl chromium
)
# Node may come from elsewhere than Debian's package; only its absence counts.
command -v node >/dev/null || pkgs+=(nodejs)
command -v npm >/dev/null || pkgs+=(npm)
# The tests start their own lighttpd on a loopback port: the package's
# system service is kept from being started by the installation.
. scripts/lib/install.sh
install_missing --no-recommends --no-services "${pkgs[@]}"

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
