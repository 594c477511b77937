// Remote calls on the host's user database and clock.
#include "bytes.h"
#include "rex_sys.h"
#include "rex_sys_calls.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <pwd.h>

// Appends a string and its NUL at *at if it fits before end; a missing
// field goes as its NUL alone.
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

static bool put_int(unsigned char **at, unsigned char *end, uint32_t v)
{
    if (end - *at < 4)
        return false;
    ZqPutBE32(*at, v);
    *at += 4;
    return true;
}

// This host's user database has no password-ageing or comment fields;
// both are sent empty.
int prepare_msg_from_passwd(const struct passwd *entry, unsigned char *out, int room,
                            int *length)
{
    unsigned char *at = out;
    unsigned char *end = out + (room > 0 ? room : 0);
    bool fits = put_field(&at, end, entry->pw_name) && put_field(&at, end, entry->pw_passwd) &&
                put_int(&at, end, static_cast<uint32_t>(entry->pw_uid)) &&
                put_int(&at, end, static_cast<uint32_t>(entry->pw_gid)) &&
                put_field(&at, end, "") &&    // ageing
                put_field(&at, end, "") &&    // comment
                put_field(&at, end, entry->pw_gecos) && put_field(&at, end, entry->pw_dir) &&
                put_field(&at, end, entry->pw_shell);
    if (!fits)
        return -1;
    *length = static_cast<int>(at - out);
    return 0;
}

// The reply for one user-database answer. No entry is answered with the
// host's error number as it stands; a record too long for a reply with the
// range error, as the library's own lookups report a buffer too small.
static void reply_passwd(const struct passwd *entry, unsigned char *reply, int *length)
{
    if (entry == nullptr) {
        prepare_err_msg(reply, length, errno);
        return;
    }
    int n;
    if (prepare_msg_from_passwd(entry, reply + 1, REX_MAX_REPLY - 1, &n) == -1) {
        prepare_err_msg(reply, length, ERANGE);
        return;
    }
    reply[0] = 0;
    *length = 1 + n;
}

// The enumeration is never rewound: each call gives the next entry for the
// life of the program.
void rex_sys_getpwent(const RexRequest *, unsigned char *reply, int *length)
{
    reply_passwd(getpwent(), reply, length);
}

void rex_sys_getpwuid(const RexRequest *req, unsigned char *reply, int *length)
{
    reply_passwd(getpwuid(static_cast<uid_t>(req->num[0])), reply, length);
}

// The name lies in the request; the entry is looked up before the reply is
// written over it.
void rex_sys_getpwnam(const RexRequest *req, unsigned char *reply, int *length)
{
    reply_passwd(getpwnam(req->str[0]), reply, length);
}

void prepare_msg_from_tm(const struct tm *t, unsigned char *out, int *length)
{
    const int fields[9] = {t->tm_sec,  t->tm_min,  t->tm_hour, t->tm_mday, t->tm_mon,
                           t->tm_year, t->tm_wday, t->tm_yday, t->tm_isdst};
    for (int k = 0; k < 9; k++)
        ZqPutBE32(out + 4 * k, static_cast<uint32_t>(fields[k]));
    *length = REX_TIME_RECORD;
}

void rex_sys_getgmtime(const RexRequest *, unsigned char *reply, int *length)
{
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        prepare_err_msg(reply, length, errno);
        return;
    }
    struct tm utc;
    if (gmtime_r(&now, &utc) == nullptr) {
        prepare_err_msg(reply, length, errno);
        return;
    }
    int n;
    reply[0] = 0;
    prepare_msg_from_tm(&utc, reply + 1, &n);
    *length = 1 + n;
}
