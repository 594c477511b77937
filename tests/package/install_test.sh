#!/usr/bin/env bash
# Installs the two Debian packages as an administrator does
# (apt-get install ./FILE.deb), checks the installed programs, their
# manual pages and dorvd's start-up hooks, then purges the packages and
# checks that nothing they brought is left behind. Runs as root (CI does);
# refuses to touch an installation of dorv that was there before.
#
# dorvd's hooks: a systemd user manager is not to be had on a CI machine,
# so the unit's ExecStart line and the autostart entry's Exec line are each
# run as the session would run them, with DISPLAY and XAUTHORITY naming a
# private Xvfb (free display, fresh cookie), and must serve a launch
# from the installed dorv.
#
# usage: install_test.sh DORV_DEB DORV_TERMINAL_DEB
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 DORV_DEB DORV_TERMINAL_DEB" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "$0: installs packages: run it as root" >&2; exit 2; }
debs=("$(realpath "$1")" "$(realpath "$2")")
pkgs=(dorv dorv-terminal)
version=$(dpkg-deb --field "${debs[0]}" Version)
unit=/usr/lib/systemd/user/dorvd.service
desktop=/usr/share/dorv/autostart/dorvd.desktop

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

for p in "${pkgs[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  if [ -n "$state" ] && [ "$state" != "not-installed" ]; then
    echo "$p is on this machine already ($state); this test installs and purges" \
         "it: remove it first (apt-get purge ${pkgs[*]})" >&2
    exit 1
  fi
done

tmp=$(mktemp -d)
xvfb_pid=""
installed=0
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  if [ "$installed" -eq 1 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${pkgs[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# What the packages hold, and which of those paths the machine had before
# (/usr/bin and the like): only the others must be gone after the purge.
for deb in "${debs[@]}"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\./|/|' -e 's|/$||' -e '/^$/d'
done | sort -u > "$tmp/contents"
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || echo "$path"
done < "$tmp/contents" > "$tmp/new"

apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 -y -qq "$@"
}
installed=1
apt_get install "${debs[@]}" >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log" >&2; echo "apt-get install failed" >&2; exit 1; }
pass "apt-get install ${debs[*]}"

dpkg -L "${pkgs[@]}" | sed -e '/^\/\.$/d' -e '/^$/d' | sort -u > "$tmp/listed"
if diff -u "$tmp/contents" "$tmp/listed" >"$tmp/diff"; then
  pass "dpkg -L lists what the packages hold"
else
  fail "dpkg -L differs from the packages' contents:"; cat "$tmp/diff" >&2
fi

# The installed programs, from their installed paths.
out=$(/usr/bin/dorv -v 2>&1) && [[ "$out" == *"$version"* ]] \
  && pass "dorv -v: $out" || fail "/usr/bin/dorv -v: '$out'"
out=$(/usr/bin/dorvd --version 2>&1) && [[ "$out" == *"$version"* ]] \
  && pass "dorvd --version: $out" || fail "/usr/bin/dorvd --version: '$out'"
for prog in icaform dorvrex dorvcp dorvhcmd; do
  [ -x "/usr/bin/$prog" ] || fail "/usr/bin/$prog is missing"
done
for prog in dorvrex dorvcp dorvhcmd; do
  out=$("/usr/bin/$prog" --version 2>&1) && [[ "$out" == *"$version"* ]] || fail "/usr/bin/$prog --version: '$out'"
done
# icaform as a web server runs it.
out=$(printf 'a=1' | CONTENT_LENGTH=3 /usr/bin/icaform | tr -d '\r') || true
[ "$out" = $'Content-type: application/x-ica\n\n[dummy header]\na=1' ] \
  && pass "icaform converts a form" || fail "/usr/bin/icaform wrote '$out'"

# Every installed page through man, and dorv's page read whole.
for page in $(grep '^/usr/share/man/man1/' "$tmp/contents" | sed -e 's|.*/||' -e 's|\.1\.gz$||'); do
  where=$(man -w "$page" 2>&1) && [ "$where" = "/usr/share/man/man1/$page.1.gz" ] \
    || fail "man -w $page: '$where'"
done
out=$(MANPAGER=cat MANWIDTH=80 man dorv 2>&1) && grep -q 'SECURITY' <<<"$out" && grep -q 'dorv' <<<"$out" \
  && pass "man dorv" || fail "man dorv: $(head -5 <<<"$out")"

# Installed, enabled for nobody: nothing of dorvd in the system-wide unit
# links or autostart directories.
found=$(find /etc/systemd /etc/xdg /usr/lib/systemd/user -name '*dorvd*' ! -path "$unit" 2>/dev/null || true)
[ -z "$found" ] && pass "dorvd is enabled for nobody" || fail "dorvd enabled system-wide: $found"
[ -f "$unit" ] || fail "$unit is missing"
[ -f "$desktop" ] || fail "$desktop is missing"

# The unit and the entry as systemd and the desktop read them, where the
# checkers are installed (systemd-analyze needs a runtime directory).
if command -v systemd-analyze >/dev/null; then
  mkdir -m 700 "$tmp/run"
  out=$(XDG_RUNTIME_DIR="$tmp/run" systemd-analyze --user verify "$unit" 2>&1) \
    && pass "systemd-analyze --user verify $unit" || fail "systemd-analyze --user verify: $out"
else
  echo "skipped: systemd-analyze is not installed"
fi
out=$(desktop-file-validate "$desktop" 2>&1) && pass "desktop-file-validate $desktop" \
  || fail "desktop-file-validate: $out"

# A private X server on a free display, protected by a fresh cookie. The
# server loads every cookie in its file whatever display it names; the
# clients' entry names the display it got.
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
export XAUTHORITY="$tmp/Xauthority"
xauth -q -f "$XAUTHORITY" add :0 . "$cookie" 2>/dev/null
exec 3>"$tmp/displayfd"
Xvfb -displayfd 3 -auth "$XAUTHORITY" -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
for _ in $(seq 300); do
  [ -s "$tmp/displayfd" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
[ -s "$tmp/displayfd" ] || { cat "$tmp/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
display=":$(tr -d '\n' <"$tmp/displayfd")"
xauth -q -f "$XAUTHORITY" add "$display" . "$cookie"

# The command line of a start-up hook, taken word by word; anything that
# its reader would expand first (systemd specifiers, quotes, variables,
# desktop field codes) is refused rather than guessed at.
hook_command() { # FILE KEY
  local lines
  lines=$(sed -n "s/^$2=//p" "$1")
  [ "$(grep -c . <<<"$lines")" -eq 1 ] || { echo "$1: not exactly one $2 line" >&2; return 1; }
  case "$lines" in
    *[%\"\'\$\\]*) echo "$1: $2 uses syntax this test does not expand: $lines" >&2; return 1 ;;
  esac
  printf '%s\n' "$lines"
}

# Starts the hook's command as the session would, with only the session's
# display variables; the installed dorv must launch through it. Then
# SIGTERM stops it with status 0.
run_hook() { # NAME FILE KEY
  local name=$1 line words pid status i
  line=$(hook_command "$2" "$3") || { fail "$name"; return; }
  read -ra words <<<"$line"
  [ "${words[0]}" = /usr/bin/dorvd ] || { fail "$name runs '${words[0]}', not the installed /usr/bin/dorvd"; return; }
  env -i PATH=/usr/bin:/bin HOME="$tmp" DISPLAY="$display" XAUTHORITY="$XAUTHORITY" \
    "${words[@]}" 2>"$tmp/$name.log" &
  pid=$!
  # dorvd names its window on the root window once it serves the display.
  for i in $(seq 300); do
    DISPLAY="$display" xprop -root _KAV_DORVD_WID 2>/dev/null | grep -q '= ' && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  status=0
  /usr/bin/dorv -display "$display" /bin/sh -c 'exit 3' || status=$?
  [ "$status" -eq 3 ] && pass "$name: $line serves a launch" \
    || fail "$name: dorv through '$line' ended with $status, not 3: $(cat "$tmp/$name.log")"
  kill -TERM "$pid" 2>/dev/null || true
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "$name: dorvd ended with $status after SIGTERM"
  # -v in the hook: the launch is in its log (the journal, for the unit).
  grep -q 'launched' "$tmp/$name.log" || fail "$name: no launch in dorvd's log: $(cat "$tmp/$name.log")"
}
run_hook unit "$unit" ExecStart
run_hook autostart "$desktop" Exec
kill "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true
xvfb_pid=""

# Purged, nothing that the packages brought is left.
apt_get purge "${pkgs[@]}" >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log" >&2; fail "apt-get purge failed"; }
installed=0
left=$(while read -r path; do
  if [ -e "$path" ] || [ -L "$path" ]; then echo "$path"; fi
done < "$tmp/new")
[ -z "$left" ] && pass "apt-get purge leaves nothing behind" || fail "left after the purge: $left"
for p in "${pkgs[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ -z "$state" ] || [ "$state" = not-installed ] || fail "$p is still known to dpkg as $state"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all package checks passed"
