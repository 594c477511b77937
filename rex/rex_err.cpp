// The error reply and the map from host error numbers to the terminal's
// error codes.
#include "rex_err.h"

#include "bytes.h"

#include <cerrno>
#include <cstdint>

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
    // A disk quota exceeded, at the code the networking part of the list
    // (35 to 71) gives it, so that a program on the terminal learns it
    // rather than the untranslated 91.
#ifdef EDQUOT
    {69, EDQUOT},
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

int rex_map_errno(int hostErrno)
{
    for (const ErrMapEntry *e = errmap; e->peer != -1; e++)
        if (e->host == hostErrno)
            return e->peer;
    return 91;
}

void prepare_err_msg(unsigned char *reply, int *length, int hostErrno)
{
    reply[0] = 0xFF;
    ZqPutBE32(reply + 1, static_cast<uint32_t>(rex_map_errno(hostErrno)));
    *length = 5;
}
