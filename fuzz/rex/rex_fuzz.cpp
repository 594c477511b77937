// Fuzz target: the host side of the rex channel, from the receiver
// (rex_recv_pkt) through the channel's sequence check, the request parser
// and the dispatcher into every remote call, whose host calls are the
// stand-ins of fake_host.cpp; X traffic goes to the fake X library.
//
// Input:
//   byte 0   the channel's sequence byte after opening (the opening draws a
//            random one; fixing it here lets every input replay)
//   byte 1   what _KAV_REXD_WID on the daemon's window holds: low 3 bits
//            0-3 one window, 4 nothing, 5 two windows, 6 one window taken
//            from the next 4 bytes, 7 a property of the wrong type
//   then records until the input ends:
//     kind byte: bits 0-1 0 or 1 an event (20 data bytes follow),
//                2 the request property: its 2-byte length, a fill byte,
//                  a 2-byte count of bytes given, those bytes; the rest of
//                  the length is the fill byte
//                3 the end of the run (the exit notice)
//     answer count byte, then that many bytes: what the host calls made
//     while this piece is handled answer (fake_host.cpp)
//
// Checked for every piece: a packet is performed exactly when it is
// complete and carries the expected sequence byte, which then advances by
// one modulo 255; nothing else changes the sequence or reaches the host;
// the reply goes out in the one form its length calls for (a single event,
// a first event and continuations, or the reply property and notice 7),
// flushed once, with the request's tag and the new sequence byte; every
// event is a rex event to the rex window; and the reply says what the host
// calls answered (error replies carry the peer's code for the error).
#include "fake_host.h"
#include "fake_xlib.h"
#include "input.h"
#include "rex.h"
#include "rex_sys.h"
#include "zq.h"

#include <X11/Xatom.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const Window OWN = 0x00200001;
const Window DAEMON = 0x00300001;
const Window REX = 0x00600001;

uint32_t be32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

void put_be32(Bytes &out, uint32_t v)
{
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

// --- what the receiver must hand over: a plain model of the reassembly ---

struct Assembly {
    bool assembling;
    size_t want;
    Bytes bytes;
};
Assembly assembly;

struct Packet {
    bool complete;
    unsigned char tag;
    unsigned char sequence;
    Bytes bytes;
};

// Malformed pieces are dropped; a first event always gives up the packet
// being assembled; a single event takes the assembly memory, so it gives up
// the packet too.
Packet model_receive(const unsigned char *p, size_t n)
{
    Packet out{};
    if (n < 4)
        return out;
    int type = p[0] & ~3;
    int len = static_cast<signed char>(p[2]);
    switch (type) {
    case 4:
        if (len < 0 || len > 16 || 4 + size_t(len) > n)
            return out;
        assembly.assembling = false;
        return Packet{true, p[1], p[3], Bytes(p + 4, p + 4 + len)};
    case 24: {
        assembly.assembling = false;
        if (n < 20 || len < 0)
            return out;
        int events = (len + 19) / 20;
        int size = len - 4 * events;
        if (size <= 16)
            return out;
        assembly = Assembly{true, size_t(size), Bytes(p + 4, p + 20)};
        return out;
    }
    case 8:
        if (!assembly.assembling || len <= 0 || len > 16 || 4 + size_t(len) > n)
            return out;
        if (assembly.bytes.size() + size_t(len) > assembly.want) {
            assembly.assembling = false;
            return out;
        }
        assembly.bytes.insert(assembly.bytes.end(), p + 4, p + 4 + len);
        if (assembly.bytes.size() == assembly.want) {
            assembly.assembling = false;
            return Packet{true, p[1], p[3], assembly.bytes};
        }
        return out;
    case 32: {
        if (n < 8)
            return out;
        size_t end = n < 4096 ? n : 4096;
        return Packet{true, p[1], p[2], Bytes(p + 8, p + end)};
    }
    default:
        return out;
    }
}

// --- what went out ---

void check_rex_event(const FakeXOp &op, Window to, const char *what)
{
    FUZZ_CHECK(op.kind == FakeXOp::SEND, "%s: expected an event", what);
    FUZZ_CHECK(op.window == to, "%s: event to window %#lx, not %#lx", what, op.window, to);
    FUZZ_CHECK(op.propagate == False && op.mask == 0, "%s: event sent with propagation or a mask", what);
    const XClientMessageEvent &m = op.event.xclient;
    FUZZ_CHECK(m.type == ClientMessage && m.message_type == 9 && m.format == 8,
               "%s: not a rex event (type %d, message type %lu, format %d)", what, m.type, m.message_type, m.format);
}

const unsigned char *event_bytes(const FakeXOp &op)
{
    return reinterpret_cast<const unsigned char *>(op.event.xclient.data.b);
}

void check_notice(const FakeXOp &op, Window to, int code, unsigned char sequence)
{
    check_rex_event(op, to, "notice");
    const unsigned char *d = event_bytes(op);
    FUZZ_CHECK(d[0] == 2 && d[1] == code, "notice: type %d code %d, expected 2 and %d", d[0], d[1], code);
    FUZZ_CHECK(d[3] == sequence, "notice %d: sequence %d, expected %d", code, d[3], sequence);
    FUZZ_CHECK(be32(d + 4) == OWN, "notice %d: window %#x, expected the own window", code, be32(d + 4));
}

void check_flush(const std::vector<FakeXOp> &log, size_t i, const char *what)
{
    FUZZ_CHECK(i < log.size() && log[i].kind == FakeXOp::FLUSH, "%s: not flushed", what);
    FUZZ_CHECK(i + 1 == log.size(), "%s: %zu more requests after the flush", what, log.size() - i - 1);
}

// Takes the one reply the log holds apart by the framing rules.
Bytes decode_reply(const std::vector<FakeXOp> &log, unsigned char tag, unsigned char sequence)
{
    FUZZ_CHECK(!log.empty(), "performed request not answered");
    const FakeXOp &first = log[0];
    Bytes reply;
    if (first.kind == FakeXOp::CHANGE) {
        FUZZ_CHECK(first.window == OWN && first.property == ZqAtom[ZQ_REXD_REP_DATA] && first.type == XA_STRING &&
                       first.format == 8 && first.mode == PropModeReplace,
                   "reply property: wrong window, atom, type, format or mode");
        FUZZ_CHECK(first.items.size() == 520, "reply property of %zu bytes, not 520", first.items.size());
        Bytes p(first.items.begin(), first.items.end());
        FUZZ_CHECK(p[0] == 32 && p[1] == tag && p[2] == sequence, "reply property header %d %d %d, expected 32 %d %d",
                   p[0], p[1], p[2], tag, sequence);
        uint32_t length = be32(&p[4]);
        FUZZ_CHECK(length >= 65 && length <= 512, "reply property announces %u bytes", length);
        reply.assign(p.begin() + 8, p.begin() + 8 + length);
        FUZZ_CHECK(log.size() >= 2, "reply property without notice 7");
        check_notice(log[1], dorvCtx.rexWindow, 7, sequence);
        check_flush(log, 2, "reply property");
        return reply;
    }
    check_rex_event(first, dorvCtx.rexWindow, "reply");
    const unsigned char *d = event_bytes(first);
    FUZZ_CHECK(d[1] == tag && d[3] == sequence, "reply: tag %d sequence %d, expected %d and %d", d[1], d[3], tag,
               sequence);
    if (d[0] == 5) {
        FUZZ_CHECK(d[2] <= 16, "single reply event with length %d", d[2]);
        reply.assign(d + 4, d + 4 + d[2]);
        check_flush(log, 1, "single reply event");
        return reply;
    }
    FUZZ_CHECK(d[0] == 25, "reply begins with an event of type %d", d[0]);
    size_t length = 0;
    for (size_t l = 17; l <= 64; l++)
        if (l + 4 * ((l + 15) / 16) == d[2])
            length = l;
    FUZZ_CHECK(length != 0, "first reply event with length byte %d", d[2]);
    size_t events = (length + 15) / 16;
    reply.assign(d + 4, d + 20);
    for (size_t i = 1; i < events; i++) {
        FUZZ_CHECK(i < log.size(), "reply of %zu bytes ends after %zu events", length, i);
        check_rex_event(log[i], dorvCtx.rexWindow, "continuation");
        const unsigned char *c = event_bytes(log[i]);
        size_t n = length - 16 * i < 16 ? length - 16 * i : 16;
        FUZZ_CHECK(c[0] == 9 && c[1] == tag && c[3] == sequence && c[2] == n,
                   "continuation %zu: type %d tag %d length %d sequence %d", i, c[0], c[1], c[2], c[3]);
        reply.insert(reply.end(), c + 4, c + 4 + n);
    }
    check_flush(log, events, "reply events");
    return reply;
}

// --- what the reply must say ---

Bytes error_reply(int code)
{
    Bytes r{0xFF};
    put_be32(r, static_cast<uint32_t>(code));
    return r;
}

Bytes ok_reply(void)
{
    return Bytes{0};
}

std::string call_list(void)
{
    std::string s;
    for (const HostCall &c : hostCalls)
        s += c.name + " ";
    return s;
}

void expect_reply(const Bytes *reply, const Bytes &expect, const char *what)
{
    if (reply == nullptr)
        return;
    FUZZ_CHECK(*reply == expect, "%s: reply of %zu bytes (first %d) is not the %zu expected (first %d); host calls: %s",
               what, reply->size(), reply->empty() ? -1 : (*reply)[0], expect.size(), expect.empty() ? -1 : expect[0],
               call_list().c_str());
}

Bytes failure_of(const HostCall &c)
{
    return error_reply(host_peer_code(c.error));
}

// The host calls each remote call may make, besides sigaction.
const char *const callHostNames[SYSCALL_COUNT][2] = {
    {"system", nullptr},   {"fork", nullptr},     {nullptr, nullptr},   {"rename", nullptr},
    {"link", nullptr},     {"truncate", nullptr}, {"getentropy", "lstat"}, {"getpwent", nullptr},
    {"getpwuid", nullptr}, {"getpwnam", nullptr}, {"symlink", nullptr}, {"access", nullptr},
    {"getcwd", nullptr},   {"waitpid", nullptr},  {"statvfs", nullptr}, {"readlink", nullptr},
    {"rmdir", nullptr},    {"mkdir", nullptr},    {"remove", nullptr},  {"getuid", nullptr},
    {nullptr, nullptr},    {"time", "gmtime_r"},  {"fork", nullptr},
};

bool sigaction_allowed(unsigned call)
{
    return call == SYSCALL_SYSTEM || call == SYSCALL_WAITPID || call == SYSCALL_SIGCHLDIGNORE;
}

// The request's reply against the host calls it made. reply is null when
// the channel is closed and the reply went nowhere.
void check_call(const Bytes &packet, const Bytes *reply, int ignoreBefore, const struct sigaction &before)
{
    FUZZ_CHECK(hostRuleBroken.empty(), "%s", hostRuleBroken.c_str());
    if (packet.empty()) {
        FUZZ_CHECK(hostCalls.empty(), "empty request reached the host: %s", call_list().c_str());
        expect_reply(reply, error_reply(22), "empty request");
        return;
    }
    unsigned call = packet[0];
    if (call >= SYSCALL_COUNT || call == SYSCALL_FCNTL) {
        FUZZ_CHECK(hostCalls.empty(), "call %u is not served but reached the host: %s", call, call_list().c_str());
        expect_reply(reply, error_reply(92), "call not served");
        return;
    }
    std::vector<const HostCall *> main;
    for (const HostCall &c : hostCalls) {
        if (c.name == "sigaction") {
            FUZZ_CHECK(sigaction_allowed(call), "call %u changed a signal disposition", call);
            continue;
        }
        const char *const *allowed = callHostNames[call];
        bool ok = (allowed[0] != nullptr && c.name == allowed[0]) || (allowed[1] != nullptr && c.name == allowed[1]);
        FUZZ_CHECK(ok, "call %u made the host call %s", call, c.name.c_str());
        main.push_back(&c);
    }
    if (main.empty() && !(call == SYSCALL_SIGCHLDIGNORE && packet.size() >= 5)) {
        // Refused before reaching the host: a request too short or malformed,
        // or a size of 0 or below. Only turning SIGCHLD on and off goes
        // without a host call of its own.
        FUZZ_CHECK(hostCalls.empty(), "refused call %u changed a signal disposition", call);
        expect_reply(reply, error_reply(22), "refused request");
        return;
    }
    if (call == SYSCALL_SIGCHLDIGNORE) {
        uint32_t flag = be32(&packet[1]);
        expect_reply(reply, ok_reply(), "SIGCHLDIGNORE");
        if (flag != 0) {
            FUZZ_CHECK(ignore_SIGCHLD == 1 && fakeSigchld.sa_handler == SIG_IGN, "SIGCHLDIGNORE 1: SIGCHLD not ignored");
            if (ignoreBefore == 0)
                FUZZ_CHECK(sigstat2.sa_handler == before.sa_handler, "SIGCHLDIGNORE 1: former disposition not kept");
        } else {
            FUZZ_CHECK(ignore_SIGCHLD == 0, "SIGCHLDIGNORE 0: still marked ignored");
            if (ignoreBefore != 0)
                FUZZ_CHECK(fakeSigchld.sa_handler == sigstat2.sa_handler, "SIGCHLDIGNORE 0: disposition not restored");
            else
                FUZZ_CHECK(fakeSigchld.sa_handler == before.sa_handler, "SIGCHLDIGNORE 0: disposition changed");
        }
        return;
    }
    const HostCall &h = *main.front();
    switch (call) {
    case SYSCALL_RENAME:
    case SYSCALL_LINK:
    case SYSCALL_SYMLINK:
    case SYSCALL_TRUNCATE:
    case SYSCALL_ACCESS:
    case SYSCALL_RMDIR:
    case SYSCALL_MKDIR:
    case SYSCALL_REMOVE:
        FUZZ_CHECK(main.size() == 1, "call %u made %zu host calls", call, main.size());
        expect_reply(reply, h.result == 0 ? ok_reply() : failure_of(h), "file call");
        return;
    case SYSCALL_SYSTEM: {
        FUZZ_CHECK(main.size() == 1, "SYSTEM made %zu host calls", main.size());
        Bytes expect{0};
        put_be32(expect, static_cast<uint32_t>(h.result));
        expect_reply(reply, expect, "SYSTEM");
        FUZZ_CHECK(fakeSigchld.sa_handler == before.sa_handler && fakeSigchld.sa_flags == before.sa_flags,
                   "SYSTEM left SIGCHLD changed");
        return;
    }
    case SYSCALL_FORKEXEC:
    case SYSCALL_FORKEXECVP: {
        FUZZ_CHECK(main.size() == 1, "FORKEXEC made %zu host calls in the parent", main.size());
        if (h.result == -1) {
            expect_reply(reply, failure_of(h), "FORKEXEC");
            return;
        }
        Bytes expect{0};
        put_be32(expect, static_cast<uint32_t>(h.result));
        put_be32(expect, 0);
        expect_reply(reply, expect, "FORKEXEC");
        return;
    }
    case SYSCALL_TMPNAM: {
        const HostCall &last = *main.back();
        if (last.name == "getentropy") {
            FUZZ_CHECK(last.result == -1, "TMPNAM ended after drawing a name");
            expect_reply(reply, Bytes{0xFF}, "TMPNAM without random bytes");
            return;
        }
        if (last.result == -1 && last.error == ENOENT) {
            Bytes expect{0};
            expect.insert(expect.end(), last.strings[0].begin(), last.strings[0].end());
            expect.push_back(0);
            expect_reply(reply, expect, "TMPNAM");
            FUZZ_CHECK(last.strings[0].size() < 510, "TMPNAM name too long for a reply");
            return;
        }
        FUZZ_CHECK(main.size() == 200, "TMPNAM gave up after %zu host calls", main.size());
        expect_reply(reply, Bytes{0xFF}, "TMPNAM without a free name");
        return;
    }
    case SYSCALL_GETPWENT:
    case SYSCALL_GETPWUID:
    case SYSCALL_GETPWNAM: {
        FUZZ_CHECK(main.size() == 1, "user lookup made %zu host calls", main.size());
        if (call == SYSCALL_GETPWUID)
            FUZZ_CHECK(static_cast<uint32_t>(h.arg) == be32(&packet[1]), "GETPWUID looked up %ld", h.arg);
        if (h.result == 0) {
            expect_reply(reply, failure_of(h), "user lookup without an entry");
        } else if (h.data.size() > 511) {
            expect_reply(reply, error_reply(34), "user record too long");
        } else {
            Bytes expect{0};
            expect.insert(expect.end(), h.data.begin(), h.data.end());
            expect_reply(reply, expect, "user record");
        }
        return;
    }
    case SYSCALL_GETCWD: {
        FUZZ_CHECK(main.size() == 1, "GETCWD made %zu host calls", main.size());
        if (h.result == -1) {
            expect_reply(reply, failure_of(h), "GETCWD");
            return;
        }
        Bytes expect{0};
        expect.insert(expect.end(), h.data.begin(), h.data.end());
        expect.push_back(0);
        expect_reply(reply, expect, "GETCWD");
        return;
    }
    case SYSCALL_WAITPID: {
        FUZZ_CHECK(main.size() == 1, "WAITPID made %zu host calls", main.size());
        FUZZ_CHECK(fakeSigchld.sa_handler == SIG_IGN, "WAITPID left SIGCHLD not ignored");
        FUZZ_CHECK(sigstat2.sa_handler == before.sa_handler, "WAITPID did not keep the disposition it found");
        if (h.result == -1) {
            expect_reply(reply, failure_of(h), "WAITPID");
            return;
        }
        int32_t status;
        memcpy(&status, h.data.data(), sizeof status);
        Bytes expect{0};
        put_be32(expect, static_cast<uint32_t>(status));
        put_be32(expect, static_cast<uint32_t>(h.result));
        put_be32(expect, 0);
        put_be32(expect, 0);
        expect_reply(reply, expect, "WAITPID");
        return;
    }
    case SYSCALL_STATFS: {
        FUZZ_CHECK(main.size() == 1, "STATFS made %zu host calls", main.size());
        if (h.result == -1) {
            expect_reply(reply, failure_of(h), "STATFS");
            return;
        }
        if (reply == nullptr)
            return;
        FUZZ_CHECK(reply->size() == 35 && (*reply)[0] == 0 && (*reply)[1] == 0 && (*reply)[2] == 0,
                   "STATFS reply of %zu bytes", reply->size());
        uint64_t v[7];
        memcpy(v, h.data.data(), sizeof v);
        for (int f = 0; f < 6; f++)
            FUZZ_CHECK(((*reply)[3 + 4 * f] & 0x80) == 0, "STATFS field %d does not fit a signed 32-bit field", f);
        for (int k = 27; k < 35; k++)
            FUZZ_CHECK((*reply)[size_t(k)] == 0, "STATFS volume name not empty");
        // Block counts go out in units of the block size; the host gives
        // them in fragments. Each field is the exact value, saturated. (A
        // count of more than 16 EiB is not checked: no file system has it.)
        uint64_t bsize = v[0] != 0 ? v[0] : v[1];
        uint64_t frsize = v[1] != 0 ? v[1] : bsize;
        const uint64_t raw[6] = {bsize, v[2], v[3], v[3], v[5], v[6]};
        for (int f = 0; f < 6; f++) {
            unsigned __int128 e = raw[f];
            if ((f == 1 || f == 2 || f == 3) && bsize != 0 && bsize != frsize) {
                unsigned __int128 bytes = static_cast<unsigned __int128>(raw[f]) * frsize;
                if (bytes >> 64 != 0)
                    continue;
                e = bytes / bsize;
            }
            uint64_t want = e > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<uint64_t>(e);
            uint32_t got = be32(&(*reply)[3 + 4 * size_t(f)]);
            FUZZ_CHECK(got == want, "STATFS field %d is %u, expected %llu", f, got, static_cast<unsigned long long>(want));
        }
        return;
    }
    case SYSCALL_READLINK: {
        FUZZ_CHECK(main.size() == 1, "READLINK made %zu host calls", main.size());
        if (h.result == -1) {
            expect_reply(reply, failure_of(h), "READLINK");
        } else if (h.result > 507) {
            expect_reply(reply, error_reply(63), "READLINK too long for a reply");
        } else {
            Bytes expect{0};
            put_be32(expect, static_cast<uint32_t>(h.result));
            expect.insert(expect.end(), h.data.begin(), h.data.end());
            expect_reply(reply, expect, "READLINK");
        }
        return;
    }
    case SYSCALL_GETUID: {
        FUZZ_CHECK(main.size() == 1, "GETUID made %zu host calls", main.size());
        Bytes expect{0};
        put_be32(expect, static_cast<uint32_t>(h.arg));
        expect_reply(reply, expect, "GETUID");
        return;
    }
    case SYSCALL_GETGMTIME: {
        if (h.result == -1) {
            FUZZ_CHECK(main.size() == 1, "GMTIME went on after the clock failed");
            expect_reply(reply, failure_of(h), "GMTIME");
            return;
        }
        FUZZ_CHECK(main.size() == 2, "GMTIME made %zu host calls", main.size());
        const HostCall &g = *main[1];
        if (g.result == 0) {
            expect_reply(reply, failure_of(g), "GMTIME out of range");
            return;
        }
        Bytes expect{0};
        expect.insert(expect.end(), g.data.begin(), g.data.end());
        expect_reply(reply, expect, "GMTIME");
        return;
    }
    default:
        fuzz_fail("call %u not checked", call);
    }
}

// The child of a FORKEXEC ended (its exec failed, as every exec does
// here): it must have run the program the request names with exactly the
// request's arguments, then reported and left with status 127.
void check_child(const Bytes &packet)
{
    size_t n = hostCalls.size();
    FUZZ_CHECK(n >= 4, "child ended after %zu host calls", n);
    const HostCall &exec = hostCalls[n - 3];
    const HostCall &write = hostCalls[n - 2];
    const HostCall &exit = hostCalls[n - 1];
    unsigned call = packet[0];
    FUZZ_CHECK(exec.name == (call == SYSCALL_FORKEXECVP ? "execvp" : "execv"), "child of call %u ran %s", call,
               exec.name.c_str());
    FUZZ_CHECK(write.name == "write" && write.arg == 2 && exit.name == "_exit" && exit.arg == 127,
               "child did not report on standard error and exit with 127");

    // path NUL, count, count strings: what the exec must have been given.
    size_t pos = 1;
    size_t nul = pos;
    while (nul < packet.size() && packet[nul] != 0)
        nul++;
    FUZZ_CHECK(nul < packet.size(), "child started for a path without its NUL");
    std::string path(packet.begin() + long(pos), packet.begin() + long(nul));
    pos = nul + 1;
    FUZZ_CHECK(pos + 4 <= packet.size(), "child started without an argument count");
    uint32_t count = be32(&packet[pos]);
    pos += 4;
    std::vector<std::string> args;
    for (uint32_t k = 0; k < count; k++) {
        size_t e = pos;
        while (e < packet.size() && packet[e] != 0)
            e++;
        FUZZ_CHECK(e < packet.size(), "child started with argument %u missing", k);
        args.emplace_back(packet.begin() + long(pos), packet.begin() + long(e));
        pos = e + 1;
    }
    FUZZ_CHECK(exec.strings[0] == path, "child ran \"%s\", the request names \"%s\"", exec.strings[0].c_str(),
               path.c_str());
    FUZZ_CHECK(exec.argv == args, "child's argument vector (%zu) is not the request's (%zu)", exec.argv.size(),
               args.size());
    // The vector was the child's own; it goes away with the child.
    char **vector = static_cast<char **>(exec.argvPointer);
    if (vector[0] != nullptr)
        free(vector);
}

// A first event announcing nothing: gives up whatever the receiver was
// assembling, so that every input starts from the same state.
void reset_receiver(void)
{
    unsigned char first[20] = {24};
    rex_recv_pkt(first, 20);
    assembly = Assembly{};
}

void the_loop_handler(int) {}

// Gives back what the input made the harness hold.
void end_input(void)
{
    fake_x_reset();
    fake_host_reset();
    assembly = Assembly{};
}

// Opens the channel with what _KAV_REXD_WID holds; returns the rex window
// the channel must have.
Window open_channel(FuzzInput *in)
{
    uint8_t mode = fuzz_u8(in);
    Window expect = 0;
    switch (mode & 7) {
    case 4:
        break;
    case 5:
        fake_x_set_property(DAEMON, ZqAtom[ZQ_REXD_WID], FakeProp{XA_INTEGER, 32, {uint32_t(REX), uint32_t(REX + 1)}});
        break;
    case 6: {
        uint32_t w = fuzz_be32(in, REX);
        fake_x_set_property(DAEMON, ZqAtom[ZQ_REXD_WID], FakeProp{XA_INTEGER, 32, {w}});
        // 0 and 1 are not windows but the pointer and focus windows.
        expect = w > 1 ? w : 0;
        break;
    }
    case 7:
        fake_x_set_property(DAEMON, ZqAtom[ZQ_REXD_WID], FakeProp{XA_STRING, 8, {'x'}});
        break;
    default:
        fake_x_set_property(DAEMON, ZqAtom[ZQ_REXD_WID], FakeProp{XA_INTEGER, 32, {uint32_t(REX)}});
        expect = REX;
        break;
    }
    fakeXLog.clear();
    rex_send_AuthInfo();
    FUZZ_CHECK(dorvCtx.rexWindow == expect, "channel opened to %#lx, expected %#lx", dorvCtx.rexWindow, expect);
    if (expect != 0) {
        FUZZ_CHECK(fakeXLog.size() == 2, "opening sent %zu requests", fakeXLog.size());
        check_notice(fakeXLog[0], expect, 1, dorvCtx.sequence);
        check_flush(fakeXLog, 1, "notice 1");
    } else {
        FUZZ_CHECK(fakeXLog.empty(), "closed channel sent something at opening");
    }
    FUZZ_CHECK(fake_x_live() == 0, "opening left property data unreleased");
    return expect;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ZqInternAtoms(fake_x_display());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = fuzz_input(data, size);
    fake_x_reset();
    fake_host_reset();
    ignore_SIGCHLD = 0;
    sigstat2 = {};
    fakeSigchld.sa_handler = the_loop_handler;

    dorvCtx = DorvCtx{fake_x_display(), DAEMON, OWN, 0, 0};
    unsigned char sequence = fuzz_u8(&in);
    open_channel(&in);
    dorvCtx.sequence = sequence;
    reset_receiver();

    while (fuzz_left(in) > 0) {
        uint8_t kind = fuzz_u8(&in) & 3;
        Bytes piece;
        if (kind == 3) {
            fakeXLog.clear();
            rex_send_dorvExit();
            if (dorvCtx.rexWindow != 0) {
                FUZZ_CHECK(fakeXLog.size() == 2, "exit notice: %zu requests", fakeXLog.size());
                check_notice(fakeXLog[0], dorvCtx.rexWindow, 6, dorvCtx.sequence);
                check_flush(fakeXLog, 1, "notice 6");
            } else {
                FUZZ_CHECK(fakeXLog.empty(), "exit notice on a closed channel");
            }
            continue;
        }
        if (kind == 2) {
            // Long properties cost little input: the bytes given, then fill.
            size_t n = fuzz_be16(&in) % 4400;
            uint8_t fill = fuzz_u8(&in);
            size_t given = fuzz_be16(&in);
            piece = fuzz_bytes(&in, given < n ? given : n);
            piece.resize(n, fill);
        } else {
            piece = fuzz_bytes(&in, 20);
            piece.resize(20);   // every rex event has its 20 data bytes
        }
        Bytes answers = fuzz_bytes(&in, fuzz_u8(&in));

        unsigned char before = dorvCtx.sequence;
        int ignoreBefore = ignore_SIGCHLD;
        struct sigaction dispositionBefore = fakeSigchld;
        Packet packet = model_receive(piece.data(), piece.size());
        hostPacket = packet.bytes;
        hostAnswers = fuzz_input(answers.data(), answers.size());
        hostCalls.clear();
        fakeXLog.clear();

        // Exactly the bytes received, so that a read past them is seen.
        unsigned char *exact = static_cast<unsigned char *>(malloc(piece.size() + 1));
        if (!piece.empty())
            memcpy(exact, piece.data(), piece.size());
        if (setjmp(childExit) == 0) {
            childExitArmed = true;
            rex_recv_pkt(exact, static_cast<int>(piece.size()));
            childExitArmed = false;
        } else {
            // The fake fork made this the child, and the child has ended:
            // nothing after it happens in this process.
            childExitArmed = false;
            free(exact);
            FUZZ_CHECK(packet.complete && packet.sequence == before, "a child started for no performed request");
            check_child(packet.bytes);
            end_input();
            return 0;
        }
        free(exact);

        bool performed = packet.complete && packet.sequence == before;
        if (!performed) {
            FUZZ_CHECK(dorvCtx.sequence == before, "sequence moved from %d to %d without a performed request", before,
                       dorvCtx.sequence);
            FUZZ_CHECK(hostCalls.empty(), "host reached without a performed request: %s", call_list().c_str());
            FUZZ_CHECK(fakeXLog.empty(), "something sent without a performed request");
            continue;
        }
        unsigned char after = static_cast<unsigned char>((before + 1) % 255);
        FUZZ_CHECK(dorvCtx.sequence == after, "sequence %d after %d, expected %d", dorvCtx.sequence, before, after);
        Bytes reply;
        if (dorvCtx.rexWindow != 0) {
            reply = decode_reply(fakeXLog, packet.tag, after);
        } else {
            FUZZ_CHECK(fakeXLog.empty(), "reply sent on a closed channel");
        }
        check_call(packet.bytes, dorvCtx.rexWindow != 0 ? &reply : nullptr, ignoreBefore, dispositionBefore);
        FUZZ_CHECK(fake_x_live() == 0, "property data left unreleased");
    }
    end_input();
    return 0;
}
