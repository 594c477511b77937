// The call table, the error map, the wire helpers, the request decoder on
// raw bytes and the not-served reply.
// gtest before the X headers, which define None and Bool.
#include <gtest/gtest.h>

#include "rexsys_support.h"

#include "bytes.h"
#include "rex_sys.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

// Requires sys_call_op[k] to name the constant whose value is k, for every k below SYSCALL_COUNT.
// Later tests print sys_call_op[full[0]] to label failures, so a reordered table would also
// mislabel them.
TEST(RexSysDispatch, CallNamesInCallNumberOrder)
{
    // The bound SYSCALL_COUNT makes the compiler reject more initializers than calls. Any fewer
    // would leave null entries, which EXPECT_STREQ reports as mismatches.
    static const char *const expected[SYSCALL_COUNT] = {
        "SYSCALL_SYSTEM",   "SYSCALL_FORKEXEC", "SYSCALL_FCNTL",         "SYSCALL_RENAME",
        "SYSCALL_LINK",     "SYSCALL_TRUNCATE", "SYSCALL_TMPNAM",        "SYSCALL_GETPWENT",
        "SYSCALL_GETPWUID", "SYSCALL_GETPWNAM", "SYSCALL_SYMLINK",       "SYSCALL_ACCESS",
        "SYSCALL_GETCWD",   "SYSCALL_WAITPID",  "SYSCALL_STATFS",        "SYSCALL_READLINK",
        "SYSCALL_RMDIR",    "SYSCALL_MKDIR",    "SYSCALL_REMOVE",        "SYSCALL_GETUID",
        "SYSCALL_SIGCHLDIGNORE", "SYSCALL_GETGMTIME", "SYSCALL_FORKEXECVP",
    };
    for (int k = 0; k < SYSCALL_COUNT; k++)
        EXPECT_STREQ(sys_call_op[k], expected[k]) << "call " << k;
}

TEST(RexSysDispatch, NotServedCallsGetCode92)
{
    // 2 is the position of SYSCALL_FCNTL in the table above. 23 is one past SYSCALL_FORKEXECVP.
    // 255 is the largest value the one call byte can carry. Each must get the error reply with
    // code 92.
    for (unsigned n : {2u, 23u, 100u, 255u}) {
        EXPECT_EQ(call(request(n)), error_reply(92)) << "call " << n;
        // Arguments, even malformed ones, are not looked at.
        EXPECT_EQ(call(request(n, {"x", 5})), error_reply(92)) << "call " << n;
        // Raw bytes not built by request(): the reply must come without the tail after the call
        // byte being decoded at all.
        EXPECT_EQ(call(Bytes{static_cast<unsigned char>(n), 'a', 'b'}), error_reply(92));
    }
}

// rex_map_errno turns a host error number into the peer's number. Host values with no entry, here
// 0 and -1, both come back as 91. EAGAIN and EWOULDBLOCK, which may share one host value, each
// give 11.
TEST(RexSysDispatch, ErrorCodesTranslatedByName)
{
    struct Row {
        int host;
        int peer;
    };
    // Each pair is host constant and expected peer code. The host's own values may differ from the
    // peer codes, so the map must be keyed by the constants rather than copying numbers across.
    static const Row rows[] = {
        {ENOENT, 2},       {EAGAIN, 11},  {EWOULDBLOCK, 11}, {ENOTSOCK, 38}, {ELOOP, 62},
        {ESTALE, 70},      {EOVERFLOW, 91}, {0, 91},         {ERANGE, 34},   {EINPROGRESS, 36},
        {ENAMETOOLONG, 63}, {ENOTEMPTY, 66}, {EUSERS, 68},   {EDEADLK, 78},  {EPROTO, 86},
        {ESTRPIPE, 92},    {EOPNOTSUPP, 45}, {-1, 91},
    };
    for (const Row &r : rows)
        EXPECT_EQ(rex_map_errno(r.host), r.peer) << "host error " << r.host;
}

// An error reply is 0xFF followed by the mapped peer code as a big-endian 32-bit integer. 0x26 is
// 38, the peer code the map gives ENOTSOCK.
TEST(RexSysDispatch, ErrorReplyBytes)
{
    // Five bytes: one marker byte plus four code bytes.
    unsigned char reply[5];
    int length = 0;
    prepare_err_msg(reply, &length, ENOTSOCK);
    EXPECT_EQ(Bytes(reply, reply + length), (Bytes{0xFF, 0x00, 0x00, 0x00, 0x26}));
}

// The table ends at a sentinel whose peer and host are both -1. Peer codes must rise in this exact
// order, with gaps at 67, 80 to 85 and 87 to 90.
TEST(RexSysDispatch, ErrorMapOrderAndEnd)
{
    // The peer codes in table order; this host names every error listed.
    std::vector<int> peers;
    const ErrMapEntry *e = errmap;
    for (; e->peer != -1; e++)
        peers.push_back(e->peer);
    EXPECT_EQ(e->host, -1);
    std::vector<int> expected;
    for (int k = 1; k <= 66; k++)
        expected.push_back(k);
    for (int k : {68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 86, 91, 92})
        expected.push_back(k);
    EXPECT_EQ(peers, expected);
    // In the unbroken run, entry k holds peer code k + 1. So entry 0 is peer 1 (EPERM) and entry
    // 33 is peer 34 (ERANGE).
    EXPECT_EQ(errmap[0].host, EPERM);
    EXPECT_EQ(errmap[33].host, ERANGE);
}

// The most significant byte goes first. A negative value travels as its two's-complement uint32_t:
// -2 is FF FF FF FE. It comes back negative only after the read value is cast to int32_t.
TEST(RexSysDispatch, WireIntegersBigEndian)
{
    unsigned char b[4];
    ZqPutBE32(b, 0x01020304u);
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(ZqGetBE32(b), 0x01020304u);
    ZqPutBE32(b, static_cast<uint32_t>(-2));
    EXPECT_EQ(Bytes(b, b + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(static_cast<int32_t>(ZqGetBE32(b)), -2);
}

// Parses a copy of the bytes held in memory of exactly their size, so that
// a read past the request lands outside the allocation.
static int parse(const Bytes &b, RexRequest *req)
{
    // At least one byte is allocated, so an empty request still has a valid pointer while the
    // length passed stays 0.
    std::unique_ptr<unsigned char[]> mem(new unsigned char[b.size() ? b.size() : 1]);
    if (!b.empty())
        std::memcpy(mem.get(), b.data(), b.size());
    return rex_parse_request(mem.get(), static_cast<int>(b.size()), req);
}

// A FORKEXEC request is the path, a count, then count NUL-terminated arguments packed back to
// back. req.args points at the first argument. "prog" with its NUL is 5 bytes, so "-x" starts at
// offset 5 and the empty string at 5 + 3 = 8.
TEST(RexSysParse, ExecRequestDecoded)
{
    Bytes b = request(SYSCALL_FORKEXEC, {"/bin/prog", 3, "prog", "-x", ""});
    // The decoder stops after the counted arguments, so the extra 'z' must not cause a rejection.
    b.push_back('z');   // trailing bytes are not part of the call
    std::unique_ptr<unsigned char[]> mem(new unsigned char[b.size()]);
    std::memcpy(mem.get(), b.data(), b.size());
    RexRequest req;
    ASSERT_EQ(rex_parse_request(mem.get(), static_cast<int>(b.size()), &req), 0);
    EXPECT_EQ(req.call, unsigned{SYSCALL_FORKEXEC});
    EXPECT_STREQ(req.str[0], "/bin/prog");
    EXPECT_EQ(req.argc, 3);
    ASSERT_NE(req.args, nullptr);
    EXPECT_STREQ(req.args, "prog");
    EXPECT_STREQ(req.args + 5, "-x");
    EXPECT_STREQ(req.args + 8, "");

    // With a count of 0 the decoder leaves args null rather than pointing at the end of the
    // request.
    ASSERT_EQ(parse(request(SYSCALL_FORKEXECVP, {"prog", 0}), &req), 0);
    EXPECT_EQ(req.argc, 0);
    EXPECT_EQ(req.args, nullptr);

    // Numbers decode as signed 32-bit values: the pid -1 and the options 1 come back unchanged.
    ASSERT_EQ(parse(request(SYSCALL_WAITPID, {-1, 1}), &req), 0);
    EXPECT_EQ(req.num[0], -1);
    EXPECT_EQ(req.num[1], 1);
}

// Each row drops or cuts a piece the call's layout needs, or gives a count the strings present
// cannot satisfy. Examples are negative counts, 3 with two strings, and INT_MAX with one. Every
// row must give EINVAL.
TEST(RexSysParse, MalformedRequestsRejected)
{
    struct Row {
        const char *what;
        Bytes bytes;
    };
    // cut removes bytes from the end. Dropping 1 from a request ending in a string removes only
    // that string's terminating NUL.
    auto cut = [](Bytes b, size_t drop) {
        b.resize(b.size() - drop);
        return b;
    };
    const Row rows[] = {
        {"empty request", {}},
        {"command without its NUL", cut(request(SYSCALL_SYSTEM, {"ls -l"}), 1)},
        {"second path without its NUL", cut(request(SYSCALL_RENAME, {"a", "b"}), 1)},
        {"second path missing", request(SYSCALL_LINK, {"a"})},
        {"mode missing", request(SYSCALL_MKDIR, {"dir"})},
        {"mode cut to 3 bytes", cut(request(SYSCALL_ACCESS, {"f", 4}), 1)},
        {"length missing", request(SYSCALL_TRUNCATE, {"f"})},
        {"options missing", request(SYSCALL_WAITPID, {12})},
        {"flag cut to 2 bytes", cut(request(SYSCALL_SIGCHLDIGNORE, {1}), 2)},
        {"user id missing", request(SYSCALL_GETPWUID)},
        {"name missing", request(SYSCALL_GETPWNAM)},
        {"size missing", request(SYSCALL_GETCWD)},
        {"readlink size missing", request(SYSCALL_READLINK, {"l"})},
        {"path only, no NUL", Bytes{SYSCALL_STATFS, '/', 't'}},
        {"count missing", request(SYSCALL_FORKEXEC, {"/bin/true"})},
        {"count -1", request(SYSCALL_FORKEXEC, {"/bin/true", -1, "true"})},
        {"count INT_MIN", request(SYSCALL_FORKEXECVP, {"true", INT_MIN})},
        {"count 3, two strings", request(SYSCALL_FORKEXEC, {"/bin/true", 3, "a", "b"})},
        {"count INT_MAX", request(SYSCALL_FORKEXECVP, {"true", INT_MAX, "a"})},
        {"last argument without its NUL", cut(request(SYSCALL_FORKEXEC, {"/bin/true", 2, "a", "b"}), 1)},
    };
    for (const Row &r : rows) {
        RexRequest req;
        EXPECT_EQ(parse(r.bytes, &req), EINVAL) << r.what;
    }
}

// Every proper prefix of a well-formed request lacks part of an argument,
// and the decoder must notice it without reading past the prefix.
TEST(RexSysParse, EveryTruncationRejected)
{
    const Bytes wellFormed[] = {
        request(SYSCALL_SYSTEM, {"echo hi"}),
        request(SYSCALL_FORKEXEC, {"/bin/echo", 2, "echo", "hi"}),
        request(SYSCALL_RENAME, {"old", "new"}),
        request(SYSCALL_LINK, {"a", "b"}),
        request(SYSCALL_TRUNCATE, {"f", 10}),
        request(SYSCALL_GETPWUID, {0}),
        request(SYSCALL_GETPWNAM, {"root"}),
        request(SYSCALL_SYMLINK, {"t", "l"}),
        request(SYSCALL_ACCESS, {"f", 4}),
        request(SYSCALL_GETCWD, {256}),
        request(SYSCALL_WAITPID, {-1, 1}),
        request(SYSCALL_STATFS, {"/"}),
        request(SYSCALL_READLINK, {"l", 64}),
        request(SYSCALL_RMDIR, {"d"}),
        request(SYSCALL_MKDIR, {"d", 0755}),
        request(SYSCALL_REMOVE, {"f"}),
        request(SYSCALL_SIGCHLDIGNORE, {1}),
        request(SYSCALL_FORKEXECVP, {"echo", 1, "echo"}),
    };
    // Every prefix of each well-formed request is decoded, from length 0 up to size - 1. Because
    // parse copies into an allocation of exactly that size, a read past the prefix leaves the
    // buffer.
    for (const Bytes &full : wellFormed) {
        RexRequest req;
        // full[0] is the call byte, which names the call in failure messages.
        ASSERT_EQ(parse(full, &req), 0) << sys_call_op[full[0]];
        for (size_t n = 0; n < full.size(); n++) {
            Bytes prefix(full.begin(), full.begin() + static_cast<long>(n));
            EXPECT_EQ(parse(prefix, &req), EINVAL) << sys_call_op[full[0]] << " cut to " << n;
        }
    }
}

// Calls that take no arguments decode from the one call byte alone.
TEST(RexSysParse, CallsWithoutArgumentsNeedOnlyTheCallByte)
{
    for (unsigned n : {SYSCALL_TMPNAM, SYSCALL_GETPWENT, SYSCALL_GETUID, SYSCALL_GETGMTIME}) {
        RexRequest req;
        EXPECT_EQ(parse(Bytes{static_cast<unsigned char>(n)}, &req), 0) << sys_call_op[n];
    }
}

// Any decode failure reaches the caller as the error reply carrying 22, with no call made. Cases
// are an empty request, a wait without options, a count of 5 with one string, and a command whose
// NUL was removed.
TEST(RexSysDispatch, MalformedRequestGetsInvalidArgumentReply)
{
    EXPECT_EQ(call(Bytes{}), error_reply(22));
    EXPECT_EQ(call(request(SYSCALL_WAITPID, {-1})), error_reply(22));
    EXPECT_EQ(call(request(SYSCALL_FORKEXEC, {"/bin/true", 5, "true"})), error_reply(22));
    Bytes noNul = request(SYSCALL_SYSTEM, {"exit 0"});
    noNul.pop_back();
    EXPECT_EQ(call(noNul), error_reply(22));
}
