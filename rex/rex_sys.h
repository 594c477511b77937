// The remote system call service: call numbers, dispatch, the host-to-peer
// error map and the calls themselves.
#pragma once

#include <signal.h>

enum {
    SYSCALL_SYSTEM = 0,
    SYSCALL_FORKEXEC = 1,
    SYSCALL_FCNTL = 2,
    SYSCALL_RENAME = 3,
    SYSCALL_LINK = 4,
    SYSCALL_TRUNCATE = 5,
    SYSCALL_TMPNAM = 6,
    SYSCALL_GETPWENT = 7,
    SYSCALL_GETPWUID = 8,
    SYSCALL_GETPWNAM = 9,
    SYSCALL_SYMLINK = 10,
    SYSCALL_ACCESS = 11,
    SYSCALL_GETCWD = 12,
    SYSCALL_WAITPID = 13,
    SYSCALL_STATFS = 14,
    SYSCALL_READLINK = 15,
    SYSCALL_RMDIR = 16,
    SYSCALL_MKDIR = 17,
    SYSCALL_REMOVE = 18,
    SYSCALL_GETUID = 19,
    SYSCALL_SIGCHLDIGNORE = 20,
    SYSCALL_GETGMTIME = 21,
    SYSCALL_FORKEXECVP = 22,
    SYSCALL_COUNT = 23
};

extern const char *const sys_call_op[SYSCALL_COUNT];

// Pairs (peer code, host errno), ended by (-1, -1).
struct ErrMapEntry {
    int peer;
    int host;
};
extern const ErrMapEntry errmap[];
int rex_map_errno(int hostErrno);   // peer code; 91 when not listed

extern int ignore_SIGCHLD;          // non-zero while the peer asked to ignore SIGCHLD
extern struct sigaction sigstat2;   // SIGCHLD disposition saved when switching to ignore

// Performs the request in data and writes the reply over it. On entry
// *length is the number of request bytes received; on return it is the
// reply length. data has room for at least max(*length, 512) bytes.
void rex_system_call(unsigned char *data, int *length);
