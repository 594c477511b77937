// KAVZQ_DORV_WID as dorv writes it (decimal, never zero), and what dorv
// publishes on that window for the terminal's file access client.
#include "hostwin.h"

#include "fileclient.h"
#include "zq.h"

#include <X11/Xatom.h>
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

Display *tk_tool_open_display(const char *displayName)
{
    // A busy server's listening socket can refuse a connection for a
    // moment (its backlog full); that is no reason to give up.
    for (int attempt = 0;; attempt++) {
        Display *display = XOpenDisplay(displayName);
        if (display || attempt == 9)
            return display;
        usleep(50000);
    }
}

bool tk_tool_parse_window(const char *text, unsigned long *window)
{
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || v == 0 || v > 0xFFFFFFFFUL)
        return false;
    *window = v;
    return true;
}

bool tk_tool_host_environment(const char **displayName, unsigned long *window, uint32_t *local,
                              const char **what, const char **why)
{
    *displayName = getenv("DISPLAY");
    const char *widText = getenv("KAVZQ_DORV_WID");
    if (*displayName == nullptr || widText == nullptr) {
        *what = "environment";
        *why = "DISPLAY and KAVZQ_DORV_WID are needed";
        return false;
    }
    if (!tk_tool_parse_window(widText, window)) {
        *what = "KAVZQ_DORV_WID";
        *why = "not a window id";
        return false;
    }
    if (tk_fc_display_address(*displayName, local) != 0) {
        *what = *displayName;
        *why = "no IPv4 address for the display's host";
        return false;
    }
    return true;
}

// One INTEGER item of format 32 from the window, as a 32-bit value.
static bool readWord(Display *display, Window window, Atom property, uint32_t *value)
{
    unsigned long item = 0;
    if (ZqGetPropertyItem32(display, window, property, False, XA_INTEGER, &item) < 1)
        return false;
    *value = static_cast<uint32_t>(item);
    return true;
}

bool tk_tool_read_server(Display *display, Window hostWindow, uint32_t *host, uint32_t *port)
{
    ZqInternAtoms(display);
    return readWord(display, hostWindow, ZqAtom[ZQ_DORV_HOST], host) &&
           readWord(display, hostWindow, ZqAtom[ZQ_DORV_PORT], port);
}
