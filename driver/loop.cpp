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
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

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

// A rex event, or the notice of a new rex request property.
static bool is_rex_traffic(const XEvent &event)
{
    if (event.type == ClientMessage)
        return event.xclient.message_type == ZQ_REX_MESSAGE_TYPE;
    return event.type == PropertyNotify && event.xproperty.window == dorvRun.ownWindow &&
           event.xproperty.state == PropertyNewValue &&
           event.xproperty.atom == ZqAtom[ZQ_REXD_REQ_DATA];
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
        // takes in what has arrived; the read of the request property waits
        // for its reply, which does the same. So rex traffic leaves the
        // connection drained whenever it made requests at all. Anything else
        // that made requests may not have.
        if (NextRequest(dpy) != before)
            drained = is_rex_traffic(event);
    }
}

static void collect_children(void)
{
    if (!ignore_SIGCHLD)
        ZqHandlerSIGCHLD(SIGCHLD);
}

// Ended children are collected by the SIGCHLD handler. Only those that
// ended while a remote call held SIGCHLD at its default action left no
// signal: after a batch with such a call they are collected here, rather
// than with one more system call after every batch.
static void collect_unsignalled_children(void)
{
    static unsigned seen;   // rexSigchldHeld when last looked at
    if (rexSigchldHeld == seen)
        return;
    seen = rexSigchldHeld;
    collect_children();
}

// The loop's wake pipe (-1 while there is none): the quit signal handler
// writes a byte to it, so that a signal recorded after the loop last looked
// at dorvSignal ends the wait at once, without the signals being blocked
// and unblocked around every wait. Made once by dorv_prepare_wake.
static int wakeRead = -1;
static int wakeWrite = -1;

void dorv_prepare_wake(void)
{
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return;   // then a signal that comes just before a wait waits with it
    wakeRead = fds[0];
    wakeWrite = fds[1];
}

void dorv_wake(void)
{
    if (wakeWrite < 0)
        return;
    int saved = errno;
    // A full pipe wakes the loop as well.
    ssize_t n = write(wakeWrite, "", 1);
    (void)n;
    errno = saved;
}

// The next quit signal to forward (0: none), taken with the quit signals
// blocked, as dorv_next_signal needs.
static int next_signal(void)
{
    sigset_t quitSignals, previous;
    dorv_quit_signal_set(&quitSignals);
    sigprocmask(SIG_BLOCK, &quitSignals, &previous);
    int sig = dorv_next_signal();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    return sig;
}

// Waits until the X connection is readable, for at most the wait period (a
// period of 0: no limit), or until a signal arrives. Returns 1 when the
// connection is readable, 0 when the period passed, -1 with errno EINTR for
// a signal, -1 with the reason otherwise.
static int wait_for_input(int fd)
{
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    struct timespec period = {dorvSelectTimeout, 0};
    int n = ppoll(p, wakeRead >= 0 ? 2 : 1, dorvSelectTimeout == 0 ? nullptr : &period, nullptr);
    if (n <= 0)
        return n;
    if (wakeRead >= 0 && p[1].revents != 0) {
        // Bytes left over (several signals) only wake the next wait.
        char drain[64];
        ssize_t got = read(wakeRead, drain, sizeof drain);
        (void)got;
    }
    // End of file and errors count as readable: Xlib then finds them.
    if (p[0].revents != 0)
        return 1;
    errno = EINTR;
    return -1;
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
    // Children that ended before the SIGCHLD handler was in place (the
    // file access server's middle process) left no signal.
    collect_children();
    for (;;) {
        if (QLength(dpy) == 0 && !drained) {
            // Sends what was written and takes in what has arrived.
            XEventsQueued(dpy, QueuedAfterFlush);
            drained = true;
        }
        if (QLength(dpy) > 0) {
            handle_queued(&idle);
            collect_unsignalled_children();
            continue;
        }
        // Only while a signal is pending are the quit signals blocked, for
        // the moment it is taken. One that comes after this look and before
        // the wait wakes the wait through the pipe.
        int sig = dorvSignal != 0 ? next_signal() : 0;
        if (sig != 0) {
            // Taken before the forward: a signal that arrives while the
            // terminal is taking this one is recorded anew and forwarded
            // next, not wiped when this forward ends. Other kinds that
            // came meanwhile follow in their order, one forward each.
            forward_signal(sig);
            drained = false;
            continue;
        }

        int ready = wait_for_input(fd);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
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
        collect_unsignalled_children();
    }
}
