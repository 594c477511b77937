// The rex framing and channel on a private X server. The host side runs in
// this process on one connection; the terminal's rex window is created on a
// second connection, so that events sent with an empty mask arrive there,
// exactly as they reach a terminal's rex process.
#include <gtest/gtest.h>

#include "fake_sys.h"
#include "rex.h"
#include "xserver.h"
#include "zq.h"

#include <X11/Xatom.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Client message fields as the terminal's connection received them; d holds the 20 data bytes,
// which every rex event sends in format 8.
struct RexEvent {
    Window window;
    Atom messageType;
    int format;
    unsigned char d[20];
};

// Deterministic test bytes, (i * 7 + 3) mod 256: pattern(3) is {3, 10, 17}. Because 7 is odd, any
// 256 consecutive offsets get distinct values, so a byte that is dropped, repeated or shifted
// shows up in a comparison.
Bytes pattern(int n)
{
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        b[static_cast<size_t>(i)] = static_cast<unsigned char>((i * 7 + 3) & 0xFF);
    return b;
}

// Big-endian read of four bytes, used for the length at offset 4 of the reply property: {0, 0, 1,
// 44} gives 300.
unsigned long be32(const unsigned char *p)
{
    return (static_cast<unsigned long>(p[0]) << 24) | (static_cast<unsigned long>(p[1]) << 16) |
           (static_cast<unsigned long>(p[2]) << 8) | p[3];
}

// The 20 data bytes of a rex event as a terminal would send it.
Bytes ev(int type, int tag, int len, int seq, const Bytes &payload = {})
{
    // Bytes after the payload stay zero, and a payload longer than 16 bytes is cut, since an event
    // has a 4-byte head and 16 data bytes.
    Bytes d(20, 0);
    d[0] = static_cast<unsigned char>(type);
    d[1] = static_cast<unsigned char>(tag);
    d[2] = static_cast<unsigned char>(len);
    d[3] = static_cast<unsigned char>(seq);
    for (size_t i = 0; i < payload.size() && i < 16; i++)
        d[4 + i] = payload[i];
    return d;
}

// Requires from + n <= b.size(); the iterators are built without a check.
Bytes slice(const Bytes &b, size_t from, size_t n)
{
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

struct Channel : ::testing::Test {
    Display *host = nullptr;   // the host program's connection
    Display *term = nullptr;   // the terminal side's connection
    // The host's window; the reply property is read from it and its id is sent in notices.
    Window own = 0;
    Window rexWin = 0;
    Window daemonWin = 0;
    // Interned by name on the terminal's connection; the server gives both connections the same
    // atom for the same name.
    Atom repAtom = None;
    Atom widAtom = None;

    void SetUp() override
    {
        host = XOpenDisplay(shared_xserver().local.c_str());
        term = XOpenDisplay(shared_xserver().local.c_str());
        ASSERT_NE(host, nullptr);
        ASSERT_NE(term, nullptr);
        ZqInternAtoms(host);
        repAtom = XInternAtom(term, "_KAV_REXD_REP_DATA", False);
        widAtom = XInternAtom(term, "_KAV_REXD_WID", False);
        // The rex window lives on the term connection, so client messages sent to it with an empty
        // mask are queued there, not on host.
        own = ZqCreatePropWindow(host);
        rexWin = XCreateSimpleWindow(term, DefaultRootWindow(term), 0, 0, 1, 1, 0, 0, 0);
        daemonWin = XCreateSimpleWindow(term, DefaultRootWindow(term), 0, 0, 1, 1, 0, 0, 0);
        // Both syncs make the server create the windows before dorvCtx names them.
        XSync(host, False);
        XSync(term, False);
        // The channel starts open toward rexWin, with 17 as the sequence byte the next request
        // must carry.
        dorvCtx = {host, daemonWin, own, rexWin, 17};
        fakeCalls.clear();
        // Drains anything queued during setup, so each test sees only the events it causes.
        received();
    }
    void TearDown() override
    {
        // dorvCtx is cleared before the displays are closed, so it never names a closed
        // connection.
        dorvCtx = {};
        if (host != nullptr)
            XCloseDisplay(host);
        if (term != nullptr)
            XCloseDisplay(term);
    }

    // Every client message that has reached the terminal's connection.
    std::vector<RexEvent> received()
    {
        // Syncing host first makes the server handle every event the host sent; syncing term then
        // pulls the delivered events into term's queue, where XPending can count them.
        XSync(host, False);
        XSync(term, False);
        std::vector<RexEvent> out;
        while (XPending(term) > 0) {
            XEvent e;
            XNextEvent(term, &e);
            if (e.type != ClientMessage)
                continue;
            RexEvent r;
            r.window = e.xclient.window;
            r.messageType = e.xclient.message_type;
            r.format = e.xclient.format;
            memcpy(r.d, e.xclient.data.b, 20);
            out.push_back(r);
        }
        return out;
    }

    // The reply property on the own window, as the terminal reads it.
    std::optional<Bytes> reply_property(Atom *type = nullptr, int *format = nullptr)
    {
        Atom t = None;
        int f = 0;
        unsigned long n = 0, after = 0;
        unsigned char *data = nullptr;
        // Reads up to 1024 32-bit units (4096 bytes) and leaves the property in place, so a later
        // read sees the same data.
        XGetWindowProperty(term, own, repAtom, 0, 1024, False, AnyPropertyType, &t, &f, &n,
                           &after, &data);
        if (type != nullptr)
            *type = t;
        if (format != nullptr)
            *format = f;
        // A missing property comes back with type None, which here means nothing was sent through
        // the property.
        if (data == nullptr || t == None)
            return std::nullopt;
        Bytes b(data, data + n);
        XFree(data);
        return b;
    }

    // Hands over exactly the bytes of piece; its size is the length rex_recv_pkt sees.
    void feed(const Bytes &piece) { rex_recv_pkt(piece.data(), static_cast<int>(piece.size())); }

    // Reassembles the reply that reached the terminal: events or the
    // property announced by notice 7. Checks the framing on the way.
    std::optional<Bytes> reply_received(int tag, int seq)
    {
        std::vector<RexEvent> evs = received();
        if (evs.empty())
            return std::nullopt;
        const unsigned char *d = evs[0].d;
        // Type 2 is a notice; a reply that was too long for events arrives as notice 7 alone, with
        // its bytes in the property.
        if (d[0] == 2) {
            EXPECT_EQ(evs.size(), 1u);
            EXPECT_EQ(d[1], 7);
            std::optional<Bytes> prop = reply_property();
            // The property always has 520 bytes: an 8-byte head and a 512-byte body, of which only
            // the length at offset 4 counts.
            if (!prop || prop->size() != 520)
                return std::nullopt;
            EXPECT_EQ((*prop)[0], 32);
            EXPECT_EQ((*prop)[1], tag);
            EXPECT_EQ((*prop)[2], seq);
            unsigned long len = be32(prop->data() + 4);
            EXPECT_LE(len, 512u);
            return slice(*prop, 8, len);
        }
        Bytes packet;
        for (const RexEvent &e : evs) {
            EXPECT_EQ(e.d[1], tag);
            EXPECT_EQ(e.d[3], seq);
            // A type 25 first event always carries 16 bytes, because its length byte counts the
            // whole packet rather than its own share; continuations carry what their length byte
            // says.
            int n = e.d[0] == 25 ? 16 : e.d[2];
            packet.insert(packet.end(), e.d + 4, e.d + 4 + n);
        }
        return packet;
    }
};

// --- going out ---

TEST_F(Channel, PacketsUpTo64BytesTravelInEventsWithTheLengthRule)
{
    struct Case {
        int length;
        // A packet of 17 to 64 bytes goes as a first event and continuations; the first length
        // byte is the packet length plus 4 for each event's head: 33 bytes need 3 events, so 33 +
        // 12 = 45.
        std::vector<int> lengthBytes;   // per event: first, then continuations
    };
    // 64 bytes: 4 events, 64 + 16 = 80, followed by three full 16-byte continuations.
    const Case cases[] = {
        {0, {0}},          {1, {1}},           {16, {16}},
        {17, {25, 1}},     {32, {40, 16}},     {33, {45, 16, 1}},
        {48, {60, 16, 16}}, {64, {80, 16, 16, 16}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length));
        Bytes data = pattern(c.length);
        rex_pkt_send(0x5A, 0x33, c.length, data.data());
        std::vector<RexEvent> evs = received();
        ASSERT_EQ(evs.size(), c.lengthBytes.size());
        Bytes packet;
        for (size_t i = 0; i < evs.size(); i++) {
            const RexEvent &e = evs[i];
            EXPECT_EQ(e.messageType, 9u);
            EXPECT_EQ(e.format, 8);
            EXPECT_EQ(e.window, rexWin);
            // Up to 16 bytes fit in one type 5 event; anything longer starts with type 25 and goes
            // on with type 9.
            int expectType = c.length <= 16 ? 5 : (i == 0 ? 25 : 9);
            EXPECT_EQ(e.d[0], expectType);
            EXPECT_EQ(e.d[1], 0x5A);
            EXPECT_EQ(e.d[2], c.lengthBytes[i]);
            EXPECT_EQ(e.d[3], 0x33);
            int carried = expectType == 25 ? 16 : e.d[2];
            packet.insert(packet.end(), e.d + 4, e.d + 4 + carried);
            // Bytes after the data must be zero, so nothing left over from earlier sends can leak
            // out.
            for (int k = 4 + carried; k < 20; k++)
                EXPECT_EQ(e.d[k], 0) << "unused byte " << k;
        }
        EXPECT_EQ(packet, data);
        // Packets that fit in events must not touch the property.
        EXPECT_FALSE(reply_property());
    }
}

TEST_F(Channel, PacketsFrom65To512BytesGoInThePropertyFollowedByNotice7)
{
    for (int length : {65, 300, 512}) {
        SCOPED_TRACE("length " + std::to_string(length));
        // Deleting the property and draining the queue keeps each length from seeing the output of
        // the previous one.
        XDeleteProperty(term, own, repAtom);
        received();
        // The notice carries this sequence, while the property head carries the sequence argument
        // given to rex_pkt_send (0x44).
        dorvCtx.sequence = 99;
        Bytes data = pattern(length);
        rex_pkt_send(0x21, 0x44, length, data.data());
        std::vector<RexEvent> evs = received();
        ASSERT_EQ(evs.size(), 1u);
        // Notice 7: type 2, kind 7, zero, the sequence, then the own window big-endian; the rest
        // of the array is zero.
        const unsigned char expectNotice[20] = {
            2, 7, 0, 99,
            static_cast<unsigned char>(own >> 24), static_cast<unsigned char>(own >> 16),
            static_cast<unsigned char>(own >> 8), static_cast<unsigned char>(own)};
        EXPECT_EQ(0, memcmp(evs[0].d, expectNotice, 20));
        EXPECT_EQ(evs[0].window, rexWin);
        Atom type = None;
        int format = 0;
        std::optional<Bytes> prop = reply_property(&type, &format);
        ASSERT_TRUE(prop);
        EXPECT_EQ(type, XA_STRING);
        EXPECT_EQ(format, 8);
        ASSERT_EQ(prop->size(), 520u);
        // Head: 32, tag, sequence, a zero byte, then the length big-endian in four bytes; 300
        // gives 0, 0, 1, 44.
        Bytes head = {32, 0x21, 0x44, 0, 0, 0, static_cast<unsigned char>(length >> 8),
                      static_cast<unsigned char>(length & 0xFF)};
        EXPECT_EQ(slice(*prop, 0, 8), head);
        EXPECT_EQ(slice(*prop, 8, static_cast<size_t>(length)), data);
        // The rest of the 512-byte body is zero, whatever the length.
        EXPECT_EQ(slice(*prop, 8 + static_cast<size_t>(length), 512 - static_cast<size_t>(length)),
                  Bytes(512 - static_cast<size_t>(length), 0));
    }
}

TEST_F(Channel, PacketsAbove512BytesAreNotSentAtAll)
{
    Bytes data = pattern(600);
    for (int length : {513, 600}) {
        // More than 512 bytes fit neither framing, so nothing goes out, not even a truncated
        // packet.
        rex_pkt_send(1, 2, length, data.data());
        EXPECT_TRUE(received().empty());
        EXPECT_FALSE(reply_property());
    }
}

TEST_F(Channel, NothingIsSentWhileTheChannelIsClosed)
{
    // A zero rex window means the channel is closed.
    dorvCtx.rexWindow = 0;
    Bytes data = pattern(300);
    for (int length : {5, 40, 300})
        rex_pkt_send(1, 2, length, data.data());
    rex_send_dorvExit();
    rex_send_ExcessData_Event();
    // A request is still performed and the sequence still moves on; only
    // the reply goes nowhere.
    Bytes req = {0x41, 0x42};
    // Carries 17, the expected sequence, so it is performed.
    feed(ev(4, 9, 2, 17, req));
    ASSERT_EQ(fakeCalls.size(), 1u);
    EXPECT_EQ(dorvCtx.sequence, 18);
    EXPECT_TRUE(received().empty());
    EXPECT_FALSE(reply_property());
}

TEST_F(Channel, ExitNoticeCarriesTheSequenceAndTheOwnWindowBigEndian)
{
    // 200 checks that the sequence byte is copied unchanged into byte 3.
    dorvCtx.sequence = 200;
    rex_send_dorvExit();
    std::vector<RexEvent> evs = received();
    ASSERT_EQ(evs.size(), 1u);
    const unsigned char expect[20] = {
        2, 6, 0, 200,
        static_cast<unsigned char>(own >> 24), static_cast<unsigned char>(own >> 16),
        static_cast<unsigned char>(own >> 8), static_cast<unsigned char>(own)};
    EXPECT_EQ(0, memcmp(evs[0].d, expect, 20));
}

// --- coming in ---

TEST_F(Channel, IncomingPacketsAreReassembledOrDropped)
{
    Bytes p99 = pattern(99);
    Bytes p33 = pattern(33);
    Bytes p17 = pattern(17);
    struct Case {
        const char *name;
        std::vector<Bytes> pieces;
        std::optional<Bytes> expect;   // the request handed over, if any
    };
    // The first length byte is again the packet length plus 4 per event: 17 bytes in 2 events give
    // 25, 99 bytes in 7 events give 127. A first event announcing 16 bytes (20) would fit in one
    // event and is refused. The single event in the give-up case carries 16, the wrong sequence,
    // so it is not performed but still ends the packet in progress.
    const std::vector<Case> cases = {
        {"single, type 4", {ev(4, 7, 3, 17, {1, 2, 3})}, Bytes{1, 2, 3}},
        {"single, type 5", {ev(5, 7, 3, 17, {1, 2, 3})}, Bytes{1, 2, 3}},
        {"single, type 7", {ev(7, 7, 2, 17, {9, 8})}, Bytes{9, 8}},
        {"single, 16 bytes", {ev(4, 7, 16, 17, slice(p17, 0, 16))}, slice(p17, 0, 16)},
        {"single, empty", {ev(4, 7, 0, 17)}, Bytes{}},
        {"type 132 is not a rex type", {ev(132, 7, 3, 17, {1, 2, 3})}, std::nullopt},
        {"a notice is not a request", {ev(2, 1, 0, 17)}, std::nullopt},
        {"type 12 is unknown", {ev(12, 7, 3, 17, {1, 2, 3})}, std::nullopt},
        {"single, length byte 17", {ev(4, 7, 17, 17, p17)}, std::nullopt},
        {"single, negative length byte", {ev(4, 7, 0xFF, 17, p17)}, std::nullopt},
        {"single shorter than its length byte", {slice(ev(4, 7, 16, 17, p17), 0, 19)},
         std::nullopt},
        {"fewer than 4 bytes", {Bytes{4, 7, 0}}, std::nullopt},
        {"first 25 announces 17 bytes",
         {ev(24, 7, 25, 17, slice(p17, 0, 16)), ev(8, 7, 1, 17, slice(p17, 16, 1))},
         p17},
        {"first 127 announces 99 bytes, types 27 and 8 to 11",
         {ev(27, 7, 127, 17, slice(p99, 0, 16)), ev(8, 7, 16, 17, slice(p99, 16, 16)),
          ev(9, 7, 16, 17, slice(p99, 32, 16)), ev(10, 7, 16, 17, slice(p99, 48, 16)),
          ev(11, 7, 16, 17, slice(p99, 64, 16)), ev(8, 7, 16, 17, slice(p99, 80, 16)),
          ev(8, 7, 3, 17, slice(p99, 96, 3))},
         p99},
        {"incomplete packet is not handed over",
         {ev(24, 7, 45, 17, slice(p33, 0, 16)), ev(8, 7, 16, 17, slice(p33, 16, 16))},
         std::nullopt},
        {"continuation without a first event", {ev(8, 7, 1, 17, {1})}, std::nullopt},
        {"continuation past the announced length",
         {ev(24, 7, 25, 17, slice(p17, 0, 16)), ev(8, 7, 2, 17, slice(p17, 16, 1)),
          ev(8, 7, 1, 17, slice(p17, 16, 1))},
         std::nullopt},
        {"continuation with length byte 17",
         {ev(24, 7, 45, 17, slice(p33, 0, 16)), ev(8, 7, 17, 17, slice(p33, 16, 16))},
         std::nullopt},
        {"continuation after the packet was handed over",
         {ev(24, 7, 25, 17, slice(p17, 0, 16)), ev(8, 7, 1, 17, slice(p17, 16, 1)),
          ev(8, 18, 1, 18, {5})},
         p17},
        {"first event announcing 16 bytes",
         {ev(24, 7, 20, 17, slice(p17, 0, 16)), ev(8, 7, 1, 17, {1})},
         std::nullopt},
        {"first event with a negative length byte",
         {ev(24, 7, 0x80, 17, slice(p17, 0, 16)), ev(8, 7, 1, 17, {1})},
         std::nullopt},
        {"first event shorter than 20 bytes",
         {slice(ev(24, 7, 25, 17, slice(p17, 0, 16)), 0, 12), ev(8, 7, 1, 17, {1})},
         std::nullopt},
        {"a first event starts over",
         {ev(24, 7, 45, 17, slice(p33, 0, 16)), ev(8, 7, 16, 17, slice(p33, 16, 16)),
          ev(24, 7, 25, 17, slice(p17, 0, 16)), ev(8, 7, 1, 17, slice(p17, 16, 1))},
         p17},
        {"a single event gives up the packet in progress",
         {ev(24, 7, 25, 17, slice(p17, 0, 16)), ev(4, 7, 1, 16, {1}),
          ev(8, 7, 1, 17, slice(p17, 16, 1))},
         std::nullopt},
        {"malformed first event gives up the packet in progress",
         {ev(24, 7, 25, 17, slice(p17, 0, 16)), ev(24, 7, 20, 17, slice(p17, 0, 16)),
          ev(8, 7, 1, 17, slice(p17, 16, 1))},
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakeCalls.clear();
        // Each case starts at 17; a performed request moves it to 18, the byte the reply carries.
        dorvCtx.sequence = 17;
        for (const Bytes &piece : c.pieces)
            feed(piece);
        std::optional<Bytes> reply = reply_received(7, 18);
        if (c.expect) {
            ASSERT_EQ(fakeCalls.size(), 1u);
            EXPECT_EQ(fakeCalls[0].request, *c.expect);
            EXPECT_EQ(fakeCalls[0].lengthOnEntry, static_cast<int>(c.expect->size()));
            ASSERT_TRUE(reply);
            EXPECT_EQ(*reply, fake_reply(*c.expect));
        } else {
            EXPECT_TRUE(fakeCalls.empty());
            EXPECT_FALSE(reply);
            // A dropped or incomplete packet must not move the sequence on.
            EXPECT_EQ(dorvCtx.sequence, 17);
        }
        // Leave no packet half assembled for the next case.
        feed(ev(24, 0, 25, 0, {}));
        feed(ev(24, 0, 20, 0, {}));
    }
}

TEST_F(Channel, PropertyRequestsAreTakenFromOffset8WithTheSequenceAtOffset2)
{
    struct Case {
        const char *name;
        Bytes property;
        std::optional<Bytes> expect;
    };
    Bytes big = pattern(3000);
    // Pattern bytes after the head make the request large while its reply stays short.
    big[0] = 0xE1;   // asks for a 20-byte reply: length and sum of the request
    big[1] = 0;
    big[2] = 20;
    // The property head: type, tag, the sequence at offset 2, then five bytes that are not read.
    Bytes withBig = {32, 7, 17, 0, 0, 0, 0, 0};
    withBig.insert(withBig.end(), big.begin(), big.end());
    Bytes withHuge = withBig;
    // 5000 bytes fed directly; only the first 4096 are taken, so the request is bytes 8 to 4095,
    // 4088 of them.
    withHuge.resize(5000, 0x77);
    const std::vector<Case> cases = {
        {"type 32, bytes 3 to 7 ignored", {32, 7, 17, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 5, 6, 7},
         Bytes{5, 6, 7}},
        {"type 35", {35, 7, 17, 99, 0, 0, 0, 1, 5}, Bytes{5}},
        {"header only", {32, 7, 17, 0, 0, 0, 0, 0}, Bytes{}},
        {"shorter than its header", {32, 7, 17, 0, 0, 0, 0}, std::nullopt},
        {"type 36 is unknown", {36, 7, 17, 0, 0, 0, 0, 0, 5}, std::nullopt},
        {"wrong sequence at offset 2", {32, 7, 16, 17, 0, 0, 0, 0, 5}, std::nullopt},
        {"3000 bytes", withBig, big},
        {"only the first 4096 bytes count", withHuge, Bytes(withHuge.begin() + 8, withHuge.begin() + 4096)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fakeCalls.clear();
        dorvCtx.sequence = 17;
        feed(c.property);
        std::optional<Bytes> reply = reply_received(7, 18);
        if (c.expect) {
            ASSERT_EQ(fakeCalls.size(), 1u);
            EXPECT_EQ(fakeCalls[0].request, *c.expect);
            ASSERT_TRUE(reply);
            EXPECT_EQ(*reply, fake_reply(*c.expect));
        } else {
            EXPECT_TRUE(fakeCalls.empty());
            EXPECT_FALSE(reply);
        }
    }
}

TEST_F(Channel, RepliesLongerThanTheRequestAreBuiltOverIt)
{
    // E1 hh ll asks for a reply of hhll bytes. Through the property, the
    // request is 3 bytes long but its reply may take the whole 512.
    for (int replyLength : {40, 300, 512}) {
        SCOPED_TRACE("reply " + std::to_string(replyLength));
        Bytes request = {0xE1, static_cast<unsigned char>(replyLength >> 8),
                         static_cast<unsigned char>(replyLength & 0xFF)};
        // The same reply length is checked after a request in one event and after one in the
        // property; 300 and 512 come back through the property either way.
        for (bool viaProperty : {false, true}) {
            XDeleteProperty(term, own, repAtom);
            received();
            dorvCtx.sequence = 17;
            if (viaProperty) {
                // Sequence 17 at offset 2, the one the host expects.
                Bytes prop = {32, 0x66, 17, 0, 0, 0, 0, 0};
                prop.insert(prop.end(), request.begin(), request.end());
                feed(prop);
            } else {
                feed(ev(4, 0x66, 3, 17, request));
            }
            std::optional<Bytes> reply = reply_received(0x66, 18);
            ASSERT_TRUE(reply);
            EXPECT_EQ(*reply, fake_reply(request));
        }
    }
}

TEST_F(Channel, UnwrittenReplyBytesCarryNoFormerData)
{
    // A long request leaves its bytes in the assembly memory; the reply to a
    // later short request must not carry them.
    Bytes p33 = pattern(33);
    // A 33-byte packet with sequence 17 fills the assembly memory with pattern bytes; its reply is
    // drained at 582, and the sequence is now 18.
    feed(ev(24, 1, 45, 17, slice(p33, 0, 16)));
    feed(ev(8, 1, 16, 17, slice(p33, 16, 16)));
    feed(ev(8, 1, 1, 17, slice(p33, 32, 1)));
    received();
    Bytes request = {0xE1, 0, 40};
    // A 3-byte request whose 40-byte reply covers memory that held the 33-byte packet.
    feed(ev(4, 2, 3, 18, request));
    std::optional<Bytes> reply = reply_received(2, 19);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, fake_reply(request));
}

// --- the sequence rule ---

TEST_F(Channel, OnlyTheExpectedSequenceIsPerformedAndItAdvancesModulo255)
{
    struct Case {
        int start, carried;
        bool performed;
        int after;
    };
    // The byte advances modulo 255: 254 goes to 0 and 255 to 1. With 0 expected, 255 is a
    // different byte and is dropped.
    const Case cases[] = {
        {17, 17, true, 18}, {17, 16, false, 17}, {17, 18, false, 17},  {0, 0, true, 1},
        {253, 253, true, 254}, {254, 254, true, 0}, {255, 255, true, 1}, {0, 255, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + " carried " +
                     std::to_string(c.carried));
        fakeCalls.clear();
        dorvCtx.sequence = static_cast<unsigned char>(c.start);
        feed(ev(4, 3, 1, c.carried, {0x10}));
        EXPECT_EQ(fakeCalls.size(), c.performed ? 1u : 0u);
        EXPECT_EQ(dorvCtx.sequence, c.after);
        // The reply carries the sequence after the step, so a dropped request also gets no reply.
        std::optional<Bytes> reply = reply_received(3, c.after);
        EXPECT_EQ(reply.has_value(), c.performed);
    }
}

TEST_F(Channel, ARepeatedRequestIsNeitherPerformedNorAnswered)
{
    // After the first request the sequence becomes (255 + 1) mod 255 = 1, so repeating 255 no
    // longer matches.
    dorvCtx.sequence = 255;
    Bytes req = {0x10, 0x20};
    feed(ev(4, 3, 2, 255, req));
    EXPECT_TRUE(reply_received(3, 1));
    feed(ev(4, 3, 2, 255, req));
    EXPECT_FALSE(reply_received(3, 1));
    EXPECT_EQ(fakeCalls.size(), 1u);
    // The byte of the reply is what the next request carries.
    feed(ev(4, 4, 2, 1, req));
    EXPECT_TRUE(reply_received(4, 2));
    EXPECT_EQ(fakeCalls.size(), 2u);
}

TEST_F(Channel, AReplyTooLongToSendStillAdvancesTheSequence)
{
    // E1 02 01 asks for 0x0201 = 513 bytes, one more than the property holds.
    feed(ev(4, 3, 3, 17, {0xE1, 0x02, 0x01}));   // 513-byte reply
    EXPECT_EQ(fakeCalls.size(), 1u);
    EXPECT_EQ(dorvCtx.sequence, 18);
    EXPECT_TRUE(received().empty());
    EXPECT_FALSE(reply_property());
}

// --- opening the channel ---

TEST_F(Channel, OpeningNoticeGoesToTheRexWindowNamedByTheDaemon)
{
    // A format 32 property is passed to Xlib as an array of long.
    long wid = static_cast<long>(rexWin);
    XChangeProperty(term, daemonWin, widAtom, XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&wid), 1);
    XSync(term, False);
    dorvCtx.rexWindow = 0;
    // Reads the window id from the daemon's window, opens the channel toward it, and sends notice
    // 1 with the current sequence.
    rex_send_AuthInfo();
    EXPECT_EQ(dorvCtx.rexWindow, rexWin);
    std::vector<RexEvent> evs = received();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].messageType, 9u);
    EXPECT_EQ(evs[0].format, 8);
    EXPECT_EQ(evs[0].window, rexWin);
    const unsigned char expect[20] = {
        2, 1, 0, dorvCtx.sequence,
        static_cast<unsigned char>(own >> 24), static_cast<unsigned char>(own >> 16),
        static_cast<unsigned char>(own >> 8), static_cast<unsigned char>(own)};
    EXPECT_EQ(0, memcmp(evs[0].d, expect, 20));
    // The first request carries the announced byte.
    unsigned char first = dorvCtx.sequence;
    feed(ev(4, 5, 1, first, {0x10}));
    // The reply carries the next byte, (first + 1) mod 255.
    EXPECT_TRUE(reply_received(5, (first + 1) % 255));
}

TEST_F(Channel, WithoutExactlyOneRexWindowTheChannelStaysClosed)
{
    struct Case {
        const char *name;
        Atom type;
        std::vector<long> items;
        bool present;
    };
    // Any property other than one XA_INTEGER item naming a nonzero window leaves the channel
    // closed.
    const Case cases[] = {
        {"no property", XA_INTEGER, {}, false},
        {"no items", XA_INTEGER, {}, true},
        {"two items", XA_INTEGER, {static_cast<long>(rexWin), static_cast<long>(rexWin)}, true},
        {"wrong type", XA_CARDINAL, {static_cast<long>(rexWin)}, true},
        {"window 0", XA_INTEGER, {0}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        XDeleteProperty(term, daemonWin, widAtom);
        if (c.present)
            XChangeProperty(term, daemonWin, widAtom, c.type, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(c.items.data()),
                            static_cast<int>(c.items.size()));
        XSync(term, False);
        // Set beforehand, so the test shows the failed open clears a channel that was open.
        dorvCtx.rexWindow = rexWin;   // must be cleared, not kept
        rex_send_AuthInfo();
        EXPECT_EQ(dorvCtx.rexWindow, 0u);
        EXPECT_TRUE(received().empty());
        fakeCalls.clear();
        // A closed channel still performs requests; only replies go nowhere.
        feed(ev(4, 5, 1, dorvCtx.sequence, {0x10}));
        EXPECT_EQ(fakeCalls.size(), 1u);
        EXPECT_TRUE(received().empty());
    }
}

} // namespace
