// The handlers of the remote calls, shared between the files of the call
// service. Each performs one decoded request and writes the complete reply
// at reply, storing its length; reply has room for REX_MAX_REPLY bytes and
// may be the memory the request's strings still point into, so a handler
// reads its arguments before it writes the reply.
#pragma once

#include "rex_sys.h"

typedef void RexCallFn(const RexRequest *req, unsigned char *reply, int *length);

// Processes.
RexCallFn rex_sys_system, rex_sys_forkexec, rex_sys_waitpid, rex_sys_sigchldignore,
    rex_sys_getuid;
// Files and directories.
RexCallFn rex_sys_rename, rex_sys_link, rex_sys_truncate, rex_sys_tmpnam, rex_sys_access,
    rex_sys_getcwd, rex_sys_statfs, rex_sys_readlink, rex_sys_rmdir, rex_sys_mkdir,
    rex_sys_remove;
// Users and time.
RexCallFn rex_sys_getpwent, rex_sys_getpwuid, rex_sys_getpwnam, rex_sys_getgmtime;

// The reply that carries the status byte 0 alone.
void rex_reply_ok(unsigned char *reply, int *length);
