// Reading a host's launch request from its window. Everything a host writes
// is outside input: each property is checked for its type, format and
// length, and a window that has gone away costs a counted X error, never
// the daemon. All the properties of a launch are asked for at once and
// arrive in one round trip, and so are those of launches whose messages
// arrived together.
#include "dorvd_int.h"

#include "zq.h"

#include <X11/Xatom.h>
#include <cstdlib>
#include <cstring>

namespace {

// String lists are read whole in their first read: however long the
// environment, no second round trip. (The server sends what there is.)
constexpr long kWholeProperty = 1L << 28;

// The launch request's properties, in the order they are asked for.
enum Slot { ENV, ARG, CMD, LCK, OPT, HOST, PORT, SIG, SLOTS };

// A STRING property of format 8: its bytes exactly as stored.
bool take_string(const ZqPropRead &r, std::string *out)
{
    bool ok = r.data != nullptr && r.format == 8;
    if (ok)
        out->assign(reinterpret_cast<const char *>(r.data), r.nitems);
    return ok;
}

// The strings of a string list (this takes over r's data), pointing into
// the reply's bytes; bytes after the last NUL belong to no string and are
// dropped, and so are empty strings when dropEmpty. A list of 10,000
// environment strings is one block and one array, not 10,000 copies.
DorvdStrList take_list(ZqPropRead *r, bool dropEmpty)
{
    DorvdStrList out;
    char **list = nullptr;
    unsigned char *data = r->data;
    // Takes over data: releases it itself when it holds no string.
    int n = ZqStrListFromData(data, r->nitems, r->format, &list);
    r->data = nullptr;
    if (list == nullptr)
        return out;
    int kept = 0;
    for (int i = 0; i < n; i++)
        if (!dropEmpty || list[i][0] != '\0')
            list[kept++] = list[i];
    list[kept] = nullptr;
    out.block = n > 0 ? data : nullptr;
    out.items = list;
    out.count = kept;
    return out;
}

std::vector<std::string> list_copy(const DorvdStrList &list)
{
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(list.count));
    for (int i = 0; i < list.count; i++)
        out.emplace_back(list.items[i]);
    return out;
}

void list_free(DorvdStrList *list)
{
    // The strings live in one block, the reply's data.
    if (list->block != nullptr)
        XFree(list->block);
    free(list->items);
    *list = DorvdStrList();
}

// An INTEGER property of format 32 holding exactly one item.
bool take_u32(const ZqPropRead &r, uint32_t *value)
{
    if (r.data == nullptr || r.format != 32 || r.nitems != 1)
        return false;
    long item;
    memcpy(&item, r.data, sizeof item);
    *value = static_cast<uint32_t>(static_cast<unsigned long>(item) & 0xFFFFFFFFUL);
    return true;
}

DorvdSignalRead take_signal(const ZqPropRead &r)
{
    DorvdSignalRead s;
    s.present = r.data != nullptr;
    uint32_t raw = 0;
    s.wellFormed = r.actualType == XA_INTEGER && take_u32(r, &raw);
    s.value = static_cast<int32_t>(raw);
    return s;
}

void release(ZqPropRead *reads, int n)
{
    for (int i = 0; i < n; i++)
        if (reads[i].data != nullptr)
            XFree(reads[i].data);
}

} // namespace

bool dorvd_read_u32(Window w, Atom property, uint32_t *value)
{
    unsigned long item = 0;
    if (ZqGetPropertyItem32(dorvdConn.dpy, w, property, False, XA_INTEGER, &item) != 1)
        return false;
    *value = static_cast<uint32_t>(item);
    return true;
}

bool dorvd_has_property(Window w, Atom property)
{
    unsigned char *data = nullptr;
    unsigned long n = 0;
    // Data comes back for any property that exists, even an empty one.
    ZqGetPropertyData(dorvdConn.dpy, w, property, False, AnyPropertyType, &data, &n);
    if (data == nullptr)
        return false;
    XFree(data);
    return true;
}

DorvdSignalRead dorvd_read_signal(Window w)
{
    // Whether it is there and what it holds, from one read: only we delete
    // it, and a value written after this read notifies us again.
    ZqPropRead r = {w, ZqAtom[ZQ_DORV_SIG], AnyPropertyType, 0};
    ZqGetProperties(dorvdConn.dpy, &r, 1);
    DorvdSignalRead s = take_signal(r);
    release(&r, 1);
    return s;
}

void dorvd_command_line_free(DorvdCommandLine *line)
{
    list_free(&line->argv);
    list_free(&line->env);
}

namespace {

// Takes one request from its reads (SLOTS of them, in the order of Slot)
// and releases them. False when the window is gone.
bool take_request(ZqPropRead *reads, DorvdRequest *q)
{
    DorvdLaunch *rec = &q->rec;
    DorvdCommandLine *line = &q->line;
    bool gone = false;
    for (int i = 0; i < SLOTS; i++)
        gone = gone || reads[i].failed;
    if (gone) {
        release(reads, SLOTS);
        return false;
    }
    // An empty string is no name=value entry; an empty environment is
    // published as a list of just one.
    line->env = take_list(&reads[ENV], true);
    line->argv = take_list(&reads[ARG], false);
    if (dorvdConn.options.keepRecords) {
        rec->env = list_copy(line->env);
        rec->argv = list_copy(line->argv);
    }
    std::string bytes;
    if (take_string(reads[CMD], &bytes)) {
        rec->hasCmd = true;
        rec->cmd = bytes.substr(0, bytes.find('\0'));
    }
    rec->hasLck = take_string(reads[LCK], &bytes);
    rec->hasOpt = take_u32(reads[OPT], &rec->opt);
    rec->hasHost = take_u32(reads[HOST], &rec->host);
    rec->hasPort = take_u32(reads[PORT], &rec->port);
    q->sig = take_signal(reads[SIG]);
    release(reads, SLOTS);
    return true;
}

} // namespace

void dorvd_read_requests(std::vector<DorvdRequest> *requests)
{
    std::vector<ZqPropRead> reads;
    reads.reserve(requests->size() * SLOTS);
    for (const DorvdRequest &q : *requests) {
        Window w = q.rec.window;
        const ZqPropRead slots[SLOTS] = {
            {w, ZqAtom[ZQ_DORV_ENV], XA_STRING, kWholeProperty},
            {w, ZqAtom[ZQ_DORV_ARG], XA_STRING, kWholeProperty},
            {w, ZqAtom[ZQ_DORV_CMD], XA_STRING, 0},
            {w, ZqAtom[ZQ_DORV_LCK], XA_STRING, 0},
            {w, ZqAtom[ZQ_DORV_OPT], XA_INTEGER, 0},
            {w, ZqAtom[ZQ_DORV_HOST], XA_INTEGER, 0},
            {w, ZqAtom[ZQ_DORV_PORT], XA_INTEGER, 0},
            // A signal the host forwarded before our selection took effect
            // left no notice; it is taken with the request.
            {w, ZqAtom[ZQ_DORV_SIG], AnyPropertyType, 0},
        };
        reads.insert(reads.end(), slots, slots + SLOTS);
    }
    if (reads.empty())
        return;
    ZqGetProperties(dorvdConn.dpy, reads.data(), static_cast<int>(reads.size()));
    for (size_t i = 0; i < requests->size(); i++)
        (*requests)[i].read = take_request(&reads[i * SLOTS], &(*requests)[i]);
}
