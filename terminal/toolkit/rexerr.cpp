// Peer error codes of the rex channel and the local errors they stand for.
// The host fills its error reply from its own table of (code, host error)
// pairs; this is the same list read the other way, in the host's order.
#include "rexerr.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

struct PeerError {
    long code;
    int local;
};

// Codes 1 to 34 are the classic numbers EPERM to ERANGE; the others follow
// the host's table. Codes it never sends (67, 80 to 85, 87 to 90) are
// missing here too.
const PeerError peerErrors[] = {
    {1, EPERM},          {2, ENOENT},         {3, ESRCH},           {4, EINTR},
    {5, EIO},            {6, ENXIO},          {7, E2BIG},           {8, ENOEXEC},
    {9, EBADF},          {10, ECHILD},        {11, EAGAIN},         {12, ENOMEM},
    {13, EACCES},        {14, EFAULT},        {15, ENOTBLK},        {16, EBUSY},
    {17, EEXIST},        {18, EXDEV},         {19, ENODEV},         {20, ENOTDIR},
    {21, EISDIR},        {22, EINVAL},        {23, ENFILE},         {24, EMFILE},
    {25, ENOTTY},        {26, ETXTBSY},       {27, EFBIG},          {28, ENOSPC},
    {29, ESPIPE},        {30, EROFS},         {31, EMLINK},         {32, EPIPE},
    {33, EDOM},          {34, ERANGE},        {35, EWOULDBLOCK},    {36, EINPROGRESS},
    {37, EALREADY},      {38, ENOTSOCK},      {39, EDESTADDRREQ},   {40, EMSGSIZE},
    {41, EPROTOTYPE},    {42, ENOPROTOOPT},   {43, EPROTONOSUPPORT}, {44, ESOCKTNOSUPPORT},
    {45, EOPNOTSUPP},    {46, EPFNOSUPPORT},  {47, EAFNOSUPPORT},   {48, EADDRINUSE},
    {49, EADDRNOTAVAIL}, {50, ENETDOWN},      {51, ENETUNREACH},    {52, ENETRESET},
    {53, ECONNABORTED},  {54, ECONNRESET},    {55, ENOBUFS},        {56, EISCONN},
    {57, ENOTCONN},      {58, ESHUTDOWN},     {59, ETOOMANYREFS},   {60, ETIMEDOUT},
    {61, ECONNREFUSED},  {62, ELOOP},         {63, ENAMETOOLONG},   {64, EHOSTDOWN},
    {65, EHOSTUNREACH},  {66, ENOTEMPTY},     {68, EUSERS},         {69, EDQUOT},
    {70, ESTALE},        {71, EREMOTE},       {72, ENOSTR},         {73, ETIME},
    {74, ENOSR},         {75, ENOMSG},        {76, EBADMSG},        {77, EIDRM},
    {78, EDEADLK},       {79, ENOLCK},        {86, EPROTO},         {91, ERESTART},
    {92, ESTRPIPE},
};

} // namespace

int rexerr_local(long code)
{
    for (const PeerError &e : peerErrors)
        if (e.code == code)
            return e.local;
    return 0;
}

const char *rexerr_text(long code, char *buf, size_t cap)
{
    if (cap == 0)
        return buf;
    // Two codes mean more than their names: the host sends 91 for every
    // error of its own that its table does not list, and 92 for a call it
    // does not serve.
    if (code == 91)
        snprintf(buf, cap, "an error the host could not translate (code 91)");
    else if (code == 92)
        snprintf(buf, cap, "call not served by the host (code 92)");
    else if (int local = rexerr_local(code); local != 0)
        snprintf(buf, cap, "%s", strerror(local));
    else
        snprintf(buf, cap, "host error code %ld", code);
    return buf;
}
