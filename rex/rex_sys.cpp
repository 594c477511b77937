// Remote system call service: the call table, the map from host error
// numbers to the terminal's codes, the request decoder and the dispatcher.
// The calls themselves live in rex_sys_proc.cpp, rex_sys_file.cpp and
// rex_sys_user.cpp.
#include "rex.h"
#include "rex_sys.h"
#include "rex_sys_calls.h"

#include <cerrno>
#include <cstring>

int ignore_SIGCHLD = 0;      // set and cleared by SYSCALL_SIGCHLDIGNORE; read by the loop
struct sigaction sigstat2;   // written when a call switches SIGCHLD to ignore

const char *const sys_call_op[SYSCALL_COUNT] = {
    "SYSCALL_SYSTEM",        // 0
    "SYSCALL_FORKEXEC",      // 1
    "SYSCALL_FCNTL",         // 2
    "SYSCALL_RENAME",        // 3
    "SYSCALL_LINK",          // 4
    "SYSCALL_TRUNCATE",      // 5
    "SYSCALL_TMPNAM",        // 6
    "SYSCALL_GETPWENT",      // 7
    "SYSCALL_GETPWUID",      // 8
    "SYSCALL_GETPWNAM",      // 9
    "SYSCALL_SYMLINK",       // 10
    "SYSCALL_ACCESS",        // 11
    "SYSCALL_GETCWD",        // 12
    "SYSCALL_WAITPID",       // 13
    "SYSCALL_STATFS",        // 14
    "SYSCALL_READLINK",      // 15
    "SYSCALL_RMDIR",         // 16
    "SYSCALL_MKDIR",         // 17
    "SYSCALL_REMOVE",        // 18
    "SYSCALL_GETUID",        // 19
    "SYSCALL_SIGCHLDIGNORE", // 20
    "SYSCALL_GETGMTIME",     // 21
    "SYSCALL_FORKEXECVP",    // 22
};

// The terminal numbers errors as the classic UNIX list followed by the
// networking and STREAMS errors. Host errors are named, so each pair holds
// this host's value; a name the host does not define leaves its pair out.
// Scanning stops at the first match, so where two names share a value
// (EAGAIN and EWOULDBLOCK here) the earlier pair decides.
const ErrMapEntry errmap[] = {
    {1, EPERM},
    {2, ENOENT},
    {3, ESRCH},
    {4, EINTR},
    {5, EIO},
    {6, ENXIO},
    {7, E2BIG},
    {8, ENOEXEC},
    {9, EBADF},
    {10, ECHILD},
    {11, EAGAIN},
    {12, ENOMEM},
    {13, EACCES},
    {14, EFAULT},
#ifdef ENOTBLK
    {15, ENOTBLK},
#endif
    {16, EBUSY},
    {17, EEXIST},
    {18, EXDEV},
    {19, ENODEV},
    {20, ENOTDIR},
    {21, EISDIR},
    {22, EINVAL},
    {23, ENFILE},
    {24, EMFILE},
    {25, ENOTTY},
    {26, ETXTBSY},
    {27, EFBIG},
    {28, ENOSPC},
    {29, ESPIPE},
    {30, EROFS},
    {31, EMLINK},
    {32, EPIPE},
    {33, EDOM},
    {34, ERANGE},
    {35, EWOULDBLOCK},
    {36, EINPROGRESS},
    {37, EALREADY},
    {38, ENOTSOCK},
    {39, EDESTADDRREQ},
    {40, EMSGSIZE},
    {41, EPROTOTYPE},
    {42, ENOPROTOOPT},
    {43, EPROTONOSUPPORT},
#ifdef ESOCKTNOSUPPORT
    {44, ESOCKTNOSUPPORT},
#endif
    {45, EOPNOTSUPP},
#ifdef EPFNOSUPPORT
    {46, EPFNOSUPPORT},
#endif
    {47, EAFNOSUPPORT},
    {48, EADDRINUSE},
    {49, EADDRNOTAVAIL},
    {50, ENETDOWN},
    {51, ENETUNREACH},
    {52, ENETRESET},
    {53, ECONNABORTED},
    {54, ECONNRESET},
    {55, ENOBUFS},
    {56, EISCONN},
    {57, ENOTCONN},
#ifdef ESHUTDOWN
    {58, ESHUTDOWN},
#endif
#ifdef ETOOMANYREFS
    {59, ETOOMANYREFS},
#endif
    {60, ETIMEDOUT},
    {61, ECONNREFUSED},
    {62, ELOOP},
    {63, ENAMETOOLONG},
#ifdef EHOSTDOWN
    {64, EHOSTDOWN},
#endif
    {65, EHOSTUNREACH},
    {66, ENOTEMPTY},
#ifdef EUSERS
    {68, EUSERS},
#endif
    {70, ESTALE},
#ifdef EREMOTE
    {71, EREMOTE},
#endif
#ifdef ENOSTR
    {72, ENOSTR},
#endif
#ifdef ETIME
    {73, ETIME},
#endif
#ifdef ENOSR
    {74, ENOSR},
#endif
    {75, ENOMSG},
    {76, EBADMSG},
    {77, EIDRM},
    {78, EDEADLK},
    {79, ENOLCK},
    {86, EPROTO},
#ifdef ERESTART
    {91, ERESTART},
#endif
#ifdef ESTRPIPE
    {92, ESTRPIPE},
#endif
    {-1, -1},
};

// The not-served reply is built from this host error; it must map to 92.
#ifdef ESTRPIPE
static const int REX_NOT_SERVED = ESTRPIPE;
#else
#error "the not-served reply needs ESTRPIPE"
#endif

static_assert(int{REX_MAX_REPLY} == int{REX_MAX_PACKET}, "replies are bounded by the framing's largest packet");

int rex_map_errno(int hostErrno)
{
    for (const ErrMapEntry *e = errmap; e->peer != -1; e++)
        if (e->host == hostErrno)
            return e->peer;
    return 91;
}

uint32_t rex_get32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

void rex_put32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

void rex_reply_ok(unsigned char *reply, int *length)
{
    reply[0] = 0;
    *length = 1;
}

// Argument layout of each call after byte 0: 's' a NUL-terminated string,
// 'i' a 4-byte integer, 'v' a count followed by that many strings. A null
// layout marks a call that is not served; nothing past byte 0 is read.
static const char *const sys_call_args[SYSCALL_COUNT] = {
    "s",     // SYSTEM: command
    "sv",    // FORKEXEC: path, count, arguments
    nullptr, // FCNTL
    "ss",    // RENAME: old, new
    "ss",    // LINK: existing, new
    "si",    // TRUNCATE: path, length
    "",      // TMPNAM
    "",      // GETPWENT
    "i",     // GETPWUID: user id
    "s",     // GETPWNAM: name
    "ss",    // SYMLINK: contents, new
    "si",    // ACCESS: path, mode
    "i",     // GETCWD: size
    "ii",    // WAITPID: pid, options
    "s",     // STATFS: path
    "si",    // READLINK: path, size
    "s",     // RMDIR: path
    "si",    // MKDIR: path, mode
    "s",     // REMOVE: path
    "",      // GETUID
    "i",     // SIGCHLDIGNORE: flag
    "",      // GETGMTIME
    "sv",    // FORKEXECVP: path, count, arguments
};

static RexCallFn *const sys_call_fn[SYSCALL_COUNT] = {
    rex_sys_system,        // 0
    rex_sys_forkexec,      // 1
    nullptr,               // 2, not served
    rex_sys_rename,        // 3
    rex_sys_link,          // 4
    rex_sys_truncate,      // 5
    rex_sys_tmpnam,        // 6
    rex_sys_getpwent,      // 7
    rex_sys_getpwuid,      // 8
    rex_sys_getpwnam,      // 9
    rex_sys_link,          // 10, symbolic: the handler looks at the call number
    rex_sys_access,        // 11
    rex_sys_getcwd,        // 12
    rex_sys_waitpid,       // 13
    rex_sys_statfs,        // 14
    rex_sys_readlink,      // 15
    rex_sys_rmdir,         // 16
    rex_sys_mkdir,         // 17
    rex_sys_remove,        // 18
    rex_sys_getuid,        // 19
    rex_sys_sigchldignore, // 20
    rex_sys_getgmtime,     // 21
    rex_sys_forkexec,      // 22, searching PATH: the handler looks at the call number
};

// A cursor over the received request bytes; every take checks that what it
// reads lies before end.
struct ReqCursor {
    const unsigned char *p;
    const unsigned char *end;
};

static bool take_string(ReqCursor *c, const char **s)
{
    const void *nul = memchr(c->p, 0, static_cast<size_t>(c->end - c->p));
    if (nul == nullptr)
        return false;
    *s = reinterpret_cast<const char *>(c->p);
    c->p = static_cast<const unsigned char *>(nul) + 1;
    return true;
}

static bool take_int(ReqCursor *c, int32_t *v)
{
    if (c->end - c->p < 4)
        return false;
    *v = static_cast<int32_t>(rex_get32(c->p));
    c->p += 4;
    return true;
}

int rex_parse_request(const unsigned char *data, int length, RexRequest *req)
{
    *req = RexRequest{};
    if (length < 1)
        return EINVAL;
    req->call = data[0];
    if (req->call >= SYSCALL_COUNT || sys_call_args[req->call] == nullptr)
        return REX_NOT_SERVED;

    ReqCursor c = {data + 1, data + length};
    int nstr = 0;
    int nnum = 0;
    for (const char *a = sys_call_args[req->call]; *a != '\0'; a++) {
        switch (*a) {
        case 's':
            if (!take_string(&c, &req->str[nstr++]))
                return EINVAL;
            break;
        case 'i':
            if (!take_int(&c, &req->num[nnum++]))
                return EINVAL;
            break;
        case 'v': {
            int32_t n;
            if (!take_int(&c, &n) || n < 0 || n > c.end - c.p)
                return EINVAL;
            req->argc = n;
            req->args = n > 0 ? reinterpret_cast<const char *>(c.p) : nullptr;
            for (int32_t k = 0; k < n; k++) {
                const char *s;
                if (!take_string(&c, &s))
                    return EINVAL;
            }
            break;
        }
        }
    }
    // Bytes after the last argument are not part of the call and are ignored.
    return 0;
}

void rex_system_call(unsigned char *data, int *length)
{
    RexRequest req;
    int err = rex_parse_request(data, *length, &req);
    if (err != 0) {
        prepare_err_msg(data, length, err);
        return;
    }
    sys_call_fn[req.call](&req, data, length);
}
