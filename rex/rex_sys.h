// The remote system call service: call numbers, dispatch, the host-to-peer
// error map and the calls themselves.
#pragma once

#include <cstdint>
#include <signal.h>

struct passwd;
struct statvfs;
struct tm;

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

// Integers on the rex channel: 4 bytes, most significant first, at any
// offset. Signed values travel as their two's complement bits.
uint32_t rex_get32(const unsigned char *p);
void rex_put32(unsigned char *p, uint32_t v);

// A request decoded against the bytes actually received. Strings point
// into the request memory and end in a NUL found inside the request.
// Which slots a call fills follows its argument layout, in request order.
struct RexRequest {
    unsigned call;          // byte 0
    const char *str[2];     // string arguments
    int32_t num[2];         // integer arguments
    int argc;               // argument count of the two exec calls
    const char *args;       // first of argc consecutive strings; null when argc is 0
};

// 0 when the request is complete and well formed; otherwise the host error
// for the reply: ESTRPIPE for a call that is not served, EINVAL for a
// request that is too short, has a string without its NUL or a bad count.
int rex_parse_request(const unsigned char *data, int length, RexRequest *req);

// Records carried by replies.
enum {
    REX_MAX_REPLY = 512,        // largest reply the framing sends
    REX_STATFS_RECORD = 34,
    REX_TIME_RECORD = 36,
};

// Packs a file system's statistics into the 34-byte statfs record.
void prepare_msg_from_statfs(const struct statvfs *st, unsigned char *out, int *length);
// Packs a user-database entry into the passwd record. Returns -1 (nothing
// usable written) when the record would take more than room bytes.
int prepare_msg_from_passwd(const struct passwd *entry, unsigned char *out, int room,
                            int *length);
// Packs broken-down UTC into the nine-field time record.
void prepare_msg_from_tm(const struct tm *t, unsigned char *out, int *length);
