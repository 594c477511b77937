// The remote system call service: dispatch and the calls themselves. The
// call numbers, argument layouts, request decoder, error reply and reply
// records are the wire's (rex_wire.h); the service sits above it and below
// the channel, which calls rex_system_call.
#pragma once

#include "rex_wire.h"

#include <cstdint>
#include <signal.h>

struct passwd;
struct statvfs;
struct tm;

extern int ignore_SIGCHLD;          // non-zero while the peer asked to ignore SIGCHLD
extern struct sigaction sigstat2;   // SIGCHLD disposition saved when switching to ignore
// Counts the calls that held SIGCHLD at its default action for a while: a
// child that ended meanwhile left no signal for the loop's handler, so the
// loop collects children when this has changed.
extern unsigned rexSigchldHeld;

// Performs the request in data and writes the reply over it. On entry
// *length is the number of request bytes received; on return it is the
// reply length. data has room for at least max(*length, 512) bytes.
void rex_system_call(unsigned char *data, int *length);

// Packs a file system's statistics into the 34-byte statfs record.
void prepare_msg_from_statfs(const struct statvfs *st, unsigned char *out, int *length);
// Packs a user-database entry into the passwd record. Returns -1 (nothing
// usable written) when the record would take more than room bytes.
int prepare_msg_from_passwd(const struct passwd *entry, unsigned char *out, int room,
                            int *length);
// Packs broken-down UTC into the nine-field time record.
void prepare_msg_from_tm(const struct tm *t, unsigned char *out, int *length);
