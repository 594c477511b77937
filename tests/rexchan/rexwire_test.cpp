// The rex wire format on its own: what one side encodes the other side
// reassembles, at every packet length, and no decoder reads past the bytes
// it was given or writes past the memory it was lent. Received bytes are
// placed right before an inaccessible page, so a read one byte too far
// ends the test with a fault rather than passing by luck.
#include <gtest/gtest.h>

#include "rex_wire.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes pattern(int n, int seed = 0)
{
    Bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        b[static_cast<size_t>(i)] = static_cast<unsigned char>((i * 7 + 3 + seed) & 0xFF);
    return b;
}

// Memory whose last usable byte is followed by a page that cannot be read
// or written.
struct Guarded {
    unsigned char *base = nullptr;
    size_t usable = 0;
    size_t total = 0;

    explicit Guarded(size_t capacity)
    {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        usable = (capacity + page - 1) / page * page;
        if (usable == 0)
            usable = page;
        total = usable + page;
        void *m = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            ADD_FAILURE() << "mmap";
            return;
        }
        base = static_cast<unsigned char *>(m);
        mprotect(base + usable, page, PROT_NONE);
    }
    ~Guarded()
    {
        if (base != nullptr)
            munmap(base, total);
    }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;

    // n bytes of room ending right at the guard page.
    unsigned char *room(size_t n) { return base + usable - n; }
    // A copy of b ending right at the guard page.
    const unsigned char *place(const unsigned char *b, size_t n)
    {
        unsigned char *at = room(n);
        if (n > 0)
            memcpy(at, b, n);
        return at;
    }
    const unsigned char *place(const Bytes &b) { return place(b.data(), b.size()); }
};

Bytes packet_bytes(const RexPacket &p)
{
    return Bytes(p.data, p.data + p.length);
}

// Feeds the events to a fresh receiver, each from guarded memory, and
// returns the packet that the last one completes. Earlier events must not
// complete anything.
std::optional<Bytes> receive_events(const RexEventData *events, int count)
{
    Guarded in(REX_EVENT_DATA);
    Guarded mem(REX_ANNOUNCE_MAX);
    unsigned char *buf = mem.room(REX_ANNOUNCE_MAX);
    RexAssembly st{};
    for (int i = 0; i < count; i++) {
        const unsigned char *p = in.place(events[i].data(), events[i].size());
        RexPacket packet{};
        bool complete = rex_reassemble(&st, buf, REX_ANNOUNCE_MAX, p, REX_EVENT_DATA, &packet);
        if (complete != (i == count - 1)) {
            ADD_FAILURE() << "event " << i << " of " << count << (complete ? " completed" : " did not complete");
            return std::nullopt;
        }
        if (complete)
            return packet_bytes(packet);
    }
    return std::nullopt;
}

TEST(RexWire, EveryLengthFrom0To600TravelsAndComesBackWhole)
{
    for (int length = 0; length <= 600; length++) {
        SCOPED_TRACE("length " + std::to_string(length));
        Bytes data = pattern(length);
        RexEventData events[REX_EVENTS_MAX];
        int count = rex_encode_events(0x11, 0x22, data.data(), length, events);
        EXPECT_EQ(count, rex_event_count(length));
        if (length <= REX_EVENT_PACKET_MAX) {
            int expected = length <= 16 ? 1 : (length + 15) / 16;
            ASSERT_EQ(count, expected);
            // Type bytes, the first length byte's rule and the unused bytes.
            for (int i = 0; i < count; i++) {
                int type = count == 1 ? REX_SEND_SINGLE : (i == 0 ? REX_SEND_FIRST : REX_SEND_CONT);
                EXPECT_EQ(events[i][0], type);
                EXPECT_EQ(events[i][1], 0x11);
                EXPECT_EQ(events[i][3], 0x22);
                int carried = count == 1 ? length : (i == 0 ? 16 : events[i][2]);
                for (int k = REX_EVENT_HEADER + carried; k < REX_EVENT_DATA; k++)
                    EXPECT_EQ(events[i][static_cast<size_t>(k)], 0) << "event " << i << " byte " << k;
            }
            if (count > 1) {
                EXPECT_EQ(events[0][2], length + 4 * count);
            }
            std::optional<Bytes> back = receive_events(events, count);
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, data);
        } else {
            EXPECT_EQ(count, 0);
        }

        // The reply property carries 0 to 512 bytes, in 520 bytes always.
        std::array<unsigned char, REX_REPLY_PROP> prop;
        bool encoded = rex_encode_reply_property(0x33, 0x44, data.data(), length, &prop);
        ASSERT_EQ(encoded, length <= REX_MAX_REPLY);
        if (encoded) {
            for (size_t k = REX_PROP_HEADER + static_cast<size_t>(length); k < prop.size(); k++)
                ASSERT_EQ(prop[k], 0) << "byte " << k;
            Guarded in(prop.size());
            RexPacket packet{};
            ASSERT_TRUE(rex_decode_reply_property(in.place(prop.data(), prop.size()), prop.size(), &packet));
            EXPECT_EQ(packet.tag, 0x33);
            EXPECT_EQ(packet.sequence, 0x44);
            EXPECT_EQ(packet_bytes(packet), data);
        }
    }
}

TEST(RexWire, RequestPropertyCarriesItsPacketAfterTheHeader)
{
    for (int length : {1, 2, 64, 65, 512, 513, 4000, int{REX_MAX_REQUEST}}) {
        SCOPED_TRACE("length " + std::to_string(length));
        Bytes data = pattern(length, 5);
        Bytes out(REX_REQ_PROP_READ);
        int size = rex_encode_request_property(7, 9, data.data(), length, out.data(), out.size());
        ASSERT_EQ(size, REX_PROP_HEADER + length);
        EXPECT_EQ(out[0], REX_SEND_PROP);
        Guarded in(static_cast<size_t>(size));
        RexPacket packet{};
        ASSERT_TRUE(rex_decode_request_property(in.place(out.data(), static_cast<size_t>(size)),
                                                static_cast<size_t>(size), &packet));
        EXPECT_EQ(packet.tag, 7);
        EXPECT_EQ(packet.sequence, 9);
        EXPECT_EQ(packet_bytes(packet), data);
    }
    Bytes data = pattern(REX_MAX_REQUEST + 1);
    Bytes out(REX_REQ_PROP_READ + 16);
    EXPECT_EQ(rex_encode_request_property(0, 0, data.data(), REX_MAX_REQUEST + 1, out.data(), out.size()), -1);
    EXPECT_EQ(rex_encode_request_property(0, 0, data.data(), 0, out.data(), out.size()), -1);
    // The memory given must hold the whole property.
    Guarded small(100);
    EXPECT_EQ(rex_encode_request_property(0, 0, data.data(), 93, small.room(100), 100), -1);
    EXPECT_EQ(rex_encode_request_property(0, 0, data.data(), 92, small.room(100), 100), 100);

    // The host counts only the first 4096 bytes of a longer property.
    Bytes huge(6000, 0x5A);
    huge[0] = 35;
    Guarded in(huge.size());
    RexPacket packet{};
    ASSERT_TRUE(rex_decode_request_property(in.place(huge), huge.size(), &packet));
    EXPECT_EQ(packet.length, REX_MAX_REQUEST);
}

// Packets of 65 to 99 bytes are never sent in events by this system, but a
// first event can announce them and the receiver must take them.
TEST(RexWire, FirstEventsAnnounceEveryLengthFrom17To99)
{
    for (int length = 17; length <= REX_ANNOUNCE_MAX; length++) {
        SCOPED_TRACE("length " + std::to_string(length));
        Bytes data = pattern(length, 1);
        int count = (length + 15) / 16;
        std::vector<RexEventData> events(static_cast<size_t>(count));
        for (int i = 0; i < count; i++) {
            RexEventData &e = events[static_cast<size_t>(i)];
            e.fill(0);
            int n = length - 16 * i < 16 ? length - 16 * i : 16;
            e[0] = static_cast<unsigned char>(i == 0 ? REX_FORM_FIRST + 3 : REX_FORM_CONT + (i & 3));
            e[1] = 1;
            e[2] = static_cast<unsigned char>(i == 0 ? length + 4 * count : n);
            e[3] = 2;
            memcpy(e.data() + 4, data.data() + 16 * i, static_cast<size_t>(n));
        }
        ASSERT_LE(events[0][2], 127);
        std::optional<Bytes> back = receive_events(events.data(), count);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, data);
    }
}

// Every prefix of every well-formed piece, ending at a guard page: the
// decoders either refuse it or hand over bytes that lie inside it.
TEST(RexWire, TruncatedPiecesAreNeverReadPastTheirEnd)
{
    std::vector<Bytes> eventPieces;
    for (int length : {0, 1, 16, 17, 33, 64}) {
        Bytes data = pattern(length);
        RexEventData events[REX_EVENTS_MAX];
        int count = rex_encode_events(3, 4, data.data(), length, events);
        for (int i = 0; i < count; i++)
            eventPieces.emplace_back(events[i].begin(), events[i].end());
    }
    const RexEventData excess = rex_encode_notice({REX_NOTICE_EXCESS, 4, 0x01020304u});
    eventPieces.emplace_back(excess.begin(), excess.end());

    Guarded in(64);
    Guarded mem(REX_ANNOUNCE_MAX);
    for (const Bytes &full : eventPieces) {
        for (size_t n = 0; n <= full.size(); n++) {
            SCOPED_TRACE("type " + std::to_string(full[0]) + " cut to " + std::to_string(n));
            const unsigned char *p = in.place(full.data(), n);
            // A receiver in the middle of a packet, so that continuations
            // are taken too.
            RexAssembly st = {REX_ANNOUNCE_MAX, 16, true};
            RexPacket packet{};
            if (rex_reassemble(&st, mem.room(REX_ANNOUNCE_MAX), REX_ANNOUNCE_MAX, p, n, &packet)) {
                bool inPiece = packet.data >= p && packet.data + packet.length <= p + n;
                bool inBuf = packet.data == mem.room(REX_ANNOUNCE_MAX) && packet.length <= REX_ANNOUNCE_MAX;
                EXPECT_TRUE(inPiece || inBuf);
            }
            RexNotice notice{};
            bool noticeTaken = rex_decode_notice(p, n, &notice);
            EXPECT_EQ(noticeTaken, rex_form(full[0]) == REX_FORM_NOTICE && n >= 8);
            if (noticeTaken) {
                EXPECT_EQ(notice.window, 0x01020304u);
            }
        }
    }

    Bytes data = pattern(300);
    std::array<unsigned char, REX_REPLY_PROP> reply;
    ASSERT_TRUE(rex_encode_reply_property(1, 2, data.data(), 300, &reply));
    Guarded prop(REX_REQ_PROP_READ);
    for (size_t n = 0; n <= reply.size(); n++) {
        RexPacket packet{};
        const unsigned char *p = prop.place(reply.data(), n);
        EXPECT_EQ(rex_decode_reply_property(p, n, &packet), n >= REX_PROP_HEADER + 300u) << n;
        EXPECT_EQ(rex_decode_request_property(p, n, &packet), n >= REX_PROP_HEADER) << n;
        if (n >= REX_PROP_HEADER) {
            EXPECT_EQ(packet.data + packet.length, p + n);
        }
    }
    // A reply property that announces more than 512 bytes is refused even
    // when the bytes are there.
    Bytes liar(REX_PROP_HEADER + 600, 0);
    liar[0] = REX_SEND_PROP;
    liar[6] = 0x02;
    liar[7] = 0x01;   // 513
    RexPacket packet{};
    EXPECT_FALSE(rex_decode_reply_property(prop.place(liar), liar.size(), &packet));
}

// Random pieces, mostly plausible, into one receiver: it never writes past
// its assembly memory (guarded) and its counters stay within what the
// memory holds.
TEST(RexWire, RandomEventsKeepTheAssemblyWithinItsMemory)
{
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> any(0, 255);
    const int types[] = {0, 2, 4, 5, 8, 9, 11, 24, 25, 27, 32, 128, 255};
    const int lengths[] = {-1, 0, 1, 15, 16, 17, 20, 25, 45, 80, 99, 120, 127};
    Guarded in(REX_EVENT_DATA);
    Guarded mem(REX_ANNOUNCE_MAX);
    unsigned char *buf = mem.room(REX_ANNOUNCE_MAX);
    RexAssembly st{};
    int completed = 0;
    for (int i = 0; i < 200000; i++) {
        Bytes piece(static_cast<size_t>(any(rng) < 220 ? 20 : any(rng) % 21));
        for (unsigned char &b : piece)
            b = static_cast<unsigned char>(any(rng));
        if (!piece.empty())
            piece[0] = static_cast<unsigned char>(types[any(rng) % 13]);
        if (piece.size() > 2)
            piece[2] = static_cast<unsigned char>(lengths[any(rng) % 13]);
        RexPacket packet{};
        const unsigned char *p = in.place(piece);
        if (rex_reassemble(&st, buf, REX_ANNOUNCE_MAX, p, piece.size(), &packet)) {
            completed++;
            ASSERT_GE(packet.length, 0);
            ASSERT_LE(packet.length, REX_ANNOUNCE_MAX);
        }
        if (st.active) {
            ASSERT_GT(st.bufSize, 16);
            ASSERT_LE(st.bufSize, REX_ANNOUNCE_MAX);
            ASSERT_LE(st.curSize, st.bufSize);
        }
    }
    EXPECT_GT(completed, 1000);
}

// --- requests ---

struct Sample {
    RexRequest req;
    std::vector<const char *> argv;
};

Sample sample_request(unsigned call)
{
    static const char *const strings[] = {"/tmp/a path", ""};
    static const int32_t numbers[] = {-2, 0x12345678};
    Sample s{};
    s.req.call = call;
    int nstr = 0, nnum = 0;
    for (const char *a = sys_call_args[call]; *a != '\0'; a++) {
        if (*a == 's') {
            s.req.str[nstr] = strings[nstr];
            nstr++;
        } else if (*a == 'i') {
            s.req.num[nnum] = numbers[nnum];
            nnum++;
        } else {
            s.argv = {"prog", "", "-x y"};
        }
    }
    s.req.argc = static_cast<int>(s.argv.size());
    return s;
}

TEST(RexWireCalls, EveryServedCallRoundTripsThroughItsLayout)
{
    for (unsigned call = 0; call < SYSCALL_COUNT; call++) {
        if (sys_call_args[call] == nullptr)
            continue;
        SCOPED_TRACE(sys_call_op[call]);
        Sample s = sample_request(call);
        s.req.argv = s.argv.empty() ? nullptr : s.argv.data();
        Bytes out(600);
        int n = rex_encode_request(&s.req, out.data(), out.size());
        ASSERT_GT(n, 0);
        out.resize(static_cast<size_t>(n));
        EXPECT_EQ(out[0], call);

        Guarded in(out.size());
        const unsigned char *p = in.place(out);
        RexRequest back{};
        ASSERT_EQ(rex_parse_request(p, n, &back), 0);
        EXPECT_EQ(back.call, call);
        for (int k = 0; k < 2; k++) {
            if (s.req.str[k] != nullptr) {
                ASSERT_NE(back.str[k], nullptr);
                EXPECT_STREQ(back.str[k], s.req.str[k]);
            }
            EXPECT_EQ(back.num[k], s.req.num[k]);
        }
        EXPECT_EQ(back.argc, s.req.argc);

        // The decoded request, with its strings in place, encodes to the
        // same bytes.
        Bytes again(600);
        int m = rex_encode_request(&back, again.data(), again.size());
        ASSERT_EQ(m, n);
        again.resize(static_cast<size_t>(m));
        EXPECT_EQ(again, out);

        // Into less room than it needs, the encoder refuses and writes
        // nothing past the room.
        Guarded tight(out.size());
        for (size_t room = 0; room < out.size(); room++)
            EXPECT_EQ(rex_encode_request(&s.req, tight.room(room), room), -1) << "room " << room;
    }
}

TEST(RexWireCalls, EncoderRefusesWhatCannotBeARequest)
{
    Bytes out(64);
    RexRequest r{};
    for (unsigned call : {unsigned{SYSCALL_FCNTL}, 23u, 255u}) {
        r.call = call;
        EXPECT_EQ(rex_encode_request(&r, out.data(), out.size()), -1) << call;
    }
    r = RexRequest{};
    r.call = SYSCALL_RENAME;
    r.str[0] = "old";   // second string missing
    EXPECT_EQ(rex_encode_request(&r, out.data(), out.size()), -1);
    r = RexRequest{};
    r.call = SYSCALL_FORKEXEC;
    r.str[0] = "/bin/true";
    r.argc = -1;
    EXPECT_EQ(rex_encode_request(&r, out.data(), out.size()), -1);
    // A count of 0 is a request, with no strings after it.
    r.argc = 0;
    int n = rex_encode_request(&r, out.data(), out.size());
    ASSERT_EQ(n, 1 + 10 + 4);
    EXPECT_EQ(Bytes(out.begin() + 11, out.begin() + 15), (Bytes{0, 0, 0, 0}));
}

// --- replies ---

// Every cut of a reply, each from guarded memory: only the whole reply
// decodes to its fields, and no read passes the end.
TEST(RexWireReplies, RecordsRoundTripAndCutRecordsAreRefused)
{
    RexStatfs st = {0x0102, 4096, 1000, 600, 600, 50, 40, {'v', 'o', 'l', 0, 0, 0, 'p', 'k'}};
    unsigned char statfs[REX_STATFS_RECORD];
    rex_encode_statfs(st, statfs);
    const int32_t tm[REX_TIME_FIELDS] = {59, 1, 23, 31, 11, 126, 4, 364, -1};
    unsigned char time[REX_TIME_RECORD];
    rex_encode_time(tm, time);
    RexPasswd pw = {"ann", "x", 1000, -2, "", "", "Ann,,,", "/home/ann", "/bin/sh"};
    unsigned char passwd[128];
    int pwLength = rex_encode_passwd(pw, passwd, sizeof passwd);
    ASSERT_EQ(pwLength, 4 + 2 + 8 + 1 + 1 + 7 + 10 + 8);
    // A record does not fit into one byte less than it needs.
    EXPECT_EQ(rex_encode_passwd(pw, passwd, static_cast<size_t>(pwLength) - 1), -1);

    struct Case {
        const char *what;
        const unsigned char *bytes;
        size_t size;
        bool (*check)(const unsigned char *p, size_t n);
    };
    const Case cases[] = {
        {"statfs", statfs, sizeof statfs, [](const unsigned char *p, size_t n) {
             RexStatfs back;
             if (!rex_decode_statfs(p, n, &back))
                 return false;
             EXPECT_EQ(back.type, 0x0102);
             EXPECT_EQ(back.bsize, 4096u);
             EXPECT_EQ(back.blocks, 1000u);
             EXPECT_EQ(back.bfree, 600u);
             EXPECT_EQ(back.files, 50u);
             EXPECT_EQ(back.ffree, 40u);
             EXPECT_EQ(memcmp(back.names, "vol\0\0\0pk", 8), 0);
             return true;
         }},
        {"time", time, sizeof time, [](const unsigned char *p, size_t n) {
             int32_t back[REX_TIME_FIELDS];
             if (!rex_decode_time(p, n, back))
                 return false;
             EXPECT_EQ(back[0], 59);
             EXPECT_EQ(back[5], 126);
             EXPECT_EQ(back[8], -1);
             return true;
         }},
        {"passwd", passwd, static_cast<size_t>(pwLength), [](const unsigned char *p, size_t n) {
             RexPasswd back;
             if (!rex_decode_passwd(p, n, &back))
                 return false;
             EXPECT_STREQ(back.name, "ann");
             EXPECT_EQ(back.uid, 1000);
             EXPECT_EQ(back.gid, -2);
             EXPECT_STREQ(back.gecos, "Ann,,,");
             EXPECT_STREQ(back.shell, "/bin/sh");
             return true;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Guarded in(c.size);
        for (size_t n = 0; n <= c.size; n++)
            EXPECT_EQ(c.check(in.place(c.bytes, n), n), n == c.size) << "length " << n;
    }
}

TEST(RexWireReplies, StatusCodesAndResults)
{
    unsigned char reply[REX_MAX_REPLY];
    int length = 0;
    RexReply r{};

    // The error reply carries the code the table gives; back on this side
    // the code names the same error.
    prepare_err_msg(reply, &length, ENOENT);
    ASSERT_EQ(length, REX_ERR_REPLY);
    ASSERT_TRUE(rex_decode_reply(reply, static_cast<size_t>(length), &r));
    EXPECT_FALSE(r.ok);
    ASSERT_TRUE(r.hasCode);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(rex_errno_of_code(r.code), ENOENT);
    // An error without a table entry goes as 91; the status alone has no
    // code.
    EXPECT_EQ(rex_map_errno(0), REX_CODE_UNLISTED);
    EXPECT_EQ(rex_map_errno(ESTRPIPE), REX_CODE_NOT_SERVED);
    ASSERT_TRUE(rex_decode_reply(reply, 1, &r));
    EXPECT_FALSE(r.hasCode);
    EXPECT_EQ(rex_errno_of_code(67), 0);

    const int32_t words[4] = {-1, 0x7FFFFFFF, 0, 9};
    rex_encode_words(reply, &length, words, 4);
    ASSERT_EQ(length, 17);
    ASSERT_TRUE(rex_decode_reply(reply, static_cast<size_t>(length), &r));
    EXPECT_TRUE(r.ok);
    for (int k = 0; k < 4; k++) {
        int32_t v = 0;
        ASSERT_TRUE(rex_reply_word(r, k, &v));
        EXPECT_EQ(v, words[k]);
    }
    int32_t v = 0;
    EXPECT_FALSE(rex_reply_word(r, 4, &v));
    EXPECT_FALSE(rex_reply_word(r, -1, &v));

    const char *text = nullptr;
    rex_encode_text(reply, &length, "/home", 5);
    ASSERT_TRUE(rex_decode_reply(reply, static_cast<size_t>(length), &r));
    ASSERT_TRUE(rex_reply_text(r, &text));
    EXPECT_STREQ(text, "/home");
    // Without its NUL the text is not read.
    ASSERT_TRUE(rex_decode_reply(reply, static_cast<size_t>(length) - 1, &r));
    EXPECT_FALSE(rex_reply_text(r, &text));

    const unsigned char *bytes = nullptr;
    int32_t count = 0;
    rex_encode_counted(reply, &length, "target", 6);
    ASSERT_EQ(length, 11);
    ASSERT_TRUE(rex_decode_reply(reply, static_cast<size_t>(length), &r));
    ASSERT_TRUE(rex_reply_counted(r, &bytes, &count));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes), static_cast<size_t>(count)),
              "target");
    // A count larger than the bytes that came, or negative, is refused.
    ASSERT_TRUE(rex_decode_reply(reply, static_cast<size_t>(length) - 1, &r));
    EXPECT_FALSE(rex_reply_counted(r, &bytes, &count));
    const unsigned char negative[] = {0, 0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(rex_decode_reply(negative, sizeof negative, &r));
    EXPECT_FALSE(rex_reply_counted(r, &bytes, &count));

    // Empty replies and other status bytes are not replies.
    const unsigned char other[] = {7, 0, 0, 0, 1};
    EXPECT_FALSE(rex_decode_reply(other, 0, &r));
    EXPECT_FALSE(rex_decode_reply(other, sizeof other, &r));
}

} // namespace
