// The file access server's pure parts: admission by display name, request
// header decoding and checks, open flags, reply and status encoding, and
// readnb on a socket pair.
#include <gtest/gtest.h>  // before the X headers, whose macros clash with it

#include "access.h"

#include <arpa/inet.h>
#include <climits>
#include <fcntl.h>
#include <string.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

uint32_t addr(const char *dotted)
{
    return inet_addr(dotted);
}

TEST(AccessAdmission, HostPartOfDisplayName)
{
    struct Case {
        std::string display;
        const char *peer;
        bool admitted;
    };
    const Case cases[] = {
        {"127.0.0.1:0", "127.0.0.1", true},
        {"127.0.0.1:0", "127.0.0.2", false},
        {"127.0.0.1:12.3", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.1", true},          // no colon: the whole name
        {"localhost:0", "127.0.0.1", true},        // resolved by name
        {"localhost:0", "127.0.0.2", false},
        {":0", "127.0.0.1", false},                // empty host part admits nobody
        {":0", "0.0.0.0", false},
        {"", "127.0.0.1", false},
        {"no-such-host.invalid:0", "127.0.0.1", false},
        {"no-such-host.invalid:0", "0.0.0.0", false},
        {std::string(300, 'a') + ":0", "127.0.0.1", false},
        // A long host part is refused whole, never cut down to a prefix that
        // might name some other address.
        {"127.0.0.1" + std::string(300, ' ') + ":0", "127.0.0.1", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dorvAccess_admit(c.display.c_str(), addr(c.peer)), c.admitted)
            << "display \"" << c.display.substr(0, 40) << "\" peer " << c.peer;
    EXPECT_FALSE(dorvAccess_admit(nullptr, addr("127.0.0.1")));
}

TEST(AccessAdmission, TerminalAddressInNetworkOrder)
{
    EXPECT_EQ(dorvAccess_terminalAddress("10.1.2.3:0"), addr("10.1.2.3"));
    EXPECT_EQ(dorvAccess_terminalAddress("localhost:0"), addr("127.0.0.1"));
    EXPECT_EQ(dorvAccess_terminalAddress(":0"), 0u);
    EXPECT_EQ(dorvAccess_terminalAddress("no-such-host.invalid:0"), 0u);
}

DrvRequest decode(unsigned char version, unsigned char op, int32_t arg = 0, int32_t handle = 0)
{
    unsigned char bytes[DRV_REQUEST_SIZE] = {version, op, 0xEE, 0xEE};
    memcpy(bytes + 4, &arg, 4);
    memcpy(bytes + 8, &handle, 4);
    DrvRequest req;
    EXPECT_TRUE(drv_decode_request(bytes, sizeof bytes, &req));
    return req;
}

TEST(AccessRequest, DecodeNeedsTwelveBytes)
{
    unsigned char bytes[DRV_REQUEST_SIZE] = {};
    DrvRequest req;
    for (size_t n = 0; n < DRV_REQUEST_SIZE; n++)
        EXPECT_FALSE(drv_decode_request(bytes, n, &req)) << n;
    EXPECT_TRUE(drv_decode_request(bytes, sizeof bytes, &req));
}

TEST(AccessRequest, DecodeWordsInNativeOrder)
{
    DrvRequest req = decode(2, DRV_LSEEK, -5, 0x01020304);
    EXPECT_EQ(req.version, 2);
    EXPECT_EQ(req.op, DRV_LSEEK);
    EXPECT_EQ(req.arg, -5);
    EXPECT_EQ(req.handle, 0x01020304);
}

TEST(AccessRequest, VersionAndOpChecks)
{
    struct Case {
        unsigned char version, op;
        int32_t refusal;
    };
    const Case cases[] = {
        {0, DRV_BYTEORDER, 0},
        {2, DRV_BYTEORDER, 0},
        {0x80, DRV_BYTEORDER, 0},   // negative as a signed byte
        {0xFF, DRV_BYTEORDER, 0},
        {3, DRV_BYTEORDER, DRV_ERR_VERSION},
        {0x7F, DRV_BYTEORDER, DRV_ERR_VERSION},
        {3, 0, DRV_ERR_VERSION},     // the version is looked at first
        {2, 0, -1},
        {2, 14, -1},
        {2, 0x7F, -1},
        {2, 0x80, -1},
        {2, 0xFF, -1},
        {2, DRV_OPEN, 0},
        {2, DRV_REWINDDIR, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(drv_check_request(decode(c.version, c.op)), c.refusal)
            << "version " << int(c.version) << " op " << int(c.op);
}

TEST(AccessRequest, LengthAndCountBounds)
{
    struct Case {
        unsigned char op;
        int32_t arg;
        bool fits;
    };
    const Case cases[] = {
        {DRV_OPEN, 0, true},
        {DRV_OPEN, DRV_PATH_MAX, true},
        {DRV_OPEN, DRV_PATH_MAX + 1, false},
        {DRV_OPEN, -1, false},
        {DRV_OPEN, INT32_MIN, false},
        {DRV_OPEN, INT32_MAX, false},   // L + 8 would wrap
        {DRV_READ, 0, true},
        {DRV_READ, 1 << 24, true},
        {DRV_READ, INT32_MAX, true},      // served in chunks, whatever the count
        {DRV_READ, -1, false},
        {DRV_READ, INT32_MIN, false},
        {DRV_WRITE, -1, false},
        {DRV_WRITE, INT32_MAX, true},     // taken in pieces
        {DRV_WRITE, 4096, true},
        {DRV_LSEEK, -1, true},           // not a length: passed to the host
        {DRV_FTRUNCATE, INT32_MIN, true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dorvDrv_argFits(decode(2, c.op, c.arg)), c.fits)
            << "op " << int(c.op) << " arg " << c.arg;
}

TEST(AccessRequest, HostOpenFlags)
{
    struct Case {
        int32_t flags;
        int host;
    };
    const Case cases[] = {
        {0, O_RDONLY},
        {1, O_WRONLY},
        {2, O_RDWR},
        {DRV_O_CREAT | 1, O_CREAT | O_WRONLY},
        {DRV_O_TRUNC | 2, O_TRUNC | O_RDWR},
        {DRV_O_DIRECTORY | DRV_O_NOSTAT, O_RDONLY},
        // Append, exclusive and the like are never requested of the host.
        {static_cast<int32_t>(0xFFFFFFFF & ~0x3), O_CREAT | O_TRUNC},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dorvDrv_hostOpenFlags(c.flags), c.host) << std::hex << c.flags;
}

TEST(AccessReply, HeaderBytes)
{
    unsigned char out[DRV_REPLY_SIZE];
    memset(out, 0xAA, sizeof out);
    drv_encode_reply(out, DRV_ERR_INCOMPLETE);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_EQ(out[3], 0);
    int32_t status;
    memcpy(&status, out + 4, 4);
    EXPECT_EQ(status, -4849673);
    EXPECT_EQ(DRV_ERR_VERSION, -4849674);
}

int32_t statWord(const unsigned char *record, int index)
{
    int32_t v;
    memcpy(&v, record + 4 * index, 4);
    return v;
}

TEST(AccessReply, StatRecordFields)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_dev = 0x1234;
    st.st_ino = 0x123456789ULL;      // wide: keeps its low 32 bits
    st.st_mode = 0100644;
    st.st_nlink = 3;
    st.st_uid = 1000;
    st.st_gid = 100;
    st.st_rdev = 0;
    st.st_size = INT32_MAX;
    st.st_atime = 1000;
    st.st_mtime = 0x100000000LL;     // past 2038: held at the bound
    st.st_ctime = -0x100000000LL;
    st.st_blksize = 4096;
    st.st_blocks = 8;
    unsigned char record[DRV_STAT_SIZE];
    ASSERT_EQ(dorvDrv_encodeStat(st, record), 0);
    const int32_t expected[] = {0x1234, 0x23456789, 0100644, 3, 1000, 100, 0,
                                INT32_MAX, 1000, INT32_MAX, INT32_MIN, 4096, 8};
    for (int i = 0; i < 13; i++)
        EXPECT_EQ(statWord(record, i), expected[i]) << "word " << i;
}

TEST(AccessReply, StatRefusesSizePastTwoGiB)
{
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_size = static_cast<off_t>(INT32_MAX) + 1;
    unsigned char record[DRV_STAT_SIZE];
    memset(record, 0x5A, sizeof record);
    EXPECT_EQ(dorvDrv_encodeStat(st, record), EOVERFLOW);
    EXPECT_EQ(record[0], 0x5A);
}

TEST(AccessReadnb, ExactCountOrFailure)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    char buf[16];
    EXPECT_EQ(readnb(pair[0], buf, 0), 0);
    EXPECT_EQ(readnb(pair[0], buf, -1), -1);

    // Bytes arriving in two writes are gathered into one result.
    ASSERT_EQ(write(pair[1], "abc", 3), 3);
    ASSERT_EQ(write(pair[1], "defg", 4), 4);
    EXPECT_EQ(readnb(pair[0], buf, 7), 7);
    EXPECT_EQ(std::string(buf, 7), "abcdefg");

    // The end of the stream before the count is a failure.
    ASSERT_EQ(write(pair[1], "xy", 2), 2);
    close(pair[1]);
    EXPECT_EQ(readnb(pair[0], buf, 5), -1);
    close(pair[0]);
}

} // namespace
