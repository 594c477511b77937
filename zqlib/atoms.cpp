// Display connection, the atom vocabulary shared with the terminal, and the
// host program's own property window.
#include "zq.h"

#include <X11/XKBlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

// The order is the terminal's; every party indexes this table by position.
const char *const AtomNames[ZQ_ATOM_COUNT] = {
    "_KAV_ZQ_LOCK",
    "_KAV_DORVD_WID",
    "_KAV_DORV_WID",
    "_KAV_DORV_CMD",
    "_KAV_DORV_ARG",
    "_KAV_DORV_ENV",
    "_KAV_DORV_LCK",
    "_KAV_DORV_OPT",
    "_KAV_DORV_SIG",
    "_KAV_DORV_EXIT",
    "_KAV_DORV_HCMD",
    "_KAV_DORV_HARG",
    "_KAV_DORV_HENV",
    "_KAV_DORV_HLCK",
    "_KAV_WLO_ADDRESS",
    "_KAV_DORV_KILL",
    "_KAV_DORV_HOST",
    "_KAV_DORV_PORT",
    "_KAV_LOW_MEM",
    "_KAV_MEM_INFO",
    "_KAV_REXD_WID",
    "_KAV_REXD_REQ_DATA",
    "_KAV_REXD_REP_DATA",
};

Atom ZqAtom[ZQ_ATOM_COUNT];   // filled once by ZqInternAtoms
ZqState _Zq;                  // filled by ZqInitialize, never read back

namespace {

// Whether errno, just after the X library failed to open a display, says
// why: a connection that could not be made leaves its reason there. After
// a name that resolves to nothing, a missing display name, or a server
// that refused the client, what errno holds is whatever the library's own
// non-blocking reads and clean-up left (EAGAIN, ENOTCONN, 0), which is no
// reason at all.
bool names_the_cause(int error)
{
    switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ENETDOWN:
    case EADDRNOTAVAIL:
    case ENOENT:
    case EACCES:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        return true;
    default:
        return false;
    }
}

} // namespace

Display *ZqOpenDisplay(int argc, char **argv, const char *name)
{
    // dorv reads no keys: without this the library spends two round
    // trips of every connection set-up on the keyboard extension.
    XkbIgnoreExtension(True);
    errno = 0;
    Display *display = XOpenDisplay(name);
    if (display == nullptr) {
        // The system's reason follows when there is one; the library has
        // said on standard error what the server answered, if anything.
        if (names_the_cause(errno))
            perror("Cannot open display\n");
        else
            fputs("Cannot open display\n", stderr);
        exit(1);
    }
    ZqInitialize(argc, argv, name, display);
    return display;
}

void ZqInitialize(int argc, char **argv, const char *name, Display *display)
{
    _Zq.argc = argc;
    _Zq.argv = argv;
    _Zq.name = name;
    _Zq.display = display;
}

void ZqInternAtoms(Display *display)
{
    // One request for all 23 names: a single round trip at start-up.
    XInternAtoms(display, const_cast<char **>(AtomNames), ZQ_ATOM_COUNT, False, ZqAtom);
}

Window ZqCreatePropWindow(Display *display)
{
    XSetWindowAttributes attributes = {};
    attributes.override_redirect = True;
    Window root = RootWindow(display, DefaultScreen(display));
    return XCreateWindow(display, root, -10, -10, 10, 10, 0, CopyFromParent, InputOnly,
                         CopyFromParent, CWOverrideRedirect, &attributes);
}
