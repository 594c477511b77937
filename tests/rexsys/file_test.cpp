// File and directory calls against a scratch directory.
#include "rexsys_support.h"

#include "rex_sys.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Each test gets a fresh directory from mkdtemp. TearDown removes it through the error_code
// overload, so a failed SetUp or a leftover entry cannot throw during cleanup.
class RexSysFile : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/rexsys-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Absolute paths inside the scratch directory, so the calls do not depend on the process's
    // working directory.
    std::string at(const std::string &name) const { return dir + "/" + name; }
    // The temporary stream is flushed and closed at the end of its statement, before chmod. chmod
    // then sets the exact mode, whatever the umask.
    void make_file(const std::string &name, const std::string &content, mode_t mode)
    {
        std::ofstream(at(name)) << content;
        ASSERT_EQ(chmod(at(name).c_str(), mode), 0);
    }
};

// Peer codes used below.
enum { P_ENOENT = 2, P_EACCES = 13, P_EEXIST = 17, P_ENOTDIR = 20, P_EINVAL = 22,
       P_ERANGE = 34, P_ENAMETOOLONG = 63, P_ENOTEMPTY = 66 };

// The rows share one directory and run in order, so each depends on the ones before. "d" is made
// and then removed; "f" becomes "g", which is linked as "h" and later removed. Moving a row
// changes the results that follow.
TEST_F(RexSysFile, SimpleCallsScript)
{
    make_file("f", "hello", 0644);
    ASSERT_EQ(mkdir(at("full").c_str(), 0755), 0);
    make_file("full/x", "", 0644);

    // expect <result> <call> <args>, run in order; 0 is the one-byte success.
    struct Row {
        int expect;
        unsigned call;
        // First path name, relative to the scratch directory; b is the second for two-path calls.
        std::string a;
        std::string b;
        // Mode, length or access mask, depending on the call.
        int n;
    };
    const Row script[] = {
        {0, SYSCALL_MKDIR, "d", "", 0755},
        {P_EEXIST, SYSCALL_MKDIR, "d", "", 0755},
        {P_ENOENT, SYSCALL_MKDIR, "none/d", "", 0755},
        {0, SYSCALL_RMDIR, "d", "", 0},
        {P_ENOENT, SYSCALL_RMDIR, "d", "", 0},
        {P_ENOTDIR, SYSCALL_RMDIR, "f", "", 0},
        {0, SYSCALL_RENAME, "f", "g", 0},
        {P_ENOENT, SYSCALL_RENAME, "f", "h", 0},
        {0, SYSCALL_LINK, "g", "h", 0},
        {P_EEXIST, SYSCALL_LINK, "g", "h", 0},
        {0, SYSCALL_SYMLINK, "missing", "s", 0},
        {P_ENOENT, SYSCALL_LINK, "missing", "l", 0},
        {P_EEXIST, SYSCALL_SYMLINK, "g", "s", 0},
        {0, SYSCALL_TRUNCATE, "g", "", 2},
        {P_EINVAL, SYSCALL_TRUNCATE, "g", "", -1},
        {P_ENOENT, SYSCALL_TRUNCATE, "nothing", "", 0},
        {0, SYSCALL_ACCESS, "g", "", R_OK},
        // Not granted even to the superuser: no execute bit at all.
        {P_EACCES, SYSCALL_ACCESS, "g", "", X_OK},
        {P_ENOENT, SYSCALL_ACCESS, "nothing", "", F_OK},
        {0, SYSCALL_REMOVE, "h", "", 0},
        {P_ENOENT, SYSCALL_REMOVE, "h", "", 0},
        {0, SYSCALL_MKDIR, "empty", "", 0700},
        {0, SYSCALL_REMOVE, "empty", "", 0},
        {P_ENOTEMPTY, SYSCALL_REMOVE, "full", "", 0},
        {P_ENOTEMPTY, SYSCALL_RMDIR, "full", "", 0},
    };
    for (const Row &r : script) {
        Bytes req;
        // The request layout differs by call: two paths; raw link contents plus a path; a path and
        // a number; or a single path.
        switch (r.call) {
        case SYSCALL_RENAME:
        case SYSCALL_LINK:
            req = request(r.call, {at(r.a), at(r.b)});
            break;
        case SYSCALL_SYMLINK:   // the contents are kept as given
            req = request(r.call, {r.a, at(r.b)});
            break;
        case SYSCALL_TRUNCATE:
        case SYSCALL_ACCESS:
        case SYSCALL_MKDIR:
            req = request(r.call, {at(r.a), r.n});
            break;
        default:
            req = request(r.call, {at(r.a)});
            break;
        }
        // Success is the single byte 0; failure is the error reply with the row's peer code.
        Bytes expected = r.expect == 0 ? Bytes{0} : error_reply(r.expect);
        EXPECT_EQ(call(req), expected) << sys_call_op[r.call] << " " << r.a << " " << r.b << " " << r.n;
    }

    // "g" held "hello" and was truncated to 2 bytes. "s" is a link to the relative name "missing",
    // which does not exist. The REMOVE of "empty" deleted a directory, while "full/x" survived the
    // refused removals.
    struct stat st;
    ASSERT_EQ(stat(at("g").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2);
    ASSERT_EQ(lstat(at("s").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(fs::read_symlink(at("s")), "missing");
    EXPECT_FALSE(fs::exists(at("empty")));
    EXPECT_TRUE(fs::exists(at("full/x")));
}

TEST_F(RexSysFile, ModeAndPermissionsPassedUnchanged)
{
    // A zero umask lets 0751 reach the directory unmasked. It is restored right after the call,
    // before any assertion could return early.
    mode_t old = umask(0);
    Bytes r = call(request(SYSCALL_MKDIR, {at("m"), 0751}));
    umask(old);
    EXPECT_EQ(r, Bytes{0});
    struct stat st;
    ASSERT_EQ(stat(at("m").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
}

// A request missing its mode, or whose second path lost its NUL, gets 22 and changes nothing: no
// directory is made and "f" is not renamed.
TEST_F(RexSysFile, TruncatedRequestPerformsNothing)
{
    make_file("f", "", 0644);
    Bytes noMode = request(SYSCALL_MKDIR, {at("d")});
    EXPECT_EQ(call(noMode), error_reply(P_EINVAL));
    EXPECT_FALSE(fs::exists(at("d")));

    Bytes cutTarget = request(SYSCALL_RENAME, {at("f"), at("g")});
    cutTarget.pop_back();
    EXPECT_EQ(call(cutTarget), error_reply(P_EINVAL));
    EXPECT_TRUE(fs::exists(at("f")));
}

// The reply is 0, the path, then a NUL, and the size asked for must cover path plus NUL. For
// "/tmp/x" that is 7, giving an 8-byte reply; 6 gives ERANGE. A size of 0 or below gives EINVAL,
// while INT_MAX still succeeds.
TEST_F(RexSysFile, GetCwd)
{
    std::string cwd = fs::current_path().string();
    int32_t exact = static_cast<int32_t>(cwd.size() + 1);

    Bytes expected{0};
    expected.insert(expected.end(), cwd.begin(), cwd.end());
    expected.push_back(0);
    EXPECT_EQ(call(request(SYSCALL_GETCWD, {exact})), expected);
    EXPECT_EQ(call(request(SYSCALL_GETCWD, {4096})), expected);
    EXPECT_EQ(call(request(SYSCALL_GETCWD, {INT_MAX})), expected);   // capped, not allocated

    EXPECT_EQ(call(request(SYSCALL_GETCWD, {exact - 1})), error_reply(P_ERANGE));
    EXPECT_EQ(call(request(SYSCALL_GETCWD, {1})), error_reply(P_ERANGE));
    for (int32_t bad : {0, -1, INT_MIN})
        EXPECT_EQ(call(request(SYSCALL_GETCWD, {bad})), error_reply(P_EINVAL)) << bad;
}

TEST_F(RexSysFile, GetCwdTooLongForReply)
{
    // A working directory whose path cannot travel in a reply gets the
    // range error, whatever size is asked for.
    std::string deep = dir;
    // The mkdtemp path is 18 characters and each level adds 61. The loop stops after nine levels
    // at 567 characters, past the length a reply can carry.
    while (deep.size() <= 520) {
        deep += "/" + std::string(60, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    std::string before = fs::current_path().string();
    ASSERT_EQ(chdir(deep.c_str()), 0);
    Bytes r = call(request(SYSCALL_GETCWD, {4096}));
    // The original working directory is restored before any assertion, so a failure does not leave
    // later tests in the deep directory.
    ASSERT_EQ(chdir(before.c_str()), 0);
    EXPECT_EQ(r, error_reply(P_ERANGE));
}

// The reply is 0, a big-endian length, then the link contents without a NUL. A size of 3 returns
// "abc", cut as readlink cuts. A non-link gives EINVAL, a missing name ENOENT, and a size of 0 or
// below EINVAL.
TEST_F(RexSysFile, ReadLink)
{
    ASSERT_EQ(symlink("abcdefgh", at("l").c_str()), 0);
    make_file("f", "", 0644);

    EXPECT_EQ(call(request(SYSCALL_READLINK, {at("l"), 3})), (Bytes{0, 0, 0, 0, 3, 'a', 'b', 'c'}));
    Bytes whole{0, 0, 0, 0, 8, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    EXPECT_EQ(call(request(SYSCALL_READLINK, {at("l"), 8})), whole);
    EXPECT_EQ(call(request(SYSCALL_READLINK, {at("l"), 1024})), whole);
    EXPECT_EQ(call(request(SYSCALL_READLINK, {at("l"), INT_MAX})), whole);

    EXPECT_EQ(call(request(SYSCALL_READLINK, {at("f"), 64})), error_reply(P_EINVAL));
    EXPECT_EQ(call(request(SYSCALL_READLINK, {at("none"), 64})), error_reply(P_ENOENT));
    for (int32_t bad : {0, -1, INT_MIN})
        EXPECT_EQ(call(request(SYSCALL_READLINK, {at("l"), bad})), error_reply(P_EINVAL)) << bad;
}

TEST_F(RexSysFile, ReadLinkLongerThanReply)
{
    std::string target(600, 't');
    ASSERT_EQ(symlink(target.c_str(), at("long").c_str()), 0);

    // Asked for at most what fits: cut as readlink cuts, filling the reply.
    Bytes r = call(request(SYSCALL_READLINK, {at("long"), 507}));
    // 512 bytes is 1 status byte + 4 length bytes + 507 content bytes, the most one reply holds.
    ASSERT_EQ(r.size(), 512u);
    EXPECT_EQ(be32(r, 1), 507);
    EXPECT_EQ(std::string(r.begin() + 5, r.end()), target.substr(0, 507));

    // Asked for more than a reply can carry: refused rather than cut.
    EXPECT_EQ(call(request(SYSCALL_READLINK, {at("long"), 508})), error_reply(P_ENAMETOOLONG));
    // Any size over 507 on a 600-byte target is refused rather than silently capped.
    EXPECT_EQ(call(request(SYSCALL_READLINK, {at("long"), 4096})), error_reply(P_ENAMETOOLONG));

    // Exactly 507 bytes still fit whatever size is asked for.
    ASSERT_EQ(symlink(std::string(507, 'u').c_str(), at("fits").c_str()), 0);
    // A 507-byte target fills the reply exactly, so a large size asked for is no obstacle.
    r = call(request(SYSCALL_READLINK, {at("fits"), 4096}));
    ASSERT_EQ(r.size(), 512u);
    EXPECT_EQ(be32(r, 1), 507);
}

TEST_F(RexSysFile, StatfsAgreesWithHost)
{
    // The reply is 0 followed by a 34-byte record.
    Bytes r = call(request(SYSCALL_STATFS, {dir}));
    ASSERT_EQ(r.size(), 35u);
    EXPECT_EQ(r[0], 0);
    struct statvfs st;
    ASSERT_EQ(statvfs(dir.c_str(), &st), 0);

    auto capped = [](unsigned long long v) { return static_cast<int32_t>(v > INT32_MAX ? INT32_MAX : v); };
    // Record offset k is reply offset k + 1.
    EXPECT_EQ(r[1], 0);
    EXPECT_EQ(r[2], 0);
    EXPECT_EQ(be32(r, 3), capped(st.f_bsize));
    // The host counts blocks in f_frsize units. The record counts in f_bsize units, capped at
    // INT32_MAX.
    EXPECT_EQ(be32(r, 7), capped(st.f_blocks * st.f_frsize / st.f_bsize));
    // Free and available counts change between the call and statvfs, so they are checked only
    // against each other and the totals.
    EXPECT_EQ(be32(r, 11), be32(r, 15));
    EXPECT_LE(be32(r, 11), be32(r, 7));
    EXPECT_EQ(be32(r, 19), capped(st.f_files));
    EXPECT_LE(be32(r, 23), be32(r, 19));
    // The last 8 bytes are zero.
    EXPECT_EQ(Bytes(r.begin() + 27, r.end()), Bytes(8, 0));

    EXPECT_EQ(call(request(SYSCALL_STATFS, {at("none")})), error_reply(P_ENOENT));
}

// Worked numbers: 8000 fragments × 1024 / 4096 = 2000 blocks. 4001 free fragments give 1000.25,
// truncated to 1000. That value fills both free fields although f_bavail is 3000. Files above
// INT32_MAX saturate to 0x7FFFFFFF.
TEST(RexSysStatfsRecord, PackedFromStatistics)
{
    struct statvfs st = {};
    st.f_bsize = 4096;
    st.f_frsize = 1024;       // counts come in fragments of 1 KiB
    st.f_blocks = 8000;
    st.f_bfree = 4001;
    st.f_bavail = 3000;
    st.f_files = 5000000000ull;   // more than the field carries
    st.f_ffree = 77;
    unsigned char out[40];
    // The 0xAA fill shows whether anything is written past the 34 record bytes.
    memset(out, 0xAA, sizeof out);
    int length = 0;
    prepare_msg_from_statfs(&st, out, &length);
    ASSERT_EQ(length, 34);
    Bytes rec(out, out + 34);
    EXPECT_EQ(out[34], 0xAA);
    EXPECT_EQ(rec, (Bytes{0, 0,                     // type: none on this host
                          0, 0, 0x10, 0x00,         // block size 4096
                          0, 0, 0x07, 0xD0,         // 2000 blocks of 4 KiB
                          0, 0, 0x03, 0xE8,         // 1000 free (4001 fragments, rounded down)
                          0, 0, 0x03, 0xE8,         // the same again
                          0x7F, 0xFF, 0xFF, 0xFF,   // file nodes, saturated
                          0, 0, 0, 77,              // free file nodes
                          0, 0, 0, 0, 0, 0, 0, 0}));   // no volume or pack name
}

TEST(RexSysTmpnam, FreshNamesInTempDirectory)
{
    // Each reply is 0, a name under /tmp/ with no embedded NUL, then a NUL. No file exists under
    // either name, and two calls give different names.
    Bytes a = call(request(SYSCALL_TMPNAM));
    Bytes b = call(request(SYSCALL_TMPNAM));
    for (const Bytes *r : {&a, &b}) {
        ASSERT_GE(r->size(), 3u);
        EXPECT_EQ((*r)[0], 0);
        EXPECT_EQ(r->back(), 0);
        std::string name(r->begin() + 1, r->end() - 1);
        EXPECT_EQ(name.size() + 2, r->size());
        EXPECT_EQ(name.find('\0'), std::string::npos);
        EXPECT_EQ(name.rfind("/tmp/", 0), 0u) << name;
        // symlink_status also counts a dangling link under that name as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(name))) << name;
    }
    EXPECT_NE(a, b);
}
