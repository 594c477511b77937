// Remote calls on the host's user database and clock.
#include "rex_sys.h"
#include "rex_sys_calls.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <pwd.h>

// This host's user database has no password-ageing or comment fields;
// both are sent empty.
int prepare_msg_from_passwd(const struct passwd *entry, unsigned char *out, int room,
                            int *length)
{
    RexPasswd record = {entry->pw_name,
                        entry->pw_passwd,
                        static_cast<int32_t>(entry->pw_uid),
                        static_cast<int32_t>(entry->pw_gid),
                        "",   // ageing
                        "",   // comment
                        entry->pw_gecos,
                        entry->pw_dir,
                        entry->pw_shell};
    int n = rex_encode_passwd(record, out, room > 0 ? static_cast<size_t>(room) : 0);
    if (n < 0)
        return -1;
    *length = n;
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
    reply[0] = REX_STATUS_OK;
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
    const int32_t fields[REX_TIME_FIELDS] = {t->tm_sec,  t->tm_min,  t->tm_hour,
                                             t->tm_mday, t->tm_mon,  t->tm_year,
                                             t->tm_wday, t->tm_yday, t->tm_isdst};
    rex_encode_time(fields, out);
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
    reply[0] = REX_STATUS_OK;
    prepare_msg_from_tm(&utc, reply + 1, &n);
    *length = 1 + n;
}
