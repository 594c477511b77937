// The rex wire format, one copy for both ends of the channel: the type
// bytes and the 20 data bytes of rex events, which packets travel in events
// and which in a property, encoding a packet into events or property bytes,
// reassembling received events, notices, the call numbers with the argument
// layout of each call, and encoding and decoding of requests.
//
// Everything here is a pure function over bytes: no X and no host calls,
// so the host, the terminal's tools, the tests and fuzz programs all link
// the same code. Every read of received bytes is bounded by the length the
// caller says it received.
//
// The two directions differ on purpose, and only in these points: the host
// sends replies and notices, the terminal sends requests. Events look the
// same both ways. The two properties do not: the host's reply property is
// always 520 bytes with the packet length in its header, so the terminal
// knows where the packet ends; the terminal's request property is as long
// as its packet and carries no length, since a request says itself how
// long it is (its call number and arguments). Hence one property encoder
// and one decoder for each direction below, and nothing else twice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

enum {
    // Type bytes as sent. A receiver clears the two low bits and looks only
    // at the rest (the REX_FORM_ values), so 4 to 7 are all single events.
    REX_SEND_NOTICE = 2,
    REX_SEND_SINGLE = 5,
    REX_SEND_CONT = 9,
    REX_SEND_FIRST = 25,
    REX_SEND_PROP = 32,

    REX_FORM_NOTICE = 0,
    REX_FORM_SINGLE = 4,
    REX_FORM_CONT = 8,
    REX_FORM_FIRST = 24,
    REX_FORM_PROP = 32,

    // A rex event: 4 header bytes (type, tag, length byte, sequence) and up
    // to 16 payload bytes.
    REX_EVENT_DATA = 20,
    REX_EVENT_HEADER = 4,
    REX_EVENT_PAYLOAD = 16,
    REX_EVENT_PACKET_MAX = 64,   // longest packet either side sends in events
    REX_EVENTS_MAX = 4,          // events of such a packet
    REX_ANNOUNCE_MAX = 99,       // longest packet a first event can announce (length byte 127)

    // Property header: type, tag, sequence, one unused byte, and in the
    // reply property only the packet length, 4 bytes big-endian.
    REX_PROP_HEADER = 8,
    REX_MAX_REPLY = 512,         // longest packet the host sends
    REX_REPLY_PROP = REX_PROP_HEADER + REX_MAX_REPLY,
    REX_REQ_PROP_READ = 4096,    // bytes of the request property the host reads
    REX_MAX_REQUEST = REX_REQ_PROP_READ - REX_PROP_HEADER,

    // Notice codes (byte 1 of a notice event).
    REX_NOTICE_OPEN = 1,
    REX_NOTICE_EXIT = 6,
    REX_NOTICE_EXCESS = 7,
};

// The form of a received piece: its type byte with the two low bits
// cleared. Values other than the REX_FORM_ ones are not rex traffic.
inline int rex_form(unsigned char type)
{
    return type & ~3;
}

using RexEventData = std::array<unsigned char, REX_EVENT_DATA>;

// A complete packet as received: its bytes lie in the piece handed in or in
// the caller's assembly memory, as the decoder that filled it says.
struct RexPacket {
    unsigned char tag;
    unsigned char sequence;
    const unsigned char *data;
    int length;
};

// --- sending ---

// Number of events a packet of length bytes travels in: 1 for 0 to 16
// bytes, up to 4 for 64. 0 when the packet is longer (or negative): it then
// goes in a property, or not at all.
int rex_event_count(int length);

// Encodes a packet of 0 to 64 bytes into out[0..k-1] and returns k, the
// number of events; returns 0 and writes nothing for any other length.
// Bytes past each event's payload are zero.
int rex_encode_events(unsigned char tag, unsigned char sequence, const unsigned char *data,
                      int length, RexEventData out[REX_EVENTS_MAX]);

// Host to terminal: the 520-byte reply property for a packet of 0 to 512
// bytes; the area past the packet is zero. False for any other length.
bool rex_encode_reply_property(unsigned char tag, unsigned char sequence,
                               const unsigned char *data, int length,
                               std::array<unsigned char, REX_REPLY_PROP> *out);

// Terminal to host: the request property, REX_PROP_HEADER + length bytes
// written at out. Returns that size, or -1 when the packet is empty, longer
// than REX_MAX_REQUEST or does not fit into room.
int rex_encode_request_property(unsigned char tag, unsigned char sequence,
                                const unsigned char *data, int length, unsigned char *out,
                                size_t room);

// A notice: code, the sender's current sequence byte and its own window.
struct RexNotice {
    int code;
    unsigned char sequence;
    uint32_t window;
};
RexEventData rex_encode_notice(const RexNotice &notice);

// --- receiving ---

// A notice event of at least 8 bytes; false for anything else.
bool rex_decode_notice(const unsigned char *p, size_t n, RexNotice *out);

// The terminal's reading of the reply property: the packet length from the
// header, checked against REX_MAX_REPLY and against the n bytes read.
bool rex_decode_reply_property(const unsigned char *p, size_t n, RexPacket *out);

// The host's reading of the request property: the packet is everything
// after the header, of the first REX_REQ_PROP_READ bytes; the header's
// sequence byte is at offset 2. False when n is shorter than the header or
// the form is not a property.
bool rex_decode_request_property(const unsigned char *p, size_t n, RexPacket *out);

// Reassembly state of one receiver. A first event sets bufSize to the
// announced length and curSize to 16; continuations add to curSize until
// it reaches bufSize. active says that a packet is in progress: the host
// reuses bufSize for the length of its reply, so bufSize alone cannot.
struct RexAssembly {
    int bufSize;
    int curSize;
    bool active;
};

// Takes the n data bytes of one received event. Multi-event packets are
// assembled in buf (room bytes, at least REX_ANNOUNCE_MAX). Returns true
// when a packet is complete and fills *out: a single event's payload is
// left where it lies in p, an assembled packet lies in buf.
//
// Malformed events are dropped: a length byte outside 0 to 16 (1 to 16 for
// a continuation), bytes missing from p, a continuation without a first
// event or past the announced length, a first event announcing 16 bytes or
// fewer. A first event, well formed or not, ends the packet in progress.
// Notices, property forms and unknown types return false untouched.
bool rex_reassemble(RexAssembly *st, unsigned char *buf, size_t room, const unsigned char *p,
                    size_t n, RexPacket *out);

// --- calls ---

enum {
    SYSCALL_SYSTEM = 0,
    SYSCALL_FORKEXEC = 1,
    SYSCALL_FCNTL = 2,
    SYSCALL_RENAME = 3,
    SYSCALL_LINK = 4,
    SYSCALL_TRUNCATE = 5,
    SYSCALL_TMPNAM = 6,
    SYSCALL_GETPWENT = 7,
    SYSCALL_GETPWUID = 8,
    SYSCALL_GETPWNAM = 9,
    SYSCALL_SYMLINK = 10,
    SYSCALL_ACCESS = 11,
    SYSCALL_GETCWD = 12,
    SYSCALL_WAITPID = 13,
    SYSCALL_STATFS = 14,
    SYSCALL_READLINK = 15,
    SYSCALL_RMDIR = 16,
    SYSCALL_MKDIR = 17,
    SYSCALL_REMOVE = 18,
    SYSCALL_GETUID = 19,
    SYSCALL_SIGCHLDIGNORE = 20,
    SYSCALL_GETGMTIME = 21,
    SYSCALL_FORKEXECVP = 22,
    SYSCALL_COUNT = 23
};

// The call names, indexed by call number.
extern const char *const sys_call_op[SYSCALL_COUNT];

// Argument layout of each call after byte 0, indexed by call number: 's' a
// NUL-terminated string, 'i' a 4-byte big-endian integer, 'v' a count
// followed by that many strings. Null for a call the host does not serve.
extern const char *const sys_call_args[SYSCALL_COUNT];

// A request as plain values. Which slots a call uses follows its layout,
// in request order: str[0], str[1] for strings, num[0], num[1] for
// integers, argc and the strings for 'v'.
struct RexRequest {
    unsigned call;          // byte 0
    const char *str[2];     // string arguments
    int32_t num[2];         // integer arguments
    int argc;               // argument count of the two exec calls
    // Decoded: the first of argc consecutive strings inside the request,
    // null when argc is 0. When encoding it may give the strings the same
    // way, unless argv is set.
    const char *args;
    const char *const *argv;  // encoding only: the argc strings, or null
};

// Decodes a request of length bytes. 0 when it is complete and well formed,
// strings then point into data and end in a NUL found inside the request;
// otherwise the host error for the reply: ESTRPIPE for a call that is not
// served, EINVAL for a request that is too short, has a string without its
// NUL or a count that is negative or larger than the bytes left. Bytes
// after the last argument are ignored.
int rex_parse_request(const unsigned char *data, int length, RexRequest *req);

// Encodes a request into out (room bytes). Returns its length, or -1 for a
// call that is not served, a null string or negative count, or a request
// that does not fit.
int rex_encode_request(const RexRequest *req, unsigned char *out, size_t room);
