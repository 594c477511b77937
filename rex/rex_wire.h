// The rex wire format, one copy for both ends of the channel: the type
// bytes and the 20 data bytes of rex events, which packets travel in events
// and which in a property, encoding a packet into events or property bytes,
// reassembling received events, notices, the call numbers with the argument
// layout of each call, encoding and decoding of requests, and the replies:
// status byte, error codes and the records that replies carry.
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

// --- replies ---
//
// A reply is written over its request: a status byte, then the results of
// a success or the 4-byte error code of a failure. Host error numbers turn
// into the terminal's codes and the codes back into errno values through
// the one table below, so both ends agree by construction.

enum {
    REX_STATUS_OK = 0,
    REX_STATUS_ERR = 0xFF,
    REX_ERR_REPLY = 5,          // status and the error code
    REX_CODE_UNLISTED = 91,     // the code for a host error the table does not list
    REX_CODE_NOT_SERVED = 92,   // the code of ESTRPIPE: a call the host does not serve
    REX_STATFS_RECORD = 34,
    REX_TIME_RECORD = 36,
    REX_TIME_FIELDS = 9,
};

// Pairs (peer code, host errno), ended by (-1, -1).
struct ErrMapEntry {
    int peer;
    int host;
};
extern const ErrMapEntry errmap[];

// The peer code for a host error number; REX_CODE_UNLISTED when it is not
// listed.
int rex_map_errno(int hostErrno);
// This machine's errno for a peer code, or 0 when the code names no error
// this side knows.
int rex_errno_of_code(long code);

// Writes the 5-byte error reply for hostErrno at reply and stores 5 in
// *length.
void prepare_err_msg(unsigned char *reply, int *length, int hostErrno);

// A success reply whose results are n 4-byte words (n from 0 to 4); stores
// its length, 1 + 4n, in *length.
void rex_encode_words(unsigned char *reply, int *length, const int32_t *words, int n);
// A success reply whose result is a NUL-terminated text of m bytes; reply
// has room for m + 2.
void rex_encode_text(unsigned char *reply, int *length, const char *text, size_t m);
// A success reply whose result is a count and that many bytes (readlink's
// contents); reply has room for n + 5.
void rex_encode_counted(unsigned char *reply, int *length, const void *bytes, int32_t n);

// A received reply as plain values.
struct RexReply {
    bool ok;                        // status REX_STATUS_OK
    bool hasCode;                   // an error reply that carries its code
    int32_t code;                   // that code
    const unsigned char *results;   // the bytes after the status byte
    size_t size;
};

// False for an empty reply or a status other than the two above.
bool rex_decode_reply(const unsigned char *p, size_t n, RexReply *out);
// The index-th signed 4-byte word of the results, if they hold it.
bool rex_reply_word(const RexReply &r, int index, int32_t *value);
// A text result: true when the results hold a NUL, with *text at them.
bool rex_reply_text(const RexReply &r, const char **text);
// A counted result: a count of 0 or more and that many bytes.
bool rex_reply_counted(const RexReply &r, const unsigned char **bytes, int32_t *count);

// The statfs record: file-system type, block size, blocks, free blocks
// (twice on the wire, so both are kept), file nodes, free file nodes, and
// the volume and pack name bytes.
struct RexStatfs {
    uint16_t type;
    uint32_t bsize, blocks, bfree, bavail, files, ffree;
    unsigned char names[8];
};
void rex_encode_statfs(const RexStatfs &st, unsigned char out[REX_STATFS_RECORD]);
bool rex_decode_statfs(const unsigned char *p, size_t n, RexStatfs *out);

// The time record: nine signed words, seconds to the daylight flag in the
// order of broken-down time.
void rex_encode_time(const int32_t fields[REX_TIME_FIELDS], unsigned char out[REX_TIME_RECORD]);
bool rex_decode_time(const unsigned char *p, size_t n, int32_t fields[REX_TIME_FIELDS]);

// The passwd record: name, password, user and group id, ageing, comment,
// gecos, home and shell; strings NUL-terminated, ids 4-byte words.
struct RexPasswd {
    const char *name, *passwd;
    int32_t uid, gid;
    const char *age, *comment, *gecos, *dir, *shell;
};
// Writes the record at out (room bytes), a missing string as its NUL
// alone; returns its length, or -1 when it does not fit.
int rex_encode_passwd(const RexPasswd &pw, unsigned char *out, size_t room);
// Strings point into p and end in a NUL found inside the n bytes.
bool rex_decode_passwd(const unsigned char *p, size_t n, RexPasswd *out);
