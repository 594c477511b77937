// The typed rex calls on a carrier of the test's: the request each call
// builds, and how each kind of reply (success, error with and without its
// code, another status, too short, none at all) comes back.
#include "rexcalls.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string>
#include <vector>

namespace {

// Hex of bytes, "11 2f 64" style.
std::string hex(const unsigned char *p, int n)
{
    // Each byte is written as two hex digits with a space before every byte but the first. Three
    // characters and the NUL fit the four-byte buffer.
    std::string text;
    char two[4];
    for (int i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%s%02x", i ? " " : "", p[i]);
        text += two;
    }
    return text;
}

// Answers every request with reply (none when it is empty: -5), and
// keeps what was sent.
struct Fake {
    // reply is sent back for every request, and an empty reply means no reply at all. sent keeps
    // the hex of the last request, and calls counts how often the carrier ran.
    std::vector<unsigned char> reply;
    std::string sent;
    int calls = 0;
    TkRexCarrier carrier()
    {
        // The lambda captures this, so the Fake must outlive the carrier it returns. The reply is
        // cut to cap bytes when it is longer.
        return [this](const unsigned char *request, int length, unsigned char *into, int cap) {
            calls++;
            sent = hex(request, length);
            if (reply.empty())
                return -5;
            int n = static_cast<int>(reply.size()) < cap ? static_cast<int>(reply.size()) : cap;
            std::copy(reply.begin(), reply.begin() + n, into);
            return n;
        };
    }
};

TEST(RexCalls, EachCallBuildsItsRequest)
{
    struct Case {
        const char *name;
        std::function<TkRexResult(const TkRexCarrier &)> call;
        const char *request;
    };
    // w1, w2, text and st only take the outputs. Each case checks just the request bytes and the
    // error reply.
    int32_t w1 = 0, w2 = 0;
    std::string text;
    RexStatfs st;
    const char *const args[] = {"sh", "-c"};
    // Numbers in the requests are four bytes, high byte first, and strings end in NUL. For
    // example, 258 becomes 00 00 01 02, 0755 (493) becomes 00 00 01 ed and -1 becomes ff ff ff ff.
    // forkexec sends its path, then the argument count, then each argument.
    const Case cases[] = {
        {"rename", [](auto &c) { return tk_rex_rename(c, "/a", "/b"); }, "03 2f 61 00 2f 62 00"},
        {"link", [](auto &c) { return tk_rex_link(c, "/a", "/b"); }, "04 2f 61 00 2f 62 00"},
        {"symlink", [](auto &c) { return tk_rex_symlink(c, "t", "/l"); }, "0a 74 00 2f 6c 00"},
        {"truncate", [](auto &c) { return tk_rex_truncate(c, "/f", 258); },
         "05 2f 66 00 00 00 01 02"},
        {"access", [](auto &c) { return tk_rex_access(c, "/", 4); }, "0b 2f 00 00 00 00 04"},
        {"rmdir", [](auto &c) { return tk_rex_rmdir(c, "/d"); }, "10 2f 64 00"},
        {"mkdir", [](auto &c) { return tk_rex_mkdir(c, "/d", 0755); }, "11 2f 64 00 00 00 01 ed"},
        {"remove", [](auto &c) { return tk_rex_remove(c, "/f"); }, "12 2f 66 00"},
        {"sigchldignore", [](auto &c) { return tk_rex_sigchldignore(c, 1); }, "14 00 00 00 01"},
        {"readlink", [&](auto &c) { return tk_rex_readlink(c, "/l", 16, &text); },
         "0f 2f 6c 00 00 00 00 10"},
        {"system", [&](auto &c) { return tk_rex_system(c, "true", &w1); }, "00 74 72 75 65 00"},
        {"statfs", [&](auto &c) { return tk_rex_statfs(c, "/", &st); }, "0e 2f 00"},
        {"forkexec", [&](auto &c) { return tk_rex_forkexec(c, false, "/bin/sh", 2, args, &w1); },
         "01 2f 62 69 6e 2f 73 68 00 00 00 00 02 73 68 00 2d 63 00"},
        {"forkexecvp", [&](auto &c) { return tk_rex_forkexec(c, true, "true", 0, nullptr, &w1); },
         "16 74 72 75 65 00 00 00 00 00"},
        {"waitpid", [&](auto &c) { return tk_rex_waitpid(c, -1, 1, &w1, &w2); },
         "0d ff ff ff ff 00 00 00 01"},
        {"getuid", [&](auto &c) { return tk_rex_getuid(c, &w1); }, "13"},
        {"getcwd", [&](auto &c) { return tk_rex_getcwd(c, 20, &text); }, "0c 00 00 00 14"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Fake fake;
        // A lead byte of 0xff followed by the four-byte code 00 00 00 02, which every call must
        // read as an error with code 2.
        fake.reply = {0xff, 0, 0, 0, 2};
        TkRexResult r = c.call(fake.carrier());
        EXPECT_EQ(fake.sent, c.request);
        // Every call reads an error reply the same way.
        EXPECT_EQ(r.end, TK_REX_ERROR);
        EXPECT_TRUE(r.hasCode);
        EXPECT_EQ(r.code, 2);
    }
}

TEST(RexCalls, RepliesOfEveryKind)
{
    struct Case {
        std::vector<unsigned char> reply; // empty: none came
        TkRexEnd end;
        bool hasCode;
        int32_t waitStatus; // read when end is TK_REX_OK
    };
    // A lead byte of 0x00 followed by a four-byte word is OK: 00 00 03 00 gives 0x300, and a
    // trailing byte such as 0x99 is ignored. A lone 0xff is an error without a code. A word cut
    // short, or any other lead byte, is malformed. An empty reply is no reply.
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0x03, 0x00}, TK_REX_OK, false, 0x300},
        {{0x00, 0xff, 0xff, 0xff, 0xff, 0x99}, TK_REX_OK, false, -1},
        {{0xff, 0x00, 0x00, 0x00, 0x11}, TK_REX_ERROR, true, 0},
        {{0xff}, TK_REX_ERROR, false, 0},
        {{0x00, 0x00, 0x03}, TK_REX_MALFORMED, false, 0},
        {{0x07, 0x00, 0x00, 0x00, 0x00}, TK_REX_MALFORMED, false, 0},
        {{}, TK_REX_NO_REPLY, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(hex(c.reply.data(), static_cast<int>(c.reply.size())));
        Fake fake;
        fake.reply = c.reply;
        // The value 12345 stands in until the call writes the status.
        int32_t waitStatus = 12345;
        TkRexResult r = tk_rex_system(fake.carrier(), "x", &waitStatus);
        EXPECT_EQ(r.end, c.end);
        EXPECT_EQ(r.hasCode, c.hasCode);
        if (c.end == TK_REX_OK) {
            EXPECT_EQ(waitStatus, c.waitStatus);
        }
        if (c.end == TK_REX_NO_REPLY) {
            // With no reply, carried holds what the carrier returned, here -5.
            EXPECT_EQ(r.carried, -5);
        }
    }
}

TEST(RexCalls, ResultsAreReadIntoPlainValues)
{
    Fake fake;
    std::string text;
    // For readlink, the lead byte 0x00 is followed by a four-byte count (3) and then that many
    // bytes.
    fake.reply = {0x00, 0x00, 0x00, 0x00, 0x03, 'a', '/', 'b'};
    ASSERT_EQ(tk_rex_readlink(fake.carrier(), "/l", 100, &text).end, TK_REX_OK);
    EXPECT_EQ(text, "a/b");
    // A count larger than the bytes that came.
    fake.reply = {0x00, 0x00, 0x00, 0x00, 0x09, 'a'};
    EXPECT_EQ(tk_rex_readlink(fake.carrier(), "/l", 100, &text).end, TK_REX_MALFORMED);

    // For getcwd, the lead byte is followed by a NUL-terminated string. Without the NUL the reply
    // is malformed.
    fake.reply = {0x00, '/', 'h', 'o', 0x00};
    ASSERT_EQ(tk_rex_getcwd(fake.carrier(), 100, &text).end, TK_REX_OK);
    EXPECT_EQ(text, "/ho");
    fake.reply = {0x00, '/', 'h'}; // no NUL
    EXPECT_EQ(tk_rex_getcwd(fake.carrier(), 100, &text).end, TK_REX_MALFORMED);

    int32_t status = 0, pid = 0;
    // The status word 0x00000100 comes first, then the pid word 0x0000002a, which is 42.
    fake.reply = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2a};
    ASSERT_EQ(tk_rex_waitpid(fake.carrier(), -1, 0, &status, &pid).end, TK_REX_OK);
    EXPECT_EQ(status, 0x100);
    EXPECT_EQ(pid, 42);

    RexStatfs in{};
    in.bsize = 4096;
    in.blocks = 1000;
    in.bfree = 10;
    in.bavail = 10;
    in.files = 77;
    in.ffree = 7;
    unsigned char record[REX_STATFS_RECORD];
    // The reply is the lead byte 0x00 followed by the encoded record. With its last byte removed,
    // the record is one byte short and the reply is malformed.
    rex_encode_statfs(in, record);
    fake.reply = {0x00};
    fake.reply.insert(fake.reply.end(), record, record + sizeof record);
    RexStatfs out{};
    ASSERT_EQ(tk_rex_statfs(fake.carrier(), "/", &out).end, TK_REX_OK);
    EXPECT_EQ(out.bsize, 4096u);
    EXPECT_EQ(out.blocks, 1000u);
    EXPECT_EQ(out.files, 77u);
    fake.reply.pop_back();
    EXPECT_EQ(tk_rex_statfs(fake.carrier(), "/", &out).end, TK_REX_MALFORMED);
}

TEST(RexCalls, RequestsTooLongAreNotSent)
{
    Fake fake;
    fake.reply = {0x00, 0, 0, 0, 0};
    int32_t status = 0;
    // A command of REX_MAX_REQUEST characters cannot fit once the request's other bytes are added.
    // The call must fail before it reaches the carrier, so calls stays 0.
    std::string command(REX_MAX_REQUEST, 'x');
    EXPECT_EQ(tk_rex_system(fake.carrier(), command.c_str(), &status).end, TK_REX_TOO_LONG);
    EXPECT_EQ(fake.calls, 0);
}

TEST(RexCalls, RawRequestsGoAsTheyAre)
{
    // A raw request goes out byte for byte. Only a lead byte of 0xff is read as an error; any
    // other reply, even the single byte 0x42, counts as OK.
    const unsigned char request[] = {0x02, 0x01};
    struct Case {
        std::vector<unsigned char> reply;
        TkRexEnd end;
    };
    const Case cases[] = {
        {{0x00, 0x01}, TK_REX_OK},
        {{0xff, 0x00, 0x00, 0x00, 0x5c}, TK_REX_ERROR},
        {{0x42}, TK_REX_OK},
        {{}, TK_REX_NO_REPLY},
    };
    for (const Case &c : cases) {
        Fake fake;
        fake.reply = c.reply;
        EXPECT_EQ(tk_rex_raw(fake.carrier(), request, sizeof request).end, c.end);
        EXPECT_EQ(fake.sent, "02 01");
    }
}

} // namespace
