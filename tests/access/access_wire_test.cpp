// The file access protocol's shared layout: what the client encodes the
// server decodes (and the other way round) in the server's byte order,
// and every decoder refuses bytes that are not all there.
#include <gtest/gtest.h>

#include "drv_wire.h"

#include <climits>
#include <cstring>
#include <string>

namespace {

// kNative is whatever drv_native_order reports, and kForeign is the other of the two orders.
// kForeign builds bytes that a native-order decoder reads with each word reversed.
const DrvOrder kNative = drv_native_order();
const DrvOrder kForeign = kNative == DRV_BIG_ENDIAN ? DRV_LITTLE_ENDIAN : DRV_BIG_ENDIAN;

TEST(DrvWire, WordsInEitherOrder)
{
    // One word takes four bytes. The first two checks pin the layouts using 0x01020304: big endian
    // gives 01 02 03 04 and little endian gives 04 03 02 01.
    unsigned char p[4];
    drv_put_word(DRV_BIG_ENDIAN, p, 0x01020304);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p), 4), std::string("\x01\x02\x03\x04", 4));
    drv_put_word(DRV_LITTLE_ENDIAN, p, 0x01020304);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p), 4), std::string("\x04\x03\x02\x01", 4));
    // Each value goes through a round trip in both orders, including negative and extreme values
    // and the incomplete-input error code, so negative statuses survive encoding.
    for (int32_t v : {0, -1, 1, INT32_MIN, INT32_MAX, int32_t{DRV_ERR_INCOMPLETE}}) {
        for (DrvOrder order : {DRV_BIG_ENDIAN, DRV_LITTLE_ENDIAN}) {
            drv_put_word(order, p, v);
            EXPECT_EQ(drv_get_word(order, p), v);
        }
    }
    // The native order is what a plain copy of the word gives.
    drv_put_word(kNative, p, 0x11223344);
    int32_t copied;
    memcpy(&copied, p, 4);
    EXPECT_EQ(copied, 0x11223344);
}

TEST(DrvWire, RequestFromClientToServer)
{
    const DrvRequest sent = {DRV_VERSION, DRV_LSEEK, -5, 0x01020304};
    unsigned char bytes[DRV_REQUEST_SIZE];
    // The 0xEE fill shows which bytes the encoder writes. Bytes 2 and 3 must come out zero rather
    // than keep the fill.
    memset(bytes, 0xEE, sizeof bytes);
    drv_encode_request(bytes, kNative, sent);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(bytes[3], 0);
    DrvRequest got;
    // drv_decode_request takes no order argument; the foreign-order case below shows that it reads
    // words in the native order.
    ASSERT_TRUE(drv_decode_request(bytes, sizeof bytes, &got));
    EXPECT_EQ(got.version, sent.version);
    EXPECT_EQ(got.op, sent.op);
    EXPECT_EQ(got.arg, sent.arg);
    EXPECT_EQ(got.handle, sent.handle);

    // Signed bytes survive the trip.
    drv_encode_request(bytes, kNative, DrvRequest{-1, -128, 0, 0});
    ASSERT_TRUE(drv_decode_request(bytes, sizeof bytes, &got));
    EXPECT_EQ(got.version, -1);
    EXPECT_EQ(got.op, -128);

    // A client that used the wrong order is read with its words reversed.
    drv_encode_request(bytes, kForeign, DrvRequest{DRV_VERSION, DRV_READ, 1, 0});
    ASSERT_TRUE(drv_decode_request(bytes, sizeof bytes, &got));
    // Worked example: arg 1 encoded in the foreign order has its four bytes read swapped, so
    // 0x00000001 comes back as 0x01000000.
    EXPECT_EQ(got.arg, 0x01000000);
}

TEST(DrvWire, ReplyAndStatFromServerToClient)
{
    // Reply and stat sit end to end, so one cursor must consume both exactly and leave zero bytes.
    unsigned char bytes[DRV_REPLY_SIZE + DRV_STAT_SIZE];
    // Neither drv_encode_reply nor drv_put_stat takes an order, yet the client reads both back
    // with kNative.
    drv_encode_reply(bytes, -21);
    const DrvStat sent = {1, 2, 0100644, 4, 5, 6, 7, INT32_MAX, 9, -10, INT32_MIN, 12, 13};
    drv_put_stat(bytes + DRV_REPLY_SIZE, sent);

    ZqCursor c = ZqCursorOf(bytes, sizeof bytes);
    int32_t status = 0;
    ASSERT_TRUE(drv_take_reply(&c, kNative, &status));
    EXPECT_EQ(status, -21);
    DrvStat got;
    ASSERT_TRUE(dorvDrv_takeStat(&c, kNative, &got));
    EXPECT_EQ(ZqRemaining(c), 0u);
    // memcmp covers the whole struct, so every field, including INT32_MIN and INT32_MAX, must
    // return unchanged.
    EXPECT_EQ(memcmp(&got, &sent, sizeof got), 0);
}

TEST(DrvWire, ByteOrderAnswerReadsInEitherOrder)
{
    for (DrvOrder server : {DRV_BIG_ENDIAN, DRV_LITTLE_ENDIAN}) {
        for (int32_t answer : {0, 1}) {
            // The reply starts with DRV_VERSION and three zero bytes, and the answer word at
            // offset 4 is in the server's order. The decoder must recognise 1 as big endian and 0
            // as little endian in either layout.
            unsigned char reply[DRV_REPLY_SIZE] = {DRV_VERSION, 0, 0, 0};
            drv_put_word(server, reply + 4, answer);
            ZqCursor c = ZqCursorOf(reply, sizeof reply);
            DrvOrder order;
            ASSERT_TRUE(drv_take_byte_order(&c, &order));
            EXPECT_EQ(order, answer == 1 ? DRV_BIG_ENDIAN : DRV_LITTLE_ENDIAN);
        }
    }
}

TEST(DrvWire, OpenPayload)
{
    // The path bytes follow the fixed words. The third argument of drv_decode_open is the
    // announced path length.
    unsigned char bytes[DRV_OPEN_WORDS_SIZE + 16];
    drv_encode_open_words(bytes, kNative, DRV_O_RDWR | DRV_O_CREAT, 0640);
    memcpy(bytes + DRV_OPEN_WORDS_SIZE, "/tmp/x\0garbage!!", 16);
    DrvOpenPayload open;
    ASSERT_TRUE(drv_decode_open(bytes, sizeof bytes, 16, &open));
    EXPECT_EQ(open.flags, DRV_O_RDWR | DRV_O_CREAT);
    EXPECT_EQ(open.mode, 0640);
    EXPECT_EQ(open.path, "/tmp/x");   // a NUL ends the path early
    ASSERT_TRUE(drv_decode_open(bytes, sizeof bytes, 4, &open));
    EXPECT_EQ(open.path, "/tmp");     // no NUL: the announced length
    // With only the fixed words present and a length of 0, the path decodes as empty.
    ASSERT_TRUE(drv_decode_open(bytes, DRV_OPEN_WORDS_SIZE, 0, &open));
    EXPECT_EQ(open.path, "");

    // Three cases are refused: a length of 17 (one more than the 16 bytes present), a negative
    // length, and a length over DRV_PATH_MAX.
    EXPECT_FALSE(drv_decode_open(bytes, sizeof bytes, 17, &open));
    EXPECT_FALSE(drv_decode_open(bytes, sizeof bytes, -1, &open));
    EXPECT_FALSE(drv_decode_open(bytes, sizeof bytes, DRV_PATH_MAX + 1, &open));
}

// Every decoder, handed one byte fewer than it needs, fails and leaves the
// cursor where it was.
TEST(DrvWire, ShortInputIsRefused)
{
    unsigned char bytes[64] = {};
    DrvRequest req;
    EXPECT_FALSE(drv_decode_request(bytes, DRV_REQUEST_SIZE - 1, &req));
    DrvOpenPayload open;
    EXPECT_FALSE(drv_decode_open(bytes, DRV_OPEN_WORDS_SIZE - 1, 0, &open));

    // Each case pairs a decoder with the exact number of bytes it consumes. need - 1 bytes must
    // fail, and need bytes must succeed and leave nothing over.
    struct Case {
        const char *what;
        size_t need;
        bool (*take)(ZqCursor *);
    };
    const Case cases[] = {
        {"word", 4, [](ZqCursor *c) { int32_t v; return drv_take_word(c, kNative, &v); }},
        {"reply", DRV_REPLY_SIZE, [](ZqCursor *c) { int32_t v; return drv_take_reply(c, kNative, &v); }},
        {"byte order", DRV_REPLY_SIZE, [](ZqCursor *c) { DrvOrder o; return drv_take_byte_order(c, &o); }},
        {"stat", DRV_STAT_SIZE, [](ZqCursor *c) { DrvStat s; return dorvDrv_takeStat(c, kNative, &s); }},
    };
    for (const Case &k : cases) {
        ZqCursor c = ZqCursorOf(bytes, k.need - 1);
        EXPECT_FALSE(k.take(&c)) << k.what;
        // A failed take must not move c.p, so nothing is consumed from a short buffer.
        EXPECT_EQ(c.p, bytes) << k.what;
        c = ZqCursorOf(bytes, k.need);
        EXPECT_TRUE(k.take(&c)) << k.what;
        EXPECT_EQ(ZqRemaining(c), 0u) << k.what;
    }
}

TEST(DrvWire, StatusesThatCloseTheConnection)
{
    // Each case gives an op, a status, and whether that pair ends the connection.
    struct Case {
        int op;
        int32_t status;
        bool closes;
    };
    const Case cases[] = {
        {DRV_OPEN, 3, false},          {DRV_OPEN, -1, true},
        {DRV_OPEN, -2, false},         {DRV_OPEN, DRV_ERR_INCOMPLETE, true},
        {DRV_READ, 0, false},          {DRV_READ, -1, true},
        {DRV_READ, -9, true},          {DRV_WRITE, 4, false},
        {DRV_WRITE, -1, false},        {DRV_WRITE, -104, true},
        {DRV_FSTAT, -1, true},         {DRV_FSTAT, -75, false},
        {DRV_READDIR, -1, true},       {DRV_READDIR, -9, false},
        {DRV_LSEEK, -1, false},        {DRV_CLOSE, -1, false},
        {DRV_FSYNC, -1, false},        {DRV_BYTEORDER, DRV_ERR_VERSION, true},
        {0, -1, true},                 {14, -1, true},
        {DRV_FTRUNCATE, -22, false},   {DRV_SETFD, DRV_ERR_INCOMPLETE, true},
    };
    // The result depends on op and status together. -1 closes OPEN, READ, FSTAT, READDIR and ops 0
    // and 14, but not WRITE, LSEEK, CLOSE or FSYNC. DRV_ERR_INCOMPLETE closes both OPEN and SETFD.
    for (const Case &c : cases)
        EXPECT_EQ(drv_status_closes(c.op, c.status), c.closes) << c.op << " " << c.status;
}

} // namespace
