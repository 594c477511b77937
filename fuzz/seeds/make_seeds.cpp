// Writes the seed corpora of the fuzz targets from valid exchanges: the
// forms of the converter's documentation, the property and environment
// cases of the utility library, and one well-framed request for each of
// the 23 remote calls, plus a few that take the other paths (long replies,
// failing host calls, a closed channel, the sequence wrapping), and file
// access exchanges over one to three connections, and tree listings as
// the host's find writes them (whole, cut, with a fault). The formats
// are those the targets read (see the comment at the top of each target);
// rex requests and their framing and file access requests are made by the
// product's own encoders (rex_wire.h, drv_wire.h), so a seed is what a
// terminal sends. Only the deliberately wrong pieces are written by hand.
//   fuzz_make_seeds DIR   writes DIR/form/, DIR/properties/, DIR/rex/ and DIR/access/
#include "drv_wire.h"
#include "rex_wire.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

fs::path outDir;

void write_seed(const std::string &target, const std::string &name, const Bytes &b)
{
    fs::path dir = outDir / target;
    fs::create_directories(dir);
    std::ofstream f(dir / ("seed-" + name), std::ios::binary);
    f.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

void add(Bytes &b, const std::string &s)
{
    b.insert(b.end(), s.begin(), s.end());
}

void add_cstr(Bytes &b, const std::string &s)
{
    add(b, s);
    b.push_back(0);
}

void add_be16(Bytes &b, unsigned v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

void add_be32(Bytes &b, uint32_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 24));
    b.push_back(static_cast<uint8_t>(v >> 16));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// --- form: mode byte 2 (CONTENT_LENGTH from two bytes), then the stream ---

void form_seed(const std::string &name, const std::string &stream, int length = -1)
{
    Bytes b{2};
    add_be16(b, length < 0 ? static_cast<unsigned>(stream.size()) : static_cast<unsigned>(length));
    add(b, stream);
    write_seed("form", name, b);
}

void form_seeds(void)
{
    form_seed("two-fields", "a=1&b=2");
    form_seed("empty-value", "a=&b=2");
    form_seed("trailing-amp", "a=1&");
    form_seed("plus", "x=hello+world");
    form_seed("escapes", "x=%41%62c");
    form_seed("escaped-plus", "x=%2b");
    form_seed("equals-in-value", "a=b=c");
    form_seed("escaped-amp", "x=1%262=3");
    form_seed("double-amp", "a=1&&b=2");
    form_seed("short-length", "a=1xyz", 3);
    form_seed("zero-length", "", 0);
    form_seed("longest", std::string(50, 'n') + "=" + std::string(51, 'v') + "&" + std::string(51, 'n') + "=x");
    form_seed("crlf", "a=1\r\n&b=2\r&c=3");
    form_seed("ctrl-z", "a=1&b=2\x1a&c=3", 20);
    form_seed("bad-escapes", "a=%4&b=%zz&c=%00&d=%");
    form_seed("too-long", std::string(1000, 'a'), 1000);
    form_seed("launch", "InitialProgram=%23Desktop&Address=10.0.0.5&TWIMode=On&DesiredColor=8");
    // CONTENT_LENGTH as text (mode 1), and not set (mode 0).
    Bytes text{1};
    add_cstr(text, " +7");
    add(text, "a=1&b=2");
    write_seed("form", "length-text", text);
    Bytes unset{0};
    add(unset, "a=1");
    write_seed("form", "length-unset", unset);
}

// --- properties: the start environment, then operations ---

enum { T_STRING = 0, T_INTEGER = 1, T_WINDOW = 2, T_OTHER = 3 };
enum { F8 = 0, F32 = 2, F16 = 3 };

Bytes start_env(void)
{
    Bytes b{4};
    add_cstr(b, "PATH=/usr/bin:/bin");
    add_cstr(b, "HOME=/home/user");
    add_cstr(b, "A=1");
    add_cstr(b, "AB=2");
    return b;
}

// A property: flags, count, then the items given explicitly.
// A long property (count from 4000 on) is asked for as 0xF000 + count - 4000.
void add_prop(Bytes &b, bool present, int type, int format, const std::vector<uint32_t> &items, unsigned count = 0)
{
    b.push_back(static_cast<uint8_t>((present ? 0 : 7) | type << 3 | format << 5));
    unsigned n = count != 0 ? count : static_cast<unsigned>(items.size());
    add_be16(b, n >= 4000 ? 0xF000 + (n - 4000) : n);
    b.push_back(static_cast<uint8_t>(items.size()));
    for (uint32_t v : items) {
        if (format == F8)
            b.push_back(static_cast<uint8_t>(v));
        else if (format == F16)
            add_be16(b, v);
        else
            add_be32(b, v);
    }
}

std::vector<uint32_t> chars(const std::string &s)
{
    return std::vector<uint32_t>(s.begin(), s.end());
}

void properties_seeds(void)
{
    // Reading: the daemon's window id, a string, a long property (two
    // reads), a mistyped one, a racing writer.
    Bytes b = start_env();
    b.push_back(0);   // get data
    b.push_back(1);   // _KAV_DORVD_WID
    add_prop(b, true, T_INTEGER, F32, {0x00400001});
    b.push_back(1);   // wanted: a type...
    b.push_back(T_INTEGER);
    b.push_back(0);   // no race, no failure
    b.push_back(0);
    b.push_back(14);  // _KAV_WLO_ADDRESS
    add_prop(b, true, T_STRING, F8, chars("10.0.0.5"));
    b.push_back(1);
    b.push_back(T_STRING);
    b.push_back(0);
    write_seed("properties", "get-data", b);

    b = start_env();
    b.push_back(0);
    b.push_back(21);  // _KAV_REXD_REQ_DATA, 10000 bytes
    add_prop(b, true, T_STRING, F8, chars("\x20\x01\x05\x00\x00\x00\x00\x00request"), 5999);
    b.push_back(0);   // any type
    b.push_back(0);
    b.push_back(0);
    b.push_back(21);  // the same, the writer changing it between the reads
    add_prop(b, true, T_STRING, F8, chars("abc"), 5000);
    b.push_back(0);
    b.push_back(1);
    add_prop(b, true, T_STRING, F8, chars("xyz"), 5900);
    write_seed("properties", "get-long", b);

    b = start_env();
    b.push_back(0);
    b.push_back(20);  // _KAV_REXD_WID asked as INTEGER, held as STRING
    add_prop(b, true, T_STRING, F8, chars("x"));
    b.push_back(1);
    b.push_back(T_INTEGER);
    b.push_back(0);
    b.push_back(1);   // item32: one window
    b.push_back(20);
    add_prop(b, true, T_INTEGER, F32, {0xFFFFFFF0});
    b.push_back(T_INTEGER);
    b.push_back(1);
    b.push_back(1);   // item32: two windows
    b.push_back(20);
    add_prop(b, true, T_INTEGER, F32, {0x00600001, 0x00600002});
    b.push_back(T_INTEGER);
    b.push_back(1);
    b.push_back(1);   // item32: format 16
    b.push_back(17);
    add_prop(b, true, T_INTEGER, F16, {80});
    b.push_back(T_INTEGER);
    b.push_back(1);
    write_seed("properties", "item32", b);

    // String lists: two strings, no final NUL, empty, absent; written and
    // read back.
    b = start_env();
    b.push_back(2);
    b.push_back(4);
    add_prop(b, true, T_STRING, F8, chars(std::string("a\0b\0", 4)));
    b.push_back(1);
    b.push_back(2);
    b.push_back(4);
    add_prop(b, true, T_STRING, F8, chars(std::string("a\0b", 3)));
    b.push_back(1);
    b.push_back(2);
    b.push_back(5);
    add_prop(b, true, T_STRING, F8, {});
    b.push_back(1);
    b.push_back(2);
    b.push_back(11);
    add_prop(b, false, T_STRING, F8, {});
    b.push_back(1);
    write_seed("properties", "strlist", b);

    b = start_env();
    b.push_back(3);   // set: counted list of three
    b.push_back(4);
    add_prop(b, true, T_INTEGER, F32, {7});
    b.push_back(1 | 3 << 1);
    for (const char *s : {"/bin/sh", "-c", "echo hi"}) {
        b.push_back(1);
        add_cstr(b, s);
    }
    b.push_back(3);   // set: empty list
    b.push_back(5);
    add_prop(b, false, T_STRING, F8, {});
    b.push_back(0);
    b.push_back(3);   // set: null-terminated list with a missing entry
    b.push_back(12);
    add_prop(b, false, T_STRING, F8, {});
    b.push_back(0 | 3 << 1);
    b.push_back(1);
    add_cstr(b, "A=1");
    b.push_back(0xFF);
    b.push_back(1);
    add_cstr(b, "B=2");
    write_seed("properties", "strlist-write", b);

    // Environment: add, replace, empty value, delete, a prefix name.
    b = start_env();
    for (const char *name : {"KAVZQ_ACCESS", "A", "A", "DISPLAY"}) {
        b.push_back(4);
        b.push_back(0);
        add_cstr(b, name);
        b.push_back(1);
        add_cstr(b, "value");
    }
    b.push_back(4);   // no value
    b.push_back(0);
    add_cstr(b, "EMPTY");
    b.push_back(0);
    b.push_back(5);
    b.push_back(0);
    add_cstr(b, "A");
    b.push_back(5);
    b.push_back(0);
    add_cstr(b, "MISSING");
    b.push_back(4);   // a name of 254 characters and more
    b.push_back(0xFE);
    b.push_back(0);
    b.push_back(1);
    add_cstr(b, "x");
    write_seed("properties", "env", b);

    // Access names and paths.
    b = start_env();
    auto pick = [](int i) { return static_cast<uint8_t>(40 + i); };
    const uint8_t none = 0;
    for (const std::vector<uint8_t> &c : std::vector<std::vector<uint8_t>>{
             {pick(0), none, none}, {pick(1), none, none}, {pick(2), none, none},
             {none, pick(4), none}, {none, pick(3), none}, {none, pick(7), none},
             {none, pick(6), pick(0)}}) {
        b.push_back(6);
        b.insert(b.end(), c.begin(), c.end());
        b.push_back(1);
    }
    b.push_back(6);   // wlo: the address after the display's last colon
    b.push_back(none);
    b.push_back(200);
    add_cstr(b, "10.0.0.5:0");
    b.push_back(200);
    add_cstr(b, "0");
    b.push_back(1);
    b.push_back(7);
    b.push_back(4);   // '\\' to '/'
    add_cstr(b, "C:\\users\\me");
    b.push_back(7);
    b.push_back(1);   // '/' to '\\'
    add_cstr(b, "/C/users/me");
    b.push_back(7);
    b.push_back(1);
    add_cstr(b, "/usr/lib");
    write_seed("properties", "access-path", b);
}

// --- rex: sequence byte, window mode, then pieces with their answers ---

struct RexSeed {
    Bytes b;
    uint8_t sequence;
    uint8_t tag;
};

RexSeed rex_begin(uint8_t sequence, uint8_t windowMode = 0)
{
    return RexSeed{Bytes{sequence, windowMode}, sequence, 1};
}

void add_event(RexSeed &s, const Bytes &data, const Bytes &answers)
{
    s.b.push_back(0);
    s.b.insert(s.b.end(), data.begin(), data.end());
    s.b.push_back(static_cast<uint8_t>(answers.size()));
    s.b.insert(s.b.end(), answers.begin(), answers.end());
}

// A request property record: its length, no fill (fill byte 0), and all
// of its bytes given.
void add_property(RexSeed &s, const Bytes &prop, const Bytes &answers)
{
    s.b.push_back(2);
    add_be16(s.b, static_cast<unsigned>(prop.size()));
    s.b.push_back(0);
    add_be16(s.b, static_cast<unsigned>(prop.size()));
    s.b.insert(s.b.end(), prop.begin(), prop.end());
    s.b.push_back(static_cast<uint8_t>(answers.size()));
    s.b.insert(s.b.end(), answers.begin(), answers.end());
}

// One request as a terminal frames it: in events up to 64 bytes, in the
// request property beyond. The answers go with the piece that completes
// the request.
void add_request(RexSeed &s, const Bytes &packet, const Bytes &answers = {})
{
    int n = static_cast<int>(packet.size());
    uint8_t tag = s.tag++;
    RexEventData events[REX_EVENTS_MAX];
    if (int count = rex_encode_events(tag, s.sequence, packet.data(), n, events); count > 0) {
        for (int i = 0; i < count; i++)
            add_event(s, Bytes(events[i].begin(), events[i].end()),
                      i + 1 == count ? answers : Bytes{});
    } else {
        Bytes prop(REX_PROP_HEADER + packet.size());
        int length = rex_encode_request_property(tag, s.sequence, packet.data(), n, prop.data(),
                                                 prop.size());
        if (length < 0) {
            fprintf(stderr, "fuzz_make_seeds: a request of %d bytes does not frame\n", n);
            exit(1);
        }
        add_property(s, prop, answers);
    }
    s.sequence = static_cast<uint8_t>((s.sequence + 1) % 255);
}

// A request through the encoder: the call, then its strings, integers and
// argument vector in the order of its layout.
Bytes req(unsigned call, std::vector<const char *> strings = {}, std::vector<int32_t> numbers = {},
          std::vector<const char *> argv = {})
{
    RexRequest r{};
    r.call = call;
    for (size_t k = 0; k < strings.size() && k < 2; k++)
        r.str[k] = strings[k];
    for (size_t k = 0; k < numbers.size() && k < 2; k++)
        r.num[k] = numbers[k];
    r.argc = static_cast<int>(argv.size());
    r.argv = argv.empty() ? nullptr : argv.data();
    Bytes out(REX_MAX_REQUEST);
    int n = rex_encode_request(&r, out.data(), out.size());
    if (n < 0) {
        fprintf(stderr, "fuzz_make_seeds: call %u does not encode\n", call);
        exit(1);
    }
    out.resize(static_cast<size_t>(n));
    return out;
}

void rex_seeds(void)
{
    // The call the host does not serve cannot be encoded: its bytes as a
    // terminal would send them anyway (the call and one integer).
    Bytes fcntl{SYSCALL_FCNTL};
    add_be32(fcntl, 3);
    const std::vector<std::pair<std::string, Bytes>> calls = {
        {"00-system", req(SYSCALL_SYSTEM, {"ls -l /tmp"})},
        {"01-forkexec", req(SYSCALL_FORKEXEC, {"/bin/echo"}, {}, {"echo", "hi"})},
        {"02-fcntl", fcntl},
        {"03-rename", req(SYSCALL_RENAME, {"old.txt", "new.txt"})},
        {"04-link", req(SYSCALL_LINK, {"a", "b"})},
        {"05-truncate", req(SYSCALL_TRUNCATE, {"file"}, {10})},
        {"06-tmpnam", req(SYSCALL_TMPNAM)},
        {"07-getpwent", req(SYSCALL_GETPWENT)},
        {"08-getpwuid", req(SYSCALL_GETPWUID, {}, {0})},
        {"09-getpwnam", req(SYSCALL_GETPWNAM, {"root"})},
        {"10-symlink", req(SYSCALL_SYMLINK, {"target", "link"})},
        {"11-access", req(SYSCALL_ACCESS, {"/etc/passwd"}, {4})},
        {"12-getcwd", req(SYSCALL_GETCWD, {}, {512})},
        {"13-waitpid", req(SYSCALL_WAITPID, {}, {-1, 1})},
        {"14-statfs", req(SYSCALL_STATFS, {"/"})},
        {"15-readlink", req(SYSCALL_READLINK, {"/proc/self/exe"}, {256})},
        {"16-rmdir", req(SYSCALL_RMDIR, {"dir"})},
        {"17-mkdir", req(SYSCALL_MKDIR, {"dir"}, {0755})},
        {"18-remove", req(SYSCALL_REMOVE, {"file"})},
        {"19-getuid", req(SYSCALL_GETUID)},
        {"20-sigchldignore", req(SYSCALL_SIGCHLDIGNORE, {}, {1})},
        {"21-getgmtime", req(SYSCALL_GETGMTIME)},
        {"22-forkexecvp", req(SYSCALL_FORKEXECVP, {"echo"}, {}, {"echo"})},
    };
    for (const auto &c : calls) {
        RexSeed s = rex_begin(17);
        add_request(s, c.second);
        write_seed("rex", c.first, s.b);
    }

    // Several calls in a row, the sequence wrapping at 254, and the end.
    RexSeed s = rex_begin(253);
    add_request(s, req(SYSCALL_GETUID));
    add_request(s, req(SYSCALL_SIGCHLDIGNORE, {}, {1}));
    add_request(s, req(SYSCALL_WAITPID, {}, {-1, 1}));
    add_request(s, req(SYSCALL_SIGCHLDIGNORE, {}, {0}));
    add_request(s, req(SYSCALL_GETGMTIME));
    s.b.push_back(3);
    write_seed("rex", "session", s.b);

    // The same request twice: the copy carries a stale sequence byte.
    s = rex_begin(255);
    add_request(s, req(SYSCALL_GETUID));
    s.sequence = 255;
    add_request(s, req(SYSCALL_GETUID));
    write_seed("rex", "replayed", s.b);

    // A long request in the property; long replies in events and in the
    // reply property.
    s = rex_begin(40);
    const std::string command(300, 'x');
    add_request(s, req(SYSCALL_SYSTEM, {command.c_str()}));
    add_request(s, req(SYSCALL_READLINK, {"link"}, {100}), Bytes{0, 20, 'l'});
    add_request(s, req(SYSCALL_GETCWD, {}, {512}), Bytes{0, 100, 'd'});
    add_request(s, req(SYSCALL_GETPWENT), Bytes{0, 10, 'n', 0xFF, 0xFF, 0xFF, 0xFF});
    write_seed("rex", "long", s.b);

    // Host calls failing; a user record too long for a reply; a child.
    s = rex_begin(5);
    add_request(s, req(SYSCALL_MKDIR, {"dir"}, {0755}), Bytes{0x80 + 1});
    add_request(s, req(SYSCALL_RENAME, {"a", "b"}), Bytes{0x80});
    add_request(s, req(SYSCALL_GETPWENT), Bytes{0, 200, 'a', 200, 'b', 200, 'c'});
    add_request(s, req(SYSCALL_TMPNAM), Bytes{0x80});
    add_request(s, req(SYSCALL_GETPWNAM, {"nobody"}), Bytes{0x80 + 21});
    add_request(s, req(SYSCALL_FORKEXEC, {"/bin/true"}, {}, {"true"}), Bytes{120});
    write_seed("rex", "failures", s.b);

    // Request properties longer than the part of them that counts: a
    // command without its NUL, then one ended by the fill.
    s = rex_begin(60);
    for (uint8_t fill : {uint8_t('x'), uint8_t(0)}) {
        const unsigned char cut[] = {SYSCALL_SYSTEM, 'l', 's', ' '};
        Bytes head(REX_PROP_HEADER + sizeof cut);
        rex_encode_request_property(s.tag++, s.sequence, cut, sizeof cut, head.data(), head.size());
        s.b.push_back(2);
        add_be16(s.b, 4300);
        s.b.push_back(fill);
        add_be16(s.b, static_cast<unsigned>(head.size()));
        s.b.insert(s.b.end(), head.begin(), head.end());
        s.b.push_back(0);
        s.sequence = static_cast<uint8_t>((s.sequence + 1) % 255);
    }
    write_seed("rex", "long-property", s.b);

    // A closed channel, and malformed pieces before a good request.
    s = rex_begin(9, 4);
    add_request(s, req(SYSCALL_GETUID));
    write_seed("rex", "closed", s.b);
    s = rex_begin(9);
    add_event(s, Bytes{4, 1, 17, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {});
    add_event(s, Bytes{8, 1, 4, 9, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {});
    add_event(s, Bytes{25, 1, 127, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, {});
    add_event(s, Bytes{132, 1, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {});
    add_request(s, req(SYSCALL_GETUID));
    write_seed("rex", "malformed", s.b);
}


// --- access: connection count byte, then steps (see access_fuzz.cpp) ---
// Words in this host's order, as the server reads them. The first handle
// an open hands out is 20, the next 21 (the target keeps the numbers below
// for itself).

struct AccessSeed {
    Bytes b;
};

Bytes access_request(int op, int32_t arg, int32_t handle)
{
    Bytes r(DRV_REQUEST_SIZE);
    DrvRequest req = {DRV_VERSION, static_cast<int8_t>(op), arg, handle};
    drv_encode_request(r.data(), drv_native_order(), req);
    return r;
}

Bytes access_open(const std::string &path, int32_t flags, int32_t mode)
{
    Bytes r = access_request(DRV_OPEN, static_cast<int32_t>(path.size()), 0);
    unsigned char words[DRV_OPEN_WORDS_SIZE];
    drv_encode_open_words(words, drv_native_order(), flags, mode);
    r.insert(r.end(), words, words + sizeof words);
    add(r, path);
    return r;
}

// The peer on connection conn sends bytes (in steps of at most 255).
void access_send(AccessSeed &s, int conn, const Bytes &bytes)
{
    size_t at = 0;
    do {
        size_t n = std::min<size_t>(255, bytes.size() - at);
        s.b.push_back(static_cast<uint8_t>(0 << 2 | conn));
        s.b.push_back(static_cast<uint8_t>(n));
        s.b.insert(s.b.end(), bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
        at += n;
    } while (at < bytes.size());
}

void access_step(AccessSeed &s, int conn, int action)
{
    s.b.push_back(static_cast<uint8_t>(action << 2 | conn));
}

enum { A_DRAIN = 4, A_SERVE = 5, A_SHUT = 6, A_EXPIRE = 7 };

void access_seeds(void)
{
    {
        AccessSeed s{{0}};
        access_send(s, 0, access_request(DRV_BYTEORDER, 0, 0));
        access_step(s, 0, A_DRAIN);
        write_seed("access", "byteorder", s.b);
    }
    {
        AccessSeed s{{0}};
        access_send(s, 0, access_open("f", DRV_O_RDONLY, 0));
        access_send(s, 0, access_request(DRV_READ, 100, 20));
        access_step(s, 0, A_DRAIN);
        access_send(s, 0, access_request(DRV_LSEEK, 10, 20));
        access_send(s, 0, access_request(DRV_READ, 20, 20));
        access_send(s, 0, access_request(DRV_FSTAT, 0, 20));
        access_step(s, 0, A_DRAIN);
        access_send(s, 0, access_request(DRV_CLOSE, 0, 20));
        access_step(s, 0, A_DRAIN);
        write_seed("access", "open-read-seek-fstat-close", s.b);
    }
    {
        AccessSeed s{{0}};
        access_send(s, 0, access_open("/new", DRV_O_RDWR | DRV_O_CREAT | DRV_O_TRUNC, 0644));
        Bytes w = access_request(DRV_WRITE, 10, 20);
        add(w, "0123456789");
        access_send(s, 0, w);
        access_send(s, 0, access_request(DRV_LSEEK, 0, 20));
        access_send(s, 0, access_request(DRV_READ, 10, 20));
        access_send(s, 0, access_request(DRV_FTRUNCATE, 3, 20));
        access_send(s, 0, access_request(DRV_FSYNC, 0, 20));
        access_send(s, 0, access_request(DRV_FCHMOD, 0600, 20));
        access_send(s, 0, access_request(DRV_SETFD, 1, 20));
        access_step(s, 0, A_DRAIN);
        access_send(s, 0, access_request(DRV_CLOSE, 0, 20));
        access_step(s, 0, A_DRAIN);
        write_seed("access", "create-write-truncate-close", s.b);
    }
    {
        AccessSeed s{{0}};
        access_send(s, 0, access_open("d", DRV_O_RDONLY | DRV_O_DIRECTORY, 0));
        for (int i = 0; i < 6; i++)
            access_send(s, 0, access_request(DRV_READDIR, 0, 0));
        access_step(s, 0, A_DRAIN);
        access_send(s, 0, access_request(DRV_REWINDDIR, 0, 0));
        access_send(s, 0, access_request(DRV_READDIR, 0, 0));
        access_send(s, 0, access_request(DRV_CLOSE, 0, 20));
        access_step(s, 0, A_DRAIN);
        write_seed("access", "readdir-rewind", s.b);
    }
    {
        // Two connections interleaved, a request split across steps.
        AccessSeed s{{1}};
        access_send(s, 0, access_open("f", DRV_O_RDONLY, 0));
        Bytes dir = access_open("d", DRV_O_RDONLY | DRV_O_DIRECTORY, 0);
        access_send(s, 1, Bytes(dir.begin(), dir.begin() + 7));
        access_send(s, 0, access_request(DRV_READ, 4096, 20));
        access_send(s, 1, Bytes(dir.begin() + 7, dir.end()));
        access_send(s, 1, access_request(DRV_READDIR, 0, 0));
        access_step(s, 1, A_DRAIN);
        access_step(s, 0, A_DRAIN);
        access_send(s, 1, access_request(DRV_CLOSE, 0, 21));
        access_send(s, 0, access_request(DRV_CLOSE, 0, 20));
        access_step(s, 0, A_DRAIN);
        access_step(s, 1, A_DRAIN);
        write_seed("access", "two-connections", s.b);
    }
    {
        // Three connections; one reads more than the socket takes and is
        // drained later, one drops without closing, one runs out of time.
        AccessSeed s{{2}};
        access_send(s, 0, access_open("big", DRV_O_RDWR | DRV_O_CREAT, 0644));
        access_send(s, 0, access_request(DRV_FTRUNCATE, 3000000, 20));
        access_send(s, 0, access_request(DRV_READ, 3000000, 20));
        access_send(s, 1, access_open("f", DRV_O_RDONLY, 0));
        access_step(s, 1, A_SHUT);
        access_send(s, 2, Bytes{2, 3, 0});
        access_step(s, 2, A_EXPIRE);
        for (int i = 0; i < 20; i++)
            access_step(s, 0, A_DRAIN);
        access_send(s, 0, access_request(DRV_CLOSE, 0, 20));
        access_step(s, 0, A_DRAIN);
        write_seed("access", "three-connections", s.b);
    }
    {
        AccessSeed s{{0}};
        access_send(s, 0, access_open("p", DRV_O_RDONLY | DRV_O_NOSTAT, 0));
        access_send(s, 0, access_request(DRV_READ, 10, 20));
        access_send(s, 0, access_open("p", DRV_O_WRONLY | DRV_O_NOSTAT, 0));
        access_send(s, 0, access_open("../up/passwd", DRV_O_RDONLY, 0));
        access_send(s, 0, access_open("d", DRV_O_RDONLY, 0));
        access_step(s, 0, A_DRAIN);
        access_send(s, 0, access_request(DRV_CLOSE, 0, 20));
        access_step(s, 0, A_DRAIN);
        write_seed("access", "fifo-and-failures", s.b);
    }
    {
        // A read of an empty FIFO that has a writer waits for its handle;
        // a write on another connection lets it go on (the resume of a
        // blocked read).
        AccessSeed s{{1}};
        access_send(s, 0, access_open("p", DRV_O_RDONLY | DRV_O_NOSTAT, 0));
        access_send(s, 1, access_open("p", DRV_O_WRONLY | DRV_O_NOSTAT, 0));
        access_send(s, 0, access_request(DRV_READ, 10, 20));
        Bytes w = access_request(DRV_WRITE, 10, 21);
        add(w, "0123456789");
        access_send(s, 1, w);
        access_step(s, 0, A_SERVE);
        access_step(s, 0, A_DRAIN);
        access_step(s, 1, A_DRAIN);
        access_send(s, 0, access_request(DRV_CLOSE, 0, 20));
        access_send(s, 1, access_request(DRV_CLOSE, 0, 21));
        access_step(s, 0, A_DRAIN);
        access_step(s, 1, A_DRAIN);
        write_seed("access", "fifo-read-resumed", s.b);
    }
    {
        // A write of more than a FIFO holds waits for its handle once the
        // FIFO is full; reads on another connection make room and let it
        // go on (the resume of a blocked write, twice). The payload is
        // what makes this input long: the access target needs a length cap
        // above it.
        AccessSeed s{{1}};
        access_send(s, 0, access_open("p", DRV_O_RDONLY | DRV_O_NOSTAT, 0));
        access_send(s, 1, access_open("p", DRV_O_WRONLY | DRV_O_NOSTAT, 0));
        const int32_t count = 65536 + 8192;
        Bytes w = access_request(DRV_WRITE, count, 21);
        w.insert(w.end(), static_cast<size_t>(count), 'w');
        access_send(s, 1, w);
        for (int i = 0; i < 4; i++) {
            access_send(s, 0, access_request(DRV_READ, 4096, 20));
            access_step(s, 0, A_DRAIN);
            access_step(s, 1, A_SERVE);
        }
        access_step(s, 1, A_DRAIN);
        access_send(s, 0, access_request(DRV_CLOSE, 0, 20));
        access_send(s, 1, access_request(DRV_CLOSE, 0, 21));
        access_step(s, 0, A_DRAIN);
        access_step(s, 1, A_DRAIN);
        write_seed("access", "fifo-write-resumed", s.b);
    }
}

} // namespace

// --- listing: find's text, as the tree listing command writes it ---

std::string listing_entry(char flag, char type, const std::string &rel, const std::string &link = "")
{
    std::string line = std::string(1, flag) + " " + type + " 755 2 1000 1000 4096 8 1234 2049 " +
                       "1700000000.5 1700000001.25 1700000002.0";
    return line + '\0' + rel + '\0' + link + '\0';
}

void listing_seed(const std::string &name, const std::string &text)
{
    Bytes b;
    add(b, text);
    write_seed("listing", name, b);
}

void listing_seeds(void)
{
    std::string own = listing_entry('Y', 'd', "") + listing_entry('Y', 'd', "d") +
                      listing_entry('Y', 'f', "f") + listing_entry('Y', 'l', "up", "../x") +
                      listing_entry('N', 'd', "locked") + std::string("E\0", 2);
    std::string below = listing_entry('Y', 'd', "d") + listing_entry('Y', 'd', "d/e") +
                        listing_entry('Y', 'p', "d/e/fifo") + listing_entry('Y', 'f', "d/g") +
                        listing_entry('Y', 'f', "f") + listing_entry('Y', 'l', "up", "../x") +
                        listing_entry('N', 'd', "locked");
    listing_seed("own-only", own);
    listing_seed("walked", own + below + std::string("S0\0", 3));
    listing_seed("fault", own + below + std::string("S1\0", 3));
    listing_seed("cut", own + below.substr(0, below.size() / 2));
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    outDir = argv[1];
    form_seeds();
    properties_seeds();
    rex_seeds();
    access_seeds();
    listing_seeds();
    return 0;
}
