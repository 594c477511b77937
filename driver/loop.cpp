// The supervision loop: the only dispatcher of dorv. It hands rex traffic
// to the rex service, starts host commands, forwards quit signals, keeps
// the terminal's X server answering and ends with the command's status.
#include "access.h"
#include "bytes.h"
#include "dorv.h"
#include "rex.h"
#include "rex_sys.h"
#include "zq.h"

#include <X11/Xatom.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/select.h>

// Periods in a row without input after which the run is given up: the
// keepalive goes out after the first, the exit comes at the eleventh.
enum { IDLE_LIMIT = 10 };

int dorvConnectionLost(Display *)
{
    // Nothing more can reach the terminal, not even the exit notice; only
    // the file access server is ours to end, or it would outlive the run.
    dorvAccess_stop();
    bool named = dpyname != nullptr && dpyname[0] != '\0';
    ZqErrorF("dorv: lost the connection to the terminal's X server%s%s\n", named ? " " : "",
             named ? dpyname : "");
    exit(1);
}

void dorvSendClientMessage(Display *display, Window window)
{
    ZqSendClientMessageInt(display, window, ZqAtom[ZQ_DORV_SIG], 0);
}

// The rex request property, read as the terminal wrote it, whatever its
// type and format: its bytes are the packet. Xlib hands format-16 items
// over as shorts and format-32 items as longs; both are turned back into
// the bytes the server holds, in this host's order. The channel reads no
// more than REX_REQ_PROP_READ bytes of it, so no more is asked for.
static void take_rex_property(Window own)
{
    Atom type = None;
    int format = 0;
    unsigned long nitems = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(dpy, own, ZqAtom[ZQ_REXD_REQ_DATA], 0, REX_REQ_PROP_READ / 4, False,
                           AnyPropertyType, &type, &format, &nitems, &after, &data) != Success ||
        data == nullptr)
        return;
    // The bytes of format-16 and format-32 items; the channel copies what
    // it takes before this is used again.
    static unsigned char bytes[REX_REQ_PROP_READ];
    const unsigned char *packet = data;
    size_t n = 0;
    if (format == 8) {
        n = nitems;
    } else if (format == 16) {
        static_assert(sizeof(short) == 2, "format-16 items are shorts");
        n = nitems * 2 < sizeof bytes ? nitems * 2 : sizeof bytes;
        memcpy(bytes, data, n);
        packet = bytes;
    } else if (format == 32) {
        n = nitems * 4 < sizeof bytes ? nitems * 4 : sizeof bytes;
        for (size_t i = 0; 4 * i < n; i++) {
            long item;
            memcpy(&item, data + i * sizeof item, sizeof item);
            ZqPutNative32(bytes + 4 * i, static_cast<int32_t>(item));
        }
        packet = bytes;
    }
    if (n > sizeof bytes)
        n = sizeof bytes;
    if (n > 0)
        rex_recv_pkt(packet, static_cast<int>(n));
    XFree(data);
}

[[noreturn]] static void command_ended(const XClientMessageEvent &message)
{
    // Data word 0 is the status only in a format-32 message; another format
    // still says the command ended, but carries no status we can read.
    int status = message.format == 32 ? static_cast<int>(message.data.l[0]) : 1;
    dorvAccess_stop();
    rex_send_dorvExit();
    XDestroyWindow(dpy, dorvRun.ownWindow);
    XSync(dpy, True);
    exit(status);
}

// Whether Xlib has taken in everything the connection brought and sent
// everything written: true after the loop's own look at the connection and
// after a flush. A request made since (a property read, a keepalive) may
// have left a reply wait's events inside the library, or output unsent, so
// the loop must look again before it sleeps on the descriptor. Changed only
// by the loop.
static bool drained;

// Acts on one event; idle is reset by the keepalive coming back.
static void handle_event(const XEvent &event, int *idle)
{
    Window own = dorvRun.ownWindow;
    if (event.type == PropertyNotify) {
        const XPropertyEvent &p = event.xproperty;
        if (p.window != own || p.state != PropertyNewValue)
            return;
        if (p.atom == ZqAtom[ZQ_REXD_REQ_DATA])
            take_rex_property(own);
        else if (p.atom == ZqAtom[ZQ_DORV_HLCK])
            dorv_host_command();
    } else if (event.type == ClientMessage) {
        const XClientMessageEvent &m = event.xclient;
        if (m.message_type == ZQ_REX_MESSAGE_TYPE)
            rex_recv_pkt(reinterpret_cast<const unsigned char *>(m.data.b), 20);
        else if (m.message_type == ZqAtom[ZQ_DORV_SIG])
            *idle = 0;
        else if (m.message_type == ZqAtom[ZQ_DORV_EXIT])
            command_ended(m);
        // _KAV_DORV_KILL and any other type: no effect.
    }
}

// Handles every event Xlib already holds, reading nothing: what one read
// brought is all handled before the loop looks at the connection again.
static void handle_queued(int *idle)
{
    while (QLength(dpy) > 0) {
        XEvent event;
        XNextEvent(dpy, &event);
        unsigned long before = NextRequest(dpy);
        handle_event(event, idle);
        // The rex channel flushes after every packet it sends, and a flush
        // takes in what has arrived: a rex event leaves the connection
        // drained whenever it made requests at all. Anything else that made
        // requests may not have.
        if (NextRequest(dpy) != before)
            drained = event.type == ClientMessage &&
                      event.xclient.message_type == ZQ_REX_MESSAGE_TYPE;
    }
}

static void collect_children(void)
{
    if (!ignore_SIGCHLD)
        ZqHandlerSIGCHLD(SIGCHLD);
}

// Forwards one quit signal to the terminal and waits until it takes it.
// A terminal that takes it does so at once; one whose daemon is gone or
// broken never does, and must not hold the loop for ever. So the wait ends
// after one idle period (the default period when the run has none), and
// the loop goes back to rex calls, host commands, the exit message and
// later signals. Whatever arrived meanwhile is still queued.
static void forward_signal(int sig)
{
    long long periodMs =
        1000LL * (dorvSelectTimeout > 0 ? dorvSelectTimeout : int{DORV_DEFAULT_PERIOD});
    int boundMs = periodMs > INT_MAX ? INT_MAX : static_cast<int>(periodMs);
    long value = sig;
    ZqSendProperty(dpy, dorvRun.ownWindow, ZqAtom[ZQ_DORV_SIG], XA_INTEGER, 32, PropModeReplace,
                   reinterpret_cast<unsigned char *>(&value), 1, boundMs);
}

void dorv_loop(void)
{
    int idle = 0;
    int fd = ConnectionNumber(dpy);
    // The quit signals are blocked only from the look at dorvSignal to the
    // start of the wait, which unblocks them atomically: one that arrives
    // in between ends the wait at once instead of waiting a whole period.
    // Outside that window they stay unblocked, so the programs we start
    // inherit the mask we were started with.
    sigset_t quitSignals;
    sigemptyset(&quitSignals);
    sigaddset(&quitSignals, SIGINT);
    sigaddset(&quitSignals, SIGQUIT);
    sigaddset(&quitSignals, SIGTERM);
    for (;;) {
        if (QLength(dpy) == 0 && !drained) {
            // Sends what was written and takes in what has arrived.
            XEventsQueued(dpy, QueuedAfterFlush);
            drained = true;
        }
        if (QLength(dpy) > 0) {
            handle_queued(&idle);
            collect_children();
            continue;
        }
        sigset_t waitMask;
        sigprocmask(SIG_BLOCK, &quitSignals, &waitMask);
        if (int sig = dorv_next_signal(); sig != 0) {
            // Taken before the forward: a signal that arrives while the
            // terminal is taking this one is recorded anew and forwarded
            // next, not wiped when this forward ends. Other kinds that
            // came meanwhile follow in their order, one forward each.
            sigprocmask(SIG_SETMASK, &waitMask, nullptr);
            forward_signal(sig);
            drained = false;
            continue;
        }

        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        struct timespec period = {dorvSelectTimeout, 0};
        int ready = pselect(fd + 1, &readable, nullptr, nullptr,
                            dorvSelectTimeout == 0 ? nullptr : &period, &waitMask);
        int waitErrno = errno;
        sigprocmask(SIG_SETMASK, &waitMask, nullptr);
        if (ready < 0) {
            if (waitErrno == EINTR)
                continue;
            errno = waitErrno;
            ZqFatalError("select");
        }
        if (ready == 0) {
            if (idle == 0) {
                dorvSendClientMessage(dpy, dorvRun.ownWindow);
                drained = false;
            } else if (idle >= IDLE_LIMIT) {
                dorvAccess_stop();
                exit(1);
            }
            idle++;
            continue;
        }
        idle = 0;
        // One read takes in whatever has arrived; all of it is handled
        // before the loop waits again.
        XEventsQueued(dpy, QueuedAfterReading);
        drained = true;
        handle_queued(&idle);
        collect_children();
    }
}
