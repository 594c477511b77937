// Fuzz target: the utility library's property readers, string-list reading
// and writing, environment editing, access-name translation and path
// conversion, over the fake X library (fuzz/common/fake_xlib.h), which
// answers as the real library does: format-32 items as longs, a NUL after
// the data, the actual type and no data on a type mismatch, and the bytes
// left over when a property is longer than asked for.
//
// Input: the environment to start from (a count byte, then that many
// strings), then up to 64 operations, each an operation byte followed by
// what it needs (see the op_* and take_* helpers). Every result is compared
// with what the fake server holds, or with a plain model of the
// environment, of the access-name rules and of the path conversion.
#include "fake_xlib.h"
#include "input.h"
#include "zq.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char **environ;

namespace {

const Window OWN = 0x00200001;
const Atom OTHER_TYPE = 0x4242;

enum Op {
    OP_GET_DATA,
    OP_GET_ITEM32,
    OP_GET_STRLIST,
    OP_SET_STRLIST,
    OP_PUT_ENV,
    OP_DELETE_ENV,
    OP_ACCESS_NAME,
    OP_PATH_SEPARATOR,
    OP_COUNT
};

// A string in an allocation of exactly its length and NUL, so that a read
// past the NUL is seen.
char *heap_string(const std::string &s)
{
    char *p = static_cast<char *>(malloc(s.size() + 1));
    memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

Atom take_type(FuzzInput *in)
{
    static const Atom types[] = {XA_STRING, XA_INTEGER, XA_WINDOW, OTHER_TYPE};
    return types[fuzz_u8(in) % 4];
}

// A property: flags (absent, type, format), a 2-byte item count (below 300,
// or from 0xF000 on 4000 to 6000 bytes' worth of items: longer than 4 KiB,
// whatever the format), then up to 255
// items given explicitly; the rest repeats them (with none given, the items
// 0, 7, 14, ... modulo 253 repeat), so a small input can describe a long
// property. The fake server keeps it described, not
// spelled out (FakeProp::length).
bool take_prop(FuzzInput *in, FakeProp *prop)
{
    static const Atom types[] = {XA_STRING, XA_INTEGER, XA_WINDOW, OTHER_TYPE};
    static const int formats[] = {8, 8, 32, 16};
    uint8_t flags = fuzz_u8(in);
    bool present = (flags & 7) != 7;
    prop->type = types[(flags >> 3) & 3];
    prop->format = formats[(flags >> 5) & 3];
    // Mostly short; now and then long enough to need a second read.
    uint16_t length = fuzz_be16(in);
    size_t count = length >= 0xF000 ? (4000 + (length & 0x0FFF) % 2000) / size_t(prop->format / 8) : length % 300;
    size_t given = fuzz_u8(in);
    prop->items.clear();
    for (size_t i = 0; i < given && fuzz_left(*in) > 0; i++) {
        uint32_t v = prop->format == 8 ? fuzz_u8(in) : prop->format == 16 ? fuzz_be16(in) : fuzz_be32(in);
        prop->items.push_back(v);
    }
    if (prop->items.empty()) {
        static uint32_t pattern[253];
        if (pattern[1] == 0)
            for (uint32_t i = 0; i < 253; i++)
                pattern[i] = i * 7 % 253;
        prop->items.assign(pattern, pattern + 253);
    }
    if (prop->items.size() > count)
        prop->items.resize(count);
    prop->length = count;
    return present;
}

// Puts a property taken from the input on the own window; returns whether
// there is one.
bool place_prop(FuzzInput *in, Atom atom, FakeProp *prop)
{
    bool present = take_prop(in, prop);
    if (present)
        fake_x_set_property(OWN, atom, *prop);
    else
        fake_x_remove_property(OWN, atom);
    return present;
}

bool type_matches(Atom wanted, Atom actual)
{
    return wanted == AnyPropertyType || wanted == actual;
}

void check_nothing_live(const char *where)
{
    FUZZ_CHECK(fake_x_live() == 0, "%s: %ld block(s) of property data left unreleased", where, fake_x_live());
}

// Items as they lie in the data the library returns.
bool data_holds(const unsigned char *data, int format, const FakeProp &prop)
{
    size_t n = fake_prop_size(prop);
    size_t period = prop.items.size();
    for (size_t i = 0, k = 0; i < n; i++, k = k + 1 == period ? 0 : k + 1) {
        uint32_t item = prop.items[k];   // fake_prop_item(prop, i)
        if (format == 8) {
            if (data[i] != static_cast<unsigned char>(item))
                return false;
        } else if (format == 16) {
            short s;
            memcpy(&s, data + i * sizeof s, sizeof s);
            if (static_cast<uint16_t>(s) != static_cast<uint16_t>(item))
                return false;
        } else {
            long l;
            memcpy(&l, data + i * sizeof l, sizeof l);
            if (l != static_cast<long>(static_cast<int32_t>(item)))
                return false;
        }
    }
    return true;
}

void op_get_data(FuzzInput *in)
{
    Atom atom = ZqAtom[fuzz_u8(in) % ZQ_ATOM_COUNT];
    static FakeProp prop;   // static: its items keep their memory
    bool present = place_prop(in, atom, &prop);
    Atom wanted = fuzz_u8(in) % 5 == 0 ? AnyPropertyType : take_type(in);
    uint8_t mods = fuzz_u8(in);
    bool race = mods & 1;
    Bool del = (mods & 2) ? True : False;
    int failAt = (mods >> 2) & 3;   // 1 or 2: which read fails; else none
    if (race) {
        static FakeProp later;
        bool stays = take_prop(in, &later);
        fake_x_change_after_read(OWN, atom, stays, later);
    }
    bool failing = failAt == 1 || failAt == 2;
    if (failing)
        fake_x_fail_read(failAt);
    fakeGetCalls = 0;

    unsigned char *data = reinterpret_cast<unsigned char *>(1);
    unsigned long nitems = 12345;
    int format = -1;
    int status = ZqGetPropertyData(fake_x_display(), OWN, atom, del, wanted, &data, &nitems, &format);

    const FakeReply &last = fakeLastReply;
    FUZZ_CHECK(status == last.status, "ZqGetPropertyData: status %d, the last read gave %d", status, last.status);
    bool usable = last.status == Success && last.type != None && type_matches(wanted, last.type);
    if (!usable) {
        FUZZ_CHECK(data == nullptr && nitems == 0 && format == 0,
                   "ZqGetPropertyData: data %p, %lu items, format %d for an absent, unreadable or mistyped property",
                   static_cast<void *>(data), nitems, format);
    } else {
        FUZZ_CHECK(data == last.data && nitems == last.nitems && format == last.format,
                   "ZqGetPropertyData: result is not what the last read returned");
    }
    FUZZ_CHECK(fake_x_live() == (data != nullptr ? 1 : 0), "ZqGetPropertyData: data of an earlier read left unreleased");

    bool plain = !race && !failing;
    if (plain && present && type_matches(wanted, prop.type)) {
        FUZZ_CHECK(data != nullptr && nitems == fake_prop_size(prop) && format == prop.format,
                   "ZqGetPropertyData: %lu of %zu items read", nitems, fake_prop_size(prop));
        FUZZ_CHECK(data_holds(data, format, prop), "ZqGetPropertyData: items differ from the property");
        size_t bytes = fake_prop_size(prop) * size_t(prop.format / 8);
        // Read whole in one request, however long.
        FUZZ_CHECK(fakeGetCalls == 1, "ZqGetPropertyData: %d reads for %zu bytes", fakeGetCalls, bytes);
        if (del)
            FUZZ_CHECK(fake_x_property(OWN, atom) == nullptr, "ZqGetPropertyData: delete asked, property still there");
    }
    if (plain && !(present && type_matches(wanted, prop.type)))
        FUZZ_CHECK(data == nullptr, "ZqGetPropertyData: data for an absent or mistyped property");

    if (data != nullptr) {
        // Every item the count promises, and the library's NUL after them.
        size_t memUnit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
        volatile unsigned sum = 0;
        for (size_t i = 0; i < nitems * memUnit + 1; i++)
            sum = sum + data[i];
        XFree(data);
    }
    check_nothing_live("ZqGetPropertyData");
}

void op_get_item32(FuzzInput *in)
{
    Atom atom = ZqAtom[fuzz_u8(in) % ZQ_ATOM_COUNT];
    static FakeProp prop;   // static: its items keep their memory
    bool present = place_prop(in, atom, &prop);
    Atom wanted = take_type(in);
    bool fail = fuzz_u8(in) % 8 == 0;
    if (fail)
        fake_x_fail_read(1);

    unsigned long first = 0xA5A5A5A5UL;
    unsigned long n = ZqGetPropertyItem32(fake_x_display(), OWN, atom, False, wanted, &first);
    unsigned long expect = !fail && present && prop.type == wanted && prop.format == 32 ? fake_prop_size(prop) : 0;
    FUZZ_CHECK(n == expect, "ZqGetPropertyItem32: %lu items, the property holds %lu usable", n, expect);
    if (n > 0)
        FUZZ_CHECK(first == prop.items[0], "ZqGetPropertyItem32: first item %#lx, expected %#x", first, prop.items[0]);
    else
        FUZZ_CHECK(first == 0xA5A5A5A5UL, "ZqGetPropertyItem32: first item written without an item");
    check_nothing_live("ZqGetPropertyItem32");
}

// Reads a string list and checks it against the bytes expected (none: an
// empty list): one string for each NUL, made of the bytes before it.
void read_and_check_list(Atom atom, const std::string *bytes, const char *what)
{
    size_t expectCount = bytes != nullptr ? static_cast<size_t>(std::count(bytes->begin(), bytes->end(), '\0')) : 0;
    char **list = reinterpret_cast<char **>(1);
    int count = ZqGetPropertyStrList(fake_x_display(), OWN, atom, &list);
    FUZZ_CHECK(list != nullptr && count >= 0, "%s: no list", what);
    FUZZ_CHECK(static_cast<size_t>(count) == expectCount, "%s: %d strings, expected %zu", what, count, expectCount);
    size_t pos = 0;
    for (size_t i = 0; i < expectCount; i++) {
        size_t end = bytes->find('\0', pos);
        std::string_view expect(bytes->data() + pos, end - pos);
        FUZZ_CHECK(list[i] != nullptr && expect == list[i], "%s: string %zu differs", what, i);
        pos = end + 1;
    }
    FUZZ_CHECK(list[count] == nullptr, "%s: list not ended by a null entry", what);
    if (count > 0)
        XFree(list[0]);
    free(list);
    check_nothing_live(what);
}

void op_get_strlist(FuzzInput *in)
{
    Atom atom = ZqAtom[fuzz_u8(in) % ZQ_ATOM_COUNT];
    static FakeProp prop;   // static: its items keep their memory
    bool present = place_prop(in, atom, &prop);
    bool fail = fuzz_u8(in) % 8 == 0;
    if (fail)
        fake_x_fail_read(1);
    static std::string bytes;
    bytes.clear();
    bool usable = !fail && present && prop.type == XA_STRING && prop.format == 8;
    if (usable) {
        bytes.resize(fake_prop_size(prop));
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = static_cast<char>(fake_prop_item(prop, i));
    }
    read_and_check_list(atom, usable ? &bytes : nullptr, "ZqGetPropertyStrList");
}

void op_set_strlist(FuzzInput *in)
{
    Atom atom = ZqAtom[fuzz_u8(in) % ZQ_ATOM_COUNT];
    static FakeProp before;
    place_prop(in, atom, &before);   // whatever was there must not matter
    uint8_t how = fuzz_u8(in);
    bool counted = how & 1;
    int n = (how >> 1) % 10;
    char *strings[10];
    char *terminated[11];
    for (int i = 0; i < n; i++) {
        strings[i] = fuzz_u8(in) == 0xFF ? nullptr : heap_string(fuzz_cstring(in, 100));
        terminated[i] = strings[i];
    }
    terminated[n] = nullptr;

    // What the list must hold: a missing string counts as an empty one in a
    // counted list, and ends a null-terminated one; an empty list is one
    // empty string.
    std::string_view expect[10];
    size_t expectCount = 0;
    for (int i = 0; i < n; i++) {
        if (strings[i] == nullptr && !counted)
            break;
        expect[expectCount++] = strings[i] != nullptr ? strings[i] : "";
    }
    if (expectCount == 0)
        expect[expectCount++] = "";

    fakeXLog.clear();
    if (counted)
        ZqSetPropertyStrListn(fake_x_display(), OWN, atom, strings, n);
    else
        ZqSetPropertyStrList(fake_x_display(), OWN, atom, terminated);

    // The property is deleted, then the whole list (every string with its
    // NUL) written in one append: these lists are far below a request's size.
    FUZZ_CHECK(fakeXLog.size() == 2, "ZqSetPropertyStrList: %zu requests for %zu strings",
               fakeXLog.size(), expectCount);
    FUZZ_CHECK(fakeXLog[0].kind == FakeXOp::DELETE && fakeXLog[0].window == OWN && fakeXLog[0].property == atom,
               "ZqSetPropertyStrList: the property is not deleted first");
    static std::string bytes;
    bytes.clear();
    for (size_t i = 0; i < expectCount; i++) {
        bytes += expect[i];
        bytes.push_back('\0');
    }
    const FakeXOp &op = fakeXLog[1];
    FUZZ_CHECK(op.kind == FakeXOp::CHANGE && op.window == OWN && op.property == atom &&
                   op.type == XA_STRING && op.format == 8 && op.mode == PropModeAppend,
               "ZqSetPropertyStrList: the list is not appended as STRING of format 8");
    bool same = op.items.size() == bytes.size();
    for (size_t k = 0; same && k < bytes.size(); k++)
        same = op.items[k] == static_cast<unsigned char>(bytes[k]);
    FUZZ_CHECK(same, "ZqSetPropertyStrList: the list written wrong");
    read_and_check_list(atom, &bytes, "string list read back");
    for (int i = 0; i < n; i++)
        free(strings[i]);
}

// --- environment ---

// Kept from one input to the next, emptied (not released) at its end, so
// that an input allocates only what the library and the strings need.
std::vector<std::string> envModel;
std::vector<char *> envOwned;   // strings the harness put in
std::vector<char *> envMade;    // entries ZqPutEnv made

void check_env(const char *what)
{
    size_t i = 0;
    for (char **p = environ; p != nullptr && *p != nullptr; p++, i++)
        FUZZ_CHECK(i < envModel.size() && envModel[i] == *p, "%s: entry %zu is \"%s\"", what, i, *p);
    FUZZ_CHECK(environ != nullptr && i == envModel.size(), "%s: %zu entries, expected %zu", what, i, envModel.size());
}

// The environment a case starts with, in memory from the allocator, as the
// library needs once it has made its first copy.
// The array env_begin made, which the library may have copied.
char **envArray = nullptr;

void env_begin(FuzzInput *in)
{
    int n = fuzz_u8(in) % 6;
    envModel.clear();
    envOwned.clear();
    envMade.clear();
    char **array = static_cast<char **>(malloc((size_t(n) + 1) * sizeof(char *)));
    envArray = array;
    for (int i = 0; i < n; i++) {
        std::string s = fuzz_cstring(in, 40);
        envModel.push_back(s);
        envOwned.push_back(heap_string(s));
        array[i] = envOwned.back();
    }
    array[n] = nullptr;
    environ = array;
}

// Releases what the case made: the array environ now points to (the
// library's copy, or ours resized), ours if the library copied it, and
// every entry string. The library forgets its copy, whose address a later
// case's array may take.
void env_end(char **processEnv)
{
    for (char *p : envMade)
        free(p);
    for (char *p : envOwned)
        free(p);
    if (environ != envArray)
        free(envArray);
    free(environ);
    envArray = nullptr;
    environ = processEnv;
    ZqForgetEnvCopy();
    // Emptied, keeping their memory: the next input is balanced (libFuzzer
    // looks for leaks after an input that allocates more than it frees, and
    // reruns it first; the rerun finds the memory in place).
    envMade.clear();
    envOwned.clear();
    envModel.clear();
}

// Names up to 254 characters can be matched; longer ones never match.
bool env_matchable(const std::string &name)
{
    return name.size() <= 254;
}

std::string take_env_name(FuzzInput *in)
{
    uint8_t k = fuzz_u8(in);
    if (k == 0xFE)
        return std::string(254 + fuzz_u8(in) % 4, 'N');   // around the longest name
    return fuzz_cstring(in, 40);
}

void op_put_env(FuzzInput *in)
{
    std::string name = take_env_name(in);
    bool noValue = fuzz_u8(in) % 4 == 0;
    std::string value = noValue ? "" : fuzz_cstring(in, 40);
    char *n = heap_string(name);
    char *v = noValue ? nullptr : heap_string(value);

    char **result = ZqPutEnv(n, v);
    FUZZ_CHECK(result == environ, "ZqPutEnv: returned array is not environ");

    // The entry replaces the first one of the name, or is added at the end.
    std::string entry = name + "=" + value;
    size_t at = envModel.size();
    if (env_matchable(name)) {
        for (size_t i = 0; i < envModel.size() && at == envModel.size(); i++)
            if (envModel[i].size() > name.size() && envModel[i][name.size()] == '=' &&
                envModel[i].compare(0, name.size(), name) == 0)
                at = i;
    }
    if (at < envModel.size())
        envModel[at] = entry;
    else
        envModel.push_back(entry);
    check_env("ZqPutEnv");
    // Where the model put it, the environment now holds the library's new
    // entry, which the case releases at its end.
    envMade.push_back(environ[at]);
    free(n);
    free(v);
}

void op_delete_env(FuzzInput *in)
{
    std::string name = take_env_name(in);
    char *n = heap_string(name);
    int r = ZqDeleteEnv(n);
    int expect = 0;
    if (env_matchable(name)) {
        std::string prefix = name + "=";
        for (size_t i = 0; i < envModel.size(); i++) {
            if (envModel[i].compare(0, prefix.size(), prefix) == 0) {
                envModel.erase(envModel.begin() + long(i));
                expect = 1;
                break;
            }
        }
    }
    FUZZ_CHECK(r == expect, "ZqDeleteEnv: returned %d, expected %d", r, expect);
    check_env("ZqDeleteEnv");
    free(n);
}

// --- access names and paths ---

const char *const accessTable[] = {"tftp", "nfs", "nfs/tftp", "dap", "wlo", "dorv"};
const int accessCodes[] = {2, 1, 6, 5, 8, 10};

// A short text, none, or one of the interesting ones.
char *take_text(FuzzInput *in)
{
    static const char *const picks[] = {"nfs", "dorv", "NFS", "terminal:0", "terminal::0", "wlo:0",
                                        "10.0.0.1:0", "10.0.0.1", ":0", "a:b:c"};
    uint8_t k = fuzz_u8(in);
    if (k < 32)
        return nullptr;
    if (k < 96)
        return heap_string(picks[k % 10]);
    return heap_string(fuzz_cstring(in, 30));
}

int expected_access(const char *name, const char *display, const char *wlo, std::string *message)
{
    if (name == nullptr || name[0] == '\0') {
        if (display == nullptr)
            return 0;
        const char *first = strchr(display, ':');
        if (first == nullptr)
            return 0;
        const char *last = strrchr(display, ':');
        if (wlo != nullptr && strcmp(wlo, last + 1) == 0)
            return 8;
        return first[1] == ':' ? 5 : 6;
    }
    for (int i = 0; i < 6; i++)
        if (strcmp(name, accessTable[i]) == 0)
            return accessCodes[i];
    *message = std::string("bad access setting \"") + name + "\", legal values are ";
    for (const char *t : accessTable)
        *message += std::string("\"") + t + "\" ";
    *message += "\n";
    return 0;
}

void op_access_name(FuzzInput *in)
{
    char *name = take_text(in);
    char *display = take_text(in);
    char *wlo = take_text(in);
    bool noText = fuzz_u8(in) % 16 == 0;
    char *text = noText ? nullptr : static_cast<char *>(malloc(ZQ_ACCESS_TEXT_SIZE));

    // What the function prints is caught to compare it, in one stream
    // made once: a stream opened per call cost more than all the rest.
    static char said[4096];
    static FILE *capture = fmemopen(said, sizeof said, "w");
    FUZZ_CHECK(capture != nullptr, "cannot make the capture stream");
    rewind(capture);
    FILE *processStderr = stderr;
    stderr = capture;
    int code = ZqTranslateAccessName(name, text, display, wlo);
    fflush(capture);
    stderr = processStderr;
    long told = ftell(capture);
    size_t saidLen = told > 0 ? static_cast<size_t>(told) : 0;

    std::string message;
    if (noText) {
        FUZZ_CHECK(code == -1 && saidLen == 0, "ZqTranslateAccessName: no text buffer gave %d", code);
    } else {
        int expect = expected_access(name, display, wlo, &message);
        FUZZ_CHECK(code == expect, "ZqTranslateAccessName: code %d, expected %d", code, expect);
        FUZZ_CHECK(std::to_string(expect) == text, "ZqTranslateAccessName: text \"%s\" for code %d", text, expect);
        FUZZ_CHECK(message == std::string(said, saidLen), "ZqTranslateAccessName: printed \"%.*s\"",
                   static_cast<int>(saidLen), said);
    }
    free(name);
    free(display);
    free(wlo);
    free(text);
}

void op_path_separator(FuzzInput *in)
{
    static const char seps[] = {'\\', '/', ':', 'a'};
    uint8_t k = fuzz_u8(in);
    char from = seps[k & 3];
    char to = seps[(k >> 2) & 3];
    if (k >= 0xF0) {
        from = static_cast<char>(fuzz_u8(in));
        to = static_cast<char>(fuzz_u8(in));
    }
    if (k % 16 == 15) {
        FUZZ_CHECK(ZqChangePathSeparator(nullptr, from, to) == nullptr, "ZqChangePathSeparator: null path");
        return;
    }
    std::string path = fuzz_cstring(in, 40);

    std::string expect = path;
    if (expect.size() >= 2) {
        if (from == '\\') {
            if (expect[1] == ':') {
                expect[1] = expect[0];
                expect[0] = to;
            }
        } else if (expect[0] == '/' && (expect.size() == 2 || expect[2] == '/')) {
            expect[0] = expect[1];
            expect[1] = ':';
        }
    }
    // The walk ends at the first NUL it meets: one that the drive-letter
    // step put first (to may be any byte here), not one it wrote itself.
    for (size_t i = 0; i < expect.size() && expect[i] != '\0'; i++)
        if (expect[i] == from)
            expect[i] = to;

    char *p = heap_string(path);
    char *r = ZqChangePathSeparator(p, from, to);
    FUZZ_CHECK(r == p, "ZqChangePathSeparator: did not return its path");
    FUZZ_CHECK(memcmp(p, expect.c_str(), path.size() + 1) == 0, "ZqChangePathSeparator: \"%s\" became \"%s\"",
               path.c_str(), p);
    free(p);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    ZqInternAtoms(fake_x_display());
    // The library copies the start-up environment on its first addition and
    // resizes its copy from then on. Let that first addition happen here,
    // on an array the harness releases, so that every case afterwards works
    // the same way on arrays from the allocator.
    char **processEnv = environ;
    char **array = static_cast<char **>(calloc(1, sizeof(char *)));
    environ = array;
    ZqPutEnv("FUZZ_FIRST", "1");
    free(environ[0]);
    free(environ);
    free(array);
    environ = processEnv;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = fuzz_input(data, size);
    fake_x_reset();
    char **processEnv = environ;
    env_begin(&in);
    for (int steps = 0; fuzz_left(in) > 0 && steps < 64; steps++) {
        // A failure or a racing writer planned for a read that did not
        // happen must not fall on the next operation.
        fake_x_clear_plans();
        switch (fuzz_u8(&in) % OP_COUNT) {
        case OP_GET_DATA: op_get_data(&in); break;
        case OP_GET_ITEM32: op_get_item32(&in); break;
        case OP_GET_STRLIST: op_get_strlist(&in); break;
        case OP_SET_STRLIST: op_set_strlist(&in); break;
        case OP_PUT_ENV: op_put_env(&in); break;
        case OP_DELETE_ENV: op_delete_env(&in); break;
        case OP_ACCESS_NAME: op_access_name(&in); break;
        case OP_PATH_SEPARATOR: op_path_separator(&in); break;
        }
    }
    env_end(processEnv);
    fake_x_reset();
    return 0;
}
