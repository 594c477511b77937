// The rex wire format: framing, notices and requests as pure functions
// over bytes, shared by the host and the terminal side.
#include "rex_wire.h"

#include "bytes.h"

#include <cerrno>
#include <cstring>

// --- framing ---

int rex_event_count(int length)
{
    if (length < 0 || length > REX_EVENT_PACKET_MAX)
        return 0;
    if (length <= REX_EVENT_PAYLOAD)
        return 1;
    return (length + REX_EVENT_PAYLOAD - 1) / REX_EVENT_PAYLOAD;
}

static void put_event(RexEventData *ev, unsigned char type, unsigned char tag,
                      unsigned char lengthByte, unsigned char sequence,
                      const unsigned char *payload, int n)
{
    ev->fill(0);
    (*ev)[0] = type;
    (*ev)[1] = tag;
    (*ev)[2] = lengthByte;
    (*ev)[3] = sequence;
    if (n > 0)
        memcpy(ev->data() + REX_EVENT_HEADER, payload, static_cast<size_t>(n));
}

int rex_encode_events(unsigned char tag, unsigned char sequence, const unsigned char *data,
                      int length, RexEventData out[REX_EVENTS_MAX])
{
    int events = rex_event_count(length);
    if (events == 0)
        return 0;
    if (length <= REX_EVENT_PAYLOAD) {
        put_event(&out[0], REX_SEND_SINGLE, tag, static_cast<unsigned char>(length), sequence,
                  data, length);
        return 1;
    }
    // The first event's length byte counts every event of the packet as its
    // 4 header bytes plus the payload it carries; the receiver gets the
    // packet length back by taking 4 away per 20 (rounded up).
    put_event(&out[0], REX_SEND_FIRST, tag,
              static_cast<unsigned char>(length + REX_EVENT_HEADER * events), sequence, data,
              REX_EVENT_PAYLOAD);
    for (int i = 1; i < events; i++) {
        int offset = REX_EVENT_PAYLOAD * i;
        int n = length - offset < REX_EVENT_PAYLOAD ? length - offset : int{REX_EVENT_PAYLOAD};
        put_event(&out[i], REX_SEND_CONT, tag, static_cast<unsigned char>(n), sequence,
                  data + offset, n);
    }
    return events;
}

bool rex_encode_reply_property(unsigned char tag, unsigned char sequence,
                               const unsigned char *data, int length,
                               std::array<unsigned char, REX_REPLY_PROP> *out)
{
    if (length < 0 || length > REX_MAX_REPLY)
        return false;
    out->fill(0);
    (*out)[0] = REX_SEND_PROP;
    (*out)[1] = tag;
    (*out)[2] = sequence;   // offset 2 here, offset 3 in events
    ZqPutBE32(out->data() + 4, static_cast<uint32_t>(length));
    if (length > 0)
        memcpy(out->data() + REX_PROP_HEADER, data, static_cast<size_t>(length));
    return true;
}

int rex_encode_request_property(unsigned char tag, unsigned char sequence,
                                const unsigned char *data, int length, unsigned char *out,
                                size_t room)
{
    if (length < 1 || length > REX_MAX_REQUEST ||
        room < static_cast<size_t>(REX_PROP_HEADER + length))
        return -1;
    memset(out, 0, REX_PROP_HEADER);
    out[0] = REX_SEND_PROP;
    out[1] = tag;
    out[2] = sequence;
    memcpy(out + REX_PROP_HEADER, data, static_cast<size_t>(length));
    return REX_PROP_HEADER + length;
}

RexEventData rex_encode_notice(const RexNotice &notice)
{
    RexEventData ev{};
    ev[0] = REX_SEND_NOTICE;
    ev[1] = static_cast<unsigned char>(notice.code);
    ev[3] = notice.sequence;
    ZqPutBE32(ev.data() + 4, notice.window);
    return ev;
}

bool rex_decode_notice(const unsigned char *p, size_t n, RexNotice *out)
{
    ZqCursor c = ZqCursorOf(p, n);
    unsigned char type = 0, code = 0, unused = 0, sequence = 0;
    uint32_t window = 0;
    if (!ZqTakeU8(&c, &type) || rex_form(type) != REX_FORM_NOTICE || !ZqTakeU8(&c, &code) ||
        !ZqTakeU8(&c, &unused) || !ZqTakeU8(&c, &sequence) || !ZqTakeBE32(&c, &window))
        return false;
    *out = RexNotice{code, sequence, window};
    return true;
}

bool rex_decode_reply_property(const unsigned char *p, size_t n, RexPacket *out)
{
    ZqCursor c = ZqCursorOf(p, n);
    unsigned char type = 0, tag = 0, sequence = 0, unused = 0;
    uint32_t length = 0;
    const unsigned char *packet = nullptr;
    if (!ZqTakeU8(&c, &type) || rex_form(type) != REX_FORM_PROP || !ZqTakeU8(&c, &tag) ||
        !ZqTakeU8(&c, &sequence) || !ZqTakeU8(&c, &unused) || !ZqTakeBE32(&c, &length) ||
        length > REX_MAX_REPLY || !ZqTakeBytes(&c, length, &packet))
        return false;
    *out = RexPacket{tag, sequence, packet, static_cast<int>(length)};
    return true;
}

bool rex_decode_request_property(const unsigned char *p, size_t n, RexPacket *out)
{
    if (p == nullptr || n < REX_PROP_HEADER || rex_form(p[0]) != REX_FORM_PROP)
        return false;
    // Only the first 4096 bytes count, however much the caller read: the
    // request says itself how long it is.
    size_t size = (n < REX_REQ_PROP_READ ? n : size_t{REX_REQ_PROP_READ}) - REX_PROP_HEADER;
    *out = RexPacket{p[1], p[2], p + REX_PROP_HEADER, static_cast<int>(size)};
    return true;
}

bool rex_reassemble(RexAssembly *st, unsigned char *buf, size_t room, const unsigned char *p,
                    size_t n, RexPacket *out)
{
    if (p == nullptr || n < REX_EVENT_HEADER)
        return false;
    // The length byte is a signed 8-bit value; only 0 to 127 mean anything.
    int len = static_cast<signed char>(p[2]);
    const unsigned char *payload = p + REX_EVENT_HEADER;
    size_t carried = n - REX_EVENT_HEADER;
    switch (rex_form(p[0])) {
    case REX_FORM_SINGLE:
        if (len < 0 || len > REX_EVENT_PAYLOAD || static_cast<size_t>(len) > carried)
            return false;
        *out = RexPacket{p[1], p[3], payload, len};
        return true;
    case REX_FORM_FIRST: {
        // A first event always starts a new packet, even a malformed one:
        // what was being assembled is given up either way.
        st->active = false;
        if (carried < REX_EVENT_PAYLOAD || len < 0)
            return false;
        int events = (len + REX_EVENT_DATA - 1) / REX_EVENT_DATA;
        int size = len - REX_EVENT_HEADER * events;
        // A packet of 16 bytes or fewer travels in a single event; a first
        // event announcing one would never be completed consistently.
        if (size <= REX_EVENT_PAYLOAD || static_cast<size_t>(size) > room)
            return false;
        memcpy(buf, payload, REX_EVENT_PAYLOAD);
        st->bufSize = size;
        st->curSize = REX_EVENT_PAYLOAD;
        st->active = true;
        return false;
    }
    case REX_FORM_CONT:
        if (!st->active || len <= 0 || len > REX_EVENT_PAYLOAD ||
            static_cast<size_t>(len) > carried)
            return false;
        if (st->curSize + len > st->bufSize) {
            // More than the first event announced: the packet cannot be
            // completed any more.
            st->active = false;
            return false;
        }
        memcpy(buf + st->curSize, payload, static_cast<size_t>(len));
        st->curSize += len;
        if (st->curSize != st->bufSize)
            return false;
        st->active = false;
        *out = RexPacket{p[1], p[3], buf, st->curSize};
        return true;
    default:
        return false;
    }
}

// --- calls ---

const char *const sys_call_op[SYSCALL_COUNT] = {
    "SYSCALL_SYSTEM",        // 0
    "SYSCALL_FORKEXEC",      // 1
    "SYSCALL_FCNTL",         // 2
    "SYSCALL_RENAME",        // 3
    "SYSCALL_LINK",          // 4
    "SYSCALL_TRUNCATE",      // 5
    "SYSCALL_TMPNAM",        // 6
    "SYSCALL_GETPWENT",      // 7
    "SYSCALL_GETPWUID",      // 8
    "SYSCALL_GETPWNAM",      // 9
    "SYSCALL_SYMLINK",       // 10
    "SYSCALL_ACCESS",        // 11
    "SYSCALL_GETCWD",        // 12
    "SYSCALL_WAITPID",       // 13
    "SYSCALL_STATFS",        // 14
    "SYSCALL_READLINK",      // 15
    "SYSCALL_RMDIR",         // 16
    "SYSCALL_MKDIR",         // 17
    "SYSCALL_REMOVE",        // 18
    "SYSCALL_GETUID",        // 19
    "SYSCALL_SIGCHLDIGNORE", // 20
    "SYSCALL_GETGMTIME",     // 21
    "SYSCALL_FORKEXECVP",    // 22
};

const char *const sys_call_args[SYSCALL_COUNT] = {
    "s",     // SYSTEM: command
    "sv",    // FORKEXEC: path, count, arguments
    nullptr, // FCNTL: not served, nothing past byte 0 is read
    "ss",    // RENAME: old, new
    "ss",    // LINK: existing, new
    "si",    // TRUNCATE: path, length
    "",      // TMPNAM
    "",      // GETPWENT
    "i",     // GETPWUID: user id
    "s",     // GETPWNAM: name
    "ss",    // SYMLINK: contents, new
    "si",    // ACCESS: path, mode
    "i",     // GETCWD: size
    "ii",    // WAITPID: pid, options
    "s",     // STATFS: path
    "si",    // READLINK: path, size
    "s",     // RMDIR: path
    "si",    // MKDIR: path, mode
    "s",     // REMOVE: path
    "",      // GETUID
    "i",     // SIGCHLDIGNORE: flag
    "",      // GETGMTIME
    "sv",    // FORKEXECVP: path, count, arguments
};

int rex_parse_request(const unsigned char *data, int length, RexRequest *req)
{
    *req = RexRequest{};
    if (data == nullptr || length < 1)
        return EINVAL;
    req->call = data[0];
    if (req->call >= SYSCALL_COUNT || sys_call_args[req->call] == nullptr)
        return ESTRPIPE;

    ZqCursor c = ZqCursorOf(data + 1, static_cast<size_t>(length - 1));
    int nstr = 0;
    int nnum = 0;
    for (const char *a = sys_call_args[req->call]; *a != '\0'; a++) {
        switch (*a) {
        case 's':
            if (!ZqTakeString(&c, &req->str[nstr++]))
                return EINVAL;
            break;
        case 'i':
            if (!ZqTakeBEInt32(&c, &req->num[nnum++]))
                return EINVAL;
            break;
        case 'v': {
            int32_t n = 0;
            // Each string takes at least its NUL: a count larger than the
            // bytes left cannot be right, and is refused before any loop.
            if (!ZqTakeBEInt32(&c, &n) || n < 0 || static_cast<size_t>(n) > ZqRemaining(c))
                return EINVAL;
            req->argc = n;
            req->args = n > 0 ? reinterpret_cast<const char *>(c.p) : nullptr;
            for (int32_t k = 0; k < n; k++) {
                const char *s = nullptr;
                if (!ZqTakeString(&c, &s))
                    return EINVAL;
            }
            break;
        }
        }
    }
    return 0;
}

// A bounded writer for request encoding: a put that does not fit marks the
// writer failed and writes nothing.
struct RexWriter {
    unsigned char *p;
    unsigned char *end;
    bool ok;
};

static void put_bytes(RexWriter *w, const void *bytes, size_t n)
{
    if (!w->ok || static_cast<size_t>(w->end - w->p) < n) {
        w->ok = false;
        return;
    }
    memcpy(w->p, bytes, n);
    w->p += n;
}

static void put_string(RexWriter *w, const char *s)
{
    if (s == nullptr) {
        w->ok = false;
        return;
    }
    put_bytes(w, s, strlen(s) + 1);
}

static void put_int(RexWriter *w, int32_t v)
{
    unsigned char b[4];
    ZqPutBE32(b, static_cast<uint32_t>(v));
    put_bytes(w, b, sizeof b);
}

int rex_encode_request(const RexRequest *req, unsigned char *out, size_t room)
{
    if (req->call >= SYSCALL_COUNT || sys_call_args[req->call] == nullptr)
        return -1;
    RexWriter w = {out, out + room, true};
    unsigned char call = static_cast<unsigned char>(req->call);
    put_bytes(&w, &call, 1);
    int nstr = 0;
    int nnum = 0;
    for (const char *a = sys_call_args[req->call]; *a != '\0'; a++) {
        switch (*a) {
        case 's':
            put_string(&w, req->str[nstr++]);
            break;
        case 'i':
            put_int(&w, req->num[nnum++]);
            break;
        case 'v': {
            if (req->argc < 0)
                return -1;
            put_int(&w, req->argc);
            const char *next = req->args;
            for (int k = 0; k < req->argc && w.ok; k++) {
                const char *s = req->argv != nullptr ? req->argv[k] : next;
                put_string(&w, s);
                if (s != nullptr)
                    next = s + strlen(s) + 1;
            }
            break;
        }
        }
    }
    return w.ok ? static_cast<int>(w.p - out) : -1;
}
