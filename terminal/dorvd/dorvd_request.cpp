// Reading a host's launch request from its window. Everything a host writes
// is outside input: each property is read through the library's readers,
// which check its type, format and length, and a window that has gone away
// costs a counted X error, never the daemon.
#include "dorvd_int.h"

#include "zq.h"

#include <X11/Xatom.h>
#include <cstdlib>

namespace {

// A STRING property of format 8: its bytes exactly as stored.
bool read_string(Window w, int atom, std::string *out)
{
    unsigned char *data = nullptr;
    unsigned long n = 0;
    int format = 0;
    ZqGetPropertyData(dorvdConn.dpy, w, ZqAtom[atom], False, XA_STRING, &data, &n, &format);
    bool ok = data != nullptr && format == 8;
    if (ok)
        out->assign(reinterpret_cast<const char *>(data), n);
    if (data)
        XFree(data);
    return ok;
}

// The strings of a string list; bytes after the last NUL belong to no
// string and are dropped.
std::vector<std::string> read_list(Window w, int atom)
{
    char **list = nullptr;
    int n = ZqGetPropertyStrList(dorvdConn.dpy, w, ZqAtom[atom], &list);
    std::vector<std::string> out;
    for (int i = 0; i < n; i++)
        out.emplace_back(list[i]);
    // The strings live in one block that starts with the first of them.
    if (n > 0)
        XFree(list[0]);
    free(list);
    return out;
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

void dorvd_read_request(Window w, DorvdLaunch *rec)
{
    rec->window = w;
    // An empty string is no name=value entry; an empty environment is
    // published as a list of just one.
    for (std::string &e : read_list(w, ZQ_DORV_ENV))
        if (!e.empty())
            rec->env.push_back(std::move(e));
    rec->argv = read_list(w, ZQ_DORV_ARG);
    std::string bytes;
    if (read_string(w, ZQ_DORV_CMD, &bytes)) {
        rec->hasCmd = true;
        rec->cmd = bytes.substr(0, bytes.find('\0'));
    }
    rec->hasLck = read_string(w, ZQ_DORV_LCK, &bytes);
    rec->hasOpt = dorvd_read_u32(w, ZqAtom[ZQ_DORV_OPT], &rec->opt);
    rec->hasHost = dorvd_read_u32(w, ZqAtom[ZQ_DORV_HOST], &rec->host);
    rec->hasPort = dorvd_read_u32(w, ZqAtom[ZQ_DORV_PORT], &rec->port);
}
