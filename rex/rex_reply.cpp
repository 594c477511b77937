// The rex replies on the wire, for both ends: status byte, the error-code
// table in its two directions, and the results and records replies carry.
#include "rex_wire.h"

#include "bytes.h"

#include <cerrno>
#include <cstring>

// --- error codes ---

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
    return REX_CODE_UNLISTED;
}

// Codes are unique in the table, so the first match is the only one.
int rex_errno_of_code(long code)
{
    for (const ErrMapEntry *e = errmap; e->peer != -1; e++)
        if (e->peer == code)
            return e->host;
    return 0;
}

void prepare_err_msg(unsigned char *reply, int *length, int hostErrno)
{
    reply[0] = REX_STATUS_ERR;
    ZqPutBE32(reply + 1, static_cast<uint32_t>(rex_map_errno(hostErrno)));
    *length = REX_ERR_REPLY;
}

// --- success replies ---

void rex_encode_words(unsigned char *reply, int *length, const int32_t *words, int n)
{
    reply[0] = REX_STATUS_OK;
    for (int k = 0; k < n; k++)
        ZqPutBE32(reply + 1 + 4 * k, static_cast<uint32_t>(words[k]));
    *length = 1 + 4 * n;
}

void rex_encode_text(unsigned char *reply, int *length, const char *text, size_t m)
{
    reply[0] = REX_STATUS_OK;
    memcpy(reply + 1, text, m);
    reply[1 + m] = 0;
    *length = static_cast<int>(m + 2);
}

void rex_encode_counted(unsigned char *reply, int *length, const void *bytes, int32_t n)
{
    reply[0] = REX_STATUS_OK;
    ZqPutBE32(reply + 1, static_cast<uint32_t>(n));
    if (n > 0)
        memcpy(reply + 5, bytes, static_cast<size_t>(n));
    *length = n + 5;
}

// --- reading replies ---

bool rex_decode_reply(const unsigned char *p, size_t n, RexReply *out)
{
    ZqCursor c = ZqCursorOf(p, n);
    unsigned char status = 0;
    if (p == nullptr || !ZqTakeU8(&c, &status) ||
        (status != REX_STATUS_OK && status != REX_STATUS_ERR))
        return false;
    *out = RexReply{status == REX_STATUS_OK, false, 0, c.p, ZqRemaining(c)};
    // An error reply normally carries its code; tmpnam's failure is the
    // status byte alone.
    if (!out->ok)
        out->hasCode = ZqTakeBEInt32(&c, &out->code);
    return true;
}

bool rex_reply_word(const RexReply &r, int index, int32_t *value)
{
    if (index < 0 || r.size / 4 <= static_cast<size_t>(index))
        return false;
    ZqCursor c = ZqCursorOf(r.results + 4 * index, 4);
    return ZqTakeBEInt32(&c, value);
}

bool rex_reply_text(const RexReply &r, const char **text)
{
    ZqCursor c = ZqCursorOf(r.results, r.size);
    return ZqTakeString(&c, text);
}

bool rex_reply_counted(const RexReply &r, const unsigned char **bytes, int32_t *count)
{
    ZqCursor c = ZqCursorOf(r.results, r.size);
    int32_t n = 0;
    if (!ZqTakeBEInt32(&c, &n) || n < 0 || !ZqTakeBytes(&c, static_cast<size_t>(n), bytes))
        return false;
    *count = n;
    return true;
}

// --- records ---

void rex_encode_statfs(const RexStatfs &st, unsigned char out[REX_STATFS_RECORD])
{
    out[0] = static_cast<unsigned char>(st.type >> 8);
    out[1] = static_cast<unsigned char>(st.type);
    ZqPutBE32(out + 2, st.bsize);
    ZqPutBE32(out + 6, st.blocks);
    ZqPutBE32(out + 10, st.bfree);
    ZqPutBE32(out + 14, st.bavail);
    ZqPutBE32(out + 18, st.files);
    ZqPutBE32(out + 22, st.ffree);
    memcpy(out + 26, st.names, sizeof st.names);
}

bool rex_decode_statfs(const unsigned char *p, size_t n, RexStatfs *out)
{
    ZqCursor c = ZqCursorOf(p, n);
    unsigned char hi = 0, lo = 0;
    const unsigned char *names = nullptr;
    RexStatfs st{};
    if (!ZqTakeU8(&c, &hi) || !ZqTakeU8(&c, &lo) || !ZqTakeBE32(&c, &st.bsize) ||
        !ZqTakeBE32(&c, &st.blocks) || !ZqTakeBE32(&c, &st.bfree) ||
        !ZqTakeBE32(&c, &st.bavail) || !ZqTakeBE32(&c, &st.files) ||
        !ZqTakeBE32(&c, &st.ffree) || !ZqTakeBytes(&c, sizeof st.names, &names))
        return false;
    st.type = static_cast<uint16_t>(hi << 8 | lo);
    memcpy(st.names, names, sizeof st.names);
    *out = st;
    return true;
}

void rex_encode_time(const int32_t fields[REX_TIME_FIELDS], unsigned char out[REX_TIME_RECORD])
{
    for (int k = 0; k < REX_TIME_FIELDS; k++)
        ZqPutBE32(out + 4 * k, static_cast<uint32_t>(fields[k]));
}

bool rex_decode_time(const unsigned char *p, size_t n, int32_t fields[REX_TIME_FIELDS])
{
    ZqCursor c = ZqCursorOf(p, n);
    int32_t v[REX_TIME_FIELDS];
    for (int k = 0; k < REX_TIME_FIELDS; k++)
        if (!ZqTakeBEInt32(&c, &v[k]))
            return false;
    memcpy(fields, v, sizeof v);
    return true;
}

// Appends a string and its NUL at *at if it fits before end; a missing
// string goes as its NUL alone.
static bool put_field(unsigned char **at, unsigned char *end, const char *s)
{
    size_t n = s != nullptr ? strlen(s) : 0;
    if (static_cast<size_t>(end - *at) < n + 1)
        return false;
    if (n > 0)
        memcpy(*at, s, n);
    (*at)[n] = 0;
    *at += n + 1;
    return true;
}

static bool put_word(unsigned char **at, unsigned char *end, int32_t v)
{
    if (end - *at < 4)
        return false;
    ZqPutBE32(*at, static_cast<uint32_t>(v));
    *at += 4;
    return true;
}

int rex_encode_passwd(const RexPasswd &pw, unsigned char *out, size_t room)
{
    unsigned char *at = out;
    unsigned char *end = out + room;
    bool fits = put_field(&at, end, pw.name) && put_field(&at, end, pw.passwd) &&
                put_word(&at, end, pw.uid) && put_word(&at, end, pw.gid) &&
                put_field(&at, end, pw.age) && put_field(&at, end, pw.comment) &&
                put_field(&at, end, pw.gecos) && put_field(&at, end, pw.dir) &&
                put_field(&at, end, pw.shell);
    return fits ? static_cast<int>(at - out) : -1;
}

bool rex_decode_passwd(const unsigned char *p, size_t n, RexPasswd *out)
{
    ZqCursor c = ZqCursorOf(p, n);
    RexPasswd pw{};
    if (!ZqTakeString(&c, &pw.name) || !ZqTakeString(&c, &pw.passwd) ||
        !ZqTakeBEInt32(&c, &pw.uid) || !ZqTakeBEInt32(&c, &pw.gid) ||
        !ZqTakeString(&c, &pw.age) || !ZqTakeString(&c, &pw.comment) ||
        !ZqTakeString(&c, &pw.gecos) || !ZqTakeString(&c, &pw.dir) ||
        !ZqTakeString(&c, &pw.shell))
        return false;
    *out = pw;
    return true;
}
