// The daemon's X events, each to where it belongs: launch messages and
// forwarded signals to the launches, rex traffic to the rex client, the
// notices of a host's launch properties to the log, and new top-level
// windows to the watch list.
#include "dorvd_int.h"

#include "bytes.h"
#include "rexclient.h"
#include "zq.h"

namespace {

// The host properties whose notices go to the log, in the order a host
// writes them.
constexpr int kLoggedAtoms[] = {ZQ_DORV_HOST, ZQ_DORV_PORT, ZQ_DORV_ENV, ZQ_DORV_ARG,
                                ZQ_DORV_CMD,  ZQ_DORV_LCK,  ZQ_DORV_OPT};

void client_message(const XEvent *ev)
{
    const XClientMessageEvent &cm = ev->xclient;
    // Messages sent with no event mask reach only the creator of their
    // window, so every one seen here was sent to one of our two windows.
    // Which one cannot be told: a sender may leave anything in the event's
    // window field. The type says what it is.
    if (cm.message_type == ZQ_REX_MESSAGE_TYPE) {
        if (cm.format == 8) {
            // Notice 1 opens a host's channel; bytes 4 to 7 name the host
            // window, most significant first.
            const unsigned char *b = reinterpret_cast<const unsigned char *>(cm.data.b);
            if ((b[0] & 0xFC) == 0 && b[1] == 1)
                dorvd_log_add(static_cast<Window>(ZqGetBE32(b + 4)), "rex notice 1");
        }
        tk_rex_handle_event(ev);
    }
}

// A launch message: tells the daemon which host window holds a request.
bool is_launch_message(const XEvent *ev)
{
    const XClientMessageEvent &cm = ev->xclient;
    return ev->type == ClientMessage && cm.message_type != ZQ_REX_MESSAGE_TYPE &&
           cm.message_type == ZqAtom[ZQ_DORV_WID] && cm.format == 32;
}

Window launch_window(const XEvent *ev)
{
    return static_cast<Window>(static_cast<unsigned long>(ev->xclient.data.l[0]) & 0xFFFFFFFFul);
}

void handle_event(XEvent *ev)
{
    const DorvdConn &c = dorvdConn;
    switch (ev->type) {
    case ClientMessage:
        client_message(ev);
        break;
    case PropertyNotify: {
        const XPropertyEvent &pe = ev->xproperty;
        for (int atom : kLoggedAtoms)
            if (pe.atom == ZqAtom[atom]) {
                dorvd_log_add(pe.window, AtomNames[atom]);
                break;
            }
        if (pe.atom == ZqAtom[ZQ_DORV_SIG] && pe.state == PropertyNewValue)
            dorvd_take_signal(pe.window);
        break;
    }
    case CreateNotify: {
        const XCreateWindowEvent &ce = ev->xcreatewindow;
        if (c.options.watchNewWindows && ce.parent == c.root && ce.window != c.win &&
            ce.window != c.rexWin) {
            XSelectInput(c.dpy, ce.window, PropertyChangeMask);
            // Only once the server has the selection is the window watched.
            XSync(c.dpy, False);
            dorvd_set_watched(ce.window, true);
        }
        break;
    }
    case DestroyNotify:
        dorvd_set_watched(ev->xdestroywindow.window, false);
        break;
    default:
        break;
    }
}

} // namespace

void dorvd_handle_x_events()
{
    Display *dpy = dorvdConn.dpy;
    while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (!is_launch_message(&ev)) {
            handle_event(&ev);
            continue;
        }
        // Launch messages queued right behind this one are taken with it,
        // so that their requests are read together; nothing else comes
        // between them, so the order of events is kept.
        std::vector<Window> windows = {launch_window(&ev)};
        while (QLength(dpy) > 0) {
            XEvent next;
            XPeekEvent(dpy, &next);
            if (!is_launch_message(&next))
                break;
            XNextEvent(dpy, &next);
            windows.push_back(launch_window(&next));
        }
        dorvd_take_launches(windows);
    }
}
