// Display connection, the atom vocabulary shared with the terminal, and the
// host program's own property window.
#include "zq.h"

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

Display *ZqOpenDisplay(int argc, char **argv, const char *name)
{
    Display *display = XOpenDisplay(name);
    if (display == nullptr) {
        perror("Cannot open display\n");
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
