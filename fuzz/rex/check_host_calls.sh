#!/bin/sh
# Fails when the remote call handlers, as built for the rex fuzz target,
# still call a library function that is not on the list below: every call
# that reaches the machine must have been renamed to its stand-in (fake_*)
# by host_calls.h. Usage: check_host_calls.sh NM OBJECT...
nm=$1
shift
# Memory and string helpers, the checkers' and coverage runtime, and the
# program's own functions (C++ names) and globals are all that may remain.
allowed='^(fake_.*|_Z.*|__asan.*|__ubsan.*|__sanitizer.*|__sancov.*|__llvm.*|__start_.*|__stop_.*|__profc.*|__profd.*|malloc|free|memcpy|memmove|memset|memchr|memcmp|strlen|snprintf|sigemptyset|__errno_location|__stack_chk_fail|_GLOBAL_OFFSET_TABLE_|__tls_get_addr|errmap|ignore_SIGCHLD|sigstat2|rexSigchldHeld)$'
bad=$("$nm" -u "$@" | awk 'NF { print $NF }' | grep -v ':$' | sort -u | grep -Ev "$allowed" || true)
if [ -n "$bad" ]; then
  echo "rex fuzz target: the call handlers still reach these library functions directly:" >&2
  echo "$bad" >&2
  exit 1
fi
