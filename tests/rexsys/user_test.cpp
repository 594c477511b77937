// User-database and clock calls, and the records they carry.
#include "rexsys_support.h"

#include "bytes.h"
#include "rex_sys.h"

#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <pwd.h>
#include <set>
#include <string>
#include <unistd.h>

// A passwd record taken apart again; ok is false when it is malformed.
struct Record {
    bool ok = false;
    std::string name, passwd, ageing, comment, gecos, dir, shell;
    uint32_t uid = 0, gid = 0;
};

// Parses a record starting at from: name and passwd as NUL-ended strings, uid and gid as
// big-endian words, then ageing, comment, gecos, dir and shell as strings. ok is set only when
// every field parses and the shell's NUL is the last byte of the buffer.
static Record split(const Bytes &b, size_t from)
{
    Record r;
    size_t at = from;
    auto text = [&](std::string *s) {
        size_t end = at;
        while (end < b.size() && b[end] != 0)
            end++;
        // A string with no NUL before the end of the buffer fails instead of being cut short.
        if (end >= b.size())
            return false;
        s->assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(end));
        at = end + 1;
        return true;
    };
    auto word = [&](uint32_t *v) {
        if (at + 4 > b.size())
            return false;
        *v = ZqGetBE32(b.data() + at);
        at += 4;
        return true;
    };
    // The && chain stops at the first field that fails, so later fields stay empty.
    r.ok = text(&r.name) && text(&r.passwd) && word(&r.uid) && word(&r.gid) && text(&r.ageing) &&
           text(&r.comment) && text(&r.gecos) && text(&r.dir) && text(&r.shell) && at == b.size();
    return r;
}

TEST(RexSysPasswd, RecordLayoutWithEmptyGecos)
{
    struct passwd pw = {};
    pw.pw_name = const_cast<char *>("ann");
    pw.pw_passwd = const_cast<char *>("x");
    pw.pw_uid = 1000;
    pw.pw_gid = 100;
    pw.pw_gecos = const_cast<char *>("");
    pw.pw_dir = const_cast<char *>("/home/ann");
    pw.pw_shell = const_cast<char *>("/bin/sh");

    unsigned char out[64];
    int length = 0;
    ASSERT_EQ(prepare_msg_from_passwd(&pw, out, sizeof out, &length), 0);
    // The expected bytes are name and password with NULs, uid 1000 as 00 00 03 E8, gid 100 as 00
    // 00 00 64, three NULs for the empty ageing, comment and gecos, then dir, a NUL and shell.
    const char expected[] = "ann\0x\0\0\0\x03\xE8\0\0\0\x64\0\0\0/home/ann\0/bin/sh";
    ASSERT_EQ(length, static_cast<int>(sizeof expected));   // with the shell's NUL
    EXPECT_EQ(std::memcmp(out, expected, sizeof expected), 0);
    // The text is 3+1+9+7 characters because ageing, comment and gecos are empty. The 15 is seven
    // NULs plus the two 4-byte ids, giving 35 bytes in all.
    EXPECT_EQ(length, 3 + 1 + 0 + 0 + 0 + 9 + 7 + 15);

    // A missing gecos goes out like an empty one.
    pw.pw_gecos = nullptr;
    unsigned char again[64];
    int length2 = 0;
    ASSERT_EQ(prepare_msg_from_passwd(&pw, again, sizeof again, &length2), 0);
    EXPECT_EQ(Bytes(again, again + length2), Bytes(out, out + length));

    // A record that does not fit the room given is refused.
    EXPECT_EQ(prepare_msg_from_passwd(&pw, again, length - 1, &length2), -1);
    // Exactly the record's length, 35 bytes, is enough, so the limit counts the shell's NUL too.
    EXPECT_EQ(prepare_msg_from_passwd(&pw, again, length, &length2), 0);
}

TEST(RexSysPasswd, LookupsByNameAndId)
{
    // The expected fields come from the test's own account in the local user database.
    struct passwd *me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    std::string name = me->pw_name;
    uid_t uid = me->pw_uid;
    gid_t gid = me->pw_gid;
    std::string home = me->pw_dir;

    Bytes byName = call(request(SYSCALL_GETPWNAM, {name}));
    // The minimum is the status byte, seven NULs and two words: 1 + 7 + 8 = 16.
    ASSERT_GE(byName.size(), 16u);
    EXPECT_EQ(byName[0], 0);
    Record r = split(byName, 1);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.name, name);
    EXPECT_EQ(r.uid, uid);
    EXPECT_EQ(r.gid, gid);
    EXPECT_EQ(r.dir, home);
    // The reply's ageing and comment are expected empty whatever the local entry holds.
    EXPECT_EQ(r.ageing, "");
    EXPECT_EQ(r.comment, "");

    // A lookup by uid must give the same reply, byte for byte, as the lookup by name.
    EXPECT_EQ(call(request(SYSCALL_GETPWUID, {static_cast<int32_t>(uid)})), byName);
}

TEST(RexSysPasswd, MissingUserFails)
{
    Bytes r = call(request(SYSCALL_GETPWNAM, {"no-such-user-rexsys"}));
    // Failure is the 5-byte error reply: 0xFF and a 4-byte peer code whose value is not checked.
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], 0xFF);
}

TEST(RexSysPasswd, EnumerationWalksThenFails)
{
    std::set<std::string> seen;
    int entries = 0;
    // The cap of 100000 calls ends the loop if the enumeration never reports its end.
    for (; entries < 100000; entries++) {
        Bytes r = call(request(SYSCALL_GETPWENT));
        // A nonzero status byte ends the walk; only 0 marks an entry.
        if (r.at(0) != 0) {
            EXPECT_EQ(r.size(), 5u);
            break;
        }
        Record rec = split(r, 1);
        ASSERT_TRUE(rec.ok) << "entry " << entries;
        seen.insert(rec.name);
        struct passwd *pw = getpwnam(rec.name.c_str());
        ASSERT_NE(pw, nullptr) << rec.name;
        EXPECT_EQ(rec.uid, pw->pw_uid) << rec.name;
    }
    EXPECT_GE(entries, 1);
    EXPECT_EQ(seen.size(), static_cast<size_t>(entries));   // successive, distinct entries
    // The enumeration is not rewound: it keeps failing.
    for (int k = 0; k < 2; k++) {
        Bytes r = call(request(SYSCALL_GETPWENT));
        ASSERT_EQ(r.size(), 5u);
        EXPECT_EQ(r[0], 0xFF);
    }
}

TEST(RexSysTime, RecordForKnownInstant)
{
    time_t y2k = 946684800;   // 2000-01-01 00:00:00 UTC, a Saturday
    struct tm utc;
    ASSERT_NE(gmtime_r(&y2k, &utc), nullptr);
    unsigned char out[36];
    int length = 0;
    prepare_msg_from_tm(&utc, out, &length);
    ASSERT_EQ(length, 36);
    // The fields are, in order, sec, min, hour, mday, mon, year, wday, yday and isdst. January is
    // month 0, 2000 is year 100 counted from 1900, and Saturday is weekday 6.
    const int expected[9] = {0, 0, 0, 1, 0, 100, 6, 0, 0};
    for (int k = 0; k < 9; k++)
        EXPECT_EQ(static_cast<int32_t>(ZqGetBE32(out + 4 * k)), expected[k]) << "field " << k;
}

TEST(RexSysTime, GmTimeAgreesWithClock)
{
    time_t before = time(nullptr);
    Bytes r = call(request(SYSCALL_GETGMTIME));
    time_t after = time(nullptr);
    // The reply is a status byte and nine 4-byte fields, 1 + 36 = 37 bytes, with field k at offset
    // 1 + 4k.
    ASSERT_EQ(r.size(), 37u);
    EXPECT_EQ(r[0], 0);
    struct tm t = {};
    t.tm_sec = be32(r, 1);
    t.tm_min = be32(r, 5);
    t.tm_hour = be32(r, 9);
    t.tm_mday = be32(r, 13);
    t.tm_mon = be32(r, 17);
    t.tm_year = be32(r, 21);
    // The field at offset 33 is tm_isdst, which is 0 for UTC.
    EXPECT_EQ(be32(r, 33), 0);
    // timegm reads only the date and time set above and also fills in t.tm_wday and t.tm_yday,
    // which the last two checks compare with the reply.
    time_t sent = timegm(&t);
    // The instant must fall between the two whole-second clock readings taken around the call.
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, after);
    // Day of the week and of the year agree with the date.
    EXPECT_EQ(be32(r, 25), t.tm_wday);
    EXPECT_EQ(be32(r, 29), t.tm_yday);
}
