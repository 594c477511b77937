// The daemon's life on a display: its connection, its two windows, what it
// publishes on the root window for hosts and terminal commands to find it,
// and the order in which it withdraws again.
#include "dorvd_int.h"

#include "hostwin.h"
#include "rexclient.h"
#include "rexctl.h"
#include "zq.h"

#include <X11/Xatom.h>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

DorvdConn dorvdConn;
std::atomic<int> dorvdXErrors{0};

namespace {

XErrorHandler prevHandler_ = nullptr;  // the handler in place before open; set by open
XIOErrorHandler prevIOHandler_ = nullptr;  // the same for a lost connection

// How long hung-up commands have to end before they are killed.
constexpr int kHangUpGraceMs = 2000;

int on_x_error(Display *display, XErrorEvent *event)
{
    if (display == dorvdConn.dpy) {
        // Host windows come and go without telling us; a request on one that
        // is gone must not end the daemon.
        dorvdXErrors++;
        if (dorvdConn.options.verbose)
            fprintf(stderr, "dorvd: X error %d on resource 0x%lx ignored\n", event->error_code,
                    event->resourceid);
        return 0;
    }
    return prevHandler_ ? prevHandler_(display, event) : 0;
}

// The terminal's X server went away (or the connection broke): the
// commands launched on it are hung up before the X library ends the
// process, as a terminal's end hangs up its session.
int on_x_io_error(Display *display)
{
    if (display == dorvdConn.dpy) {
        if (dorvdConn.options.verbose)
            fprintf(stderr, "dorvd: lost the X server; hanging up the commands\n");
        dorvd_hang_up_all(kHangUpGraceMs);
    }
    if (prevIOHandler_)
        return prevIOHandler_(display);
    exit(1);
}

void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void set_cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

} // namespace

// A launch with a large environment reads it into two buffers of its size
// (the X library's reply and the list taken from it), freed once the
// command has started. Given back to the system each time, they are faulted
// in again page by page at the next launch: for 10,000 variables that was
// more than half the daemon's time per launch. Up to 8 MiB of freed memory
// is kept for the next one instead (under the usual 8 MiB stack limit exec
// takes at most 2 MiB of arguments and environment: both buffers of the
// largest launch fit twice), and allocations below 4 MiB come from the
// heap rather than from mappings of their own.
void dorvd_keep_freed_memory()
{
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

bool dorvd_open(const char *displayName, const DorvdOptions &options)
{
    DorvdConn &c = dorvdConn;
    if (c.dpy)
        return true;
    Display *display = tk_tool_open_display(displayName);
    if (!display) {
        fprintf(stderr, "dorvd: cannot open display %s\n",
                displayName ? displayName : "(default)");
        return false;
    }
    if (pipe2(c.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        XCloseDisplay(display);
        return false;
    }
    dorvd_clear_records();
    c.dpy = display;
    c.options = options;
    c.wlo.clear();
    dorvdXErrors = 0;
    set_cloexec(ConnectionNumber(c.dpy));
    prevHandler_ = XSetErrorHandler(on_x_error);
    prevIOHandler_ = XSetIOErrorHandler(on_x_io_error);
    ZqInternAtoms(c.dpy);
    c.root = DefaultRootWindow(c.dpy);
    c.win = ZqCreatePropWindow(c.dpy);
    c.rexWin = ZqCreatePropWindow(c.dpy);
    if (c.options.watchNewWindows)
        XSelectInput(c.dpy, c.root, SubstructureNotifyMask);
    tk_rex_init(c.dpy, c.rexWin);
    c.ctlFd = tk_rexctl_listen(c.win);
    if (c.ctlFd >= 0)
        set_cloexec(c.ctlFd);
    // Hosts and terminal commands find one daemon per display: while
    // another one lives, this one does not start.
    if (c.options.publish && !dorvd_publish()) {
        dorvd_close();
        return false;
    }
    if (c.options.wloAddress)
        dorvd_publish_wlo(c.options.wloAddress);
    XSync(c.dpy, False);
    if (c.options.verbose)
        fprintf(stderr, "dorvd: window 0x%lx, rex window 0x%lx on %s\n", c.win, c.rexWin,
                DisplayString(c.dpy));
    return true;
}

bool dorvd_is_open()
{
    return dorvdConn.dpy != nullptr;
}

Display *dorvd_display()
{
    return dorvdConn.dpy;
}

Window dorvd_window()
{
    return dorvdConn.win;
}

Window dorvd_rex_window()
{
    return dorvdConn.rexWin;
}

int dorvd_x_error_count()
{
    return dorvdXErrors;
}

namespace {

// The daemon the root property names, if it is alive and not this one:
// its window still exists and carries the rex window every daemon puts
// there. A window that is gone (or whose id has since gone to some other
// client's window) leaves the property free to take.
Window other_live_daemon()
{
    const DorvdConn &c = dorvdConn;
    uint32_t named = 0;
    if (!dorvd_read_u32(c.root, ZqAtom[ZQ_DORVD_WID], &named) || named == c.win || named == 0)
        return None;
    Window owner = static_cast<Window>(named);
    // A window that is gone costs a counted X error, and reads as absent.
    return dorvd_has_property(owner, ZqAtom[ZQ_REXD_WID]) ? owner : None;
}

} // namespace

bool dorvd_publish()
{
    if (!dorvdConn.dpy)
        return false;
    Window owner = None;
    dorvd_on_connection([&owner] {
        const DorvdConn &c = dorvdConn;
        // Two daemons starting at once must not both find the property
        // free: the check and the writes are one step for the server.
        XGrabServer(c.dpy);
        owner = other_live_daemon();
        if (owner == None) {
            long rex = static_cast<long>(c.rexWin);
            XChangeProperty(c.dpy, c.win, ZqAtom[ZQ_REXD_WID], XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<unsigned char *>(&rex), 1);
            long self = static_cast<long>(c.win);
            XChangeProperty(c.dpy, c.root, ZqAtom[ZQ_DORVD_WID], XA_INTEGER, 32,
                            PropModeReplace, reinterpret_cast<unsigned char *>(&self), 1);
        }
        XUngrabServer(c.dpy);
        // Once this returns, every client sees the properties.
        XSync(c.dpy, False);
    });
    if (owner != None)
        fprintf(stderr, "dorvd: display %s is served by another dorvd (window 0x%lx)\n",
                DisplayString(dorvdConn.dpy), owner);
    return owner == None;
}

void dorvd_publish_wlo(const char *address)
{
    if (!dorvdConn.dpy || !address)
        return;
    std::string text = address;
    dorvd_on_connection([&text] {
        DorvdConn &c = dorvdConn;
        c.wlo = text;
        XChangeProperty(c.dpy, c.root, ZqAtom[ZQ_WLO_ADDRESS], XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(c.wlo.data()),
                        static_cast<int>(c.wlo.size()));
        XSync(c.dpy, False);
    });
}

void dorvd_unpublish()
{
    if (!dorvdConn.dpy)
        return;
    dorvd_on_connection([] {
        DorvdConn &c = dorvdConn;
        // Another daemon may have taken the root property over since;
        // leave its entry alone.
        uint32_t named = 0;
        if (dorvd_read_u32(c.root, ZqAtom[ZQ_DORVD_WID], &named) &&
            named == static_cast<uint32_t>(c.win))
            XDeleteProperty(c.dpy, c.root, ZqAtom[ZQ_DORVD_WID]);
        if (!c.wlo.empty())
            XDeleteProperty(c.dpy, c.root, ZqAtom[ZQ_WLO_ADDRESS]);
        c.wlo.clear();
        XSync(c.dpy, False);
    });
}

namespace {

// How long hosts told of their command's end may take to finish before the
// daemon's windows go. A host answers at once; this only bounds the wait
// for one that is stopped, swapped out or behind a slow link.
constexpr int kGoodbyeMs = 3000;

// A host that hears of its command's end still sends its closing rex
// notice to our rex window and only then destroys its own window. Ours
// must outlive that: a host whose notice meets a window that is gone dies
// of the X error instead of ending with its command's status. Waits until
// every host window has gone, or kGoodbyeMs.
void wait_for_hosts(std::vector<Window> hosts)
{
    Display *dpy = dorvdConn.dpy;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGoodbyeMs);
    for (;;) {
        for (auto it = hosts.begin(); it != hosts.end();) {
            XWindowAttributes attr;
            // Fails (with a counted X error) once the window is gone.
            if (XGetWindowAttributes(dpy, *it, &attr))
                ++it;
            else
                it = hosts.erase(it);
        }
        if (hosts.empty() || std::chrono::steady_clock::now() >= end)
            return;
        usleep(20000);
    }
}

} // namespace

void dorvd_close()
{
    DorvdConn &c = dorvdConn;
    if (!c.dpy)
        return;
    dorvd_stop_thread();
    // First no new host finds a daemon that is going away; then the running
    // commands end and their hosts are told, and only once they are done
    // do the windows go.
    dorvd_unpublish();
    wait_for_hosts(dorvd_end_all_launches());
    XDestroyWindow(c.dpy, c.rexWin);
    XDestroyWindow(c.dpy, c.win);
    XSync(c.dpy, False);
    tk_rexctl_drop_all();
    close_fd(&c.ctlFd);
    XCloseDisplay(c.dpy);
    // Put the previous handler back unless someone replaced ours meanwhile.
    XErrorHandler current = XSetErrorHandler(prevHandler_);
    if (current != on_x_error)
        XSetErrorHandler(current);
    XIOErrorHandler currentIO = XSetIOErrorHandler(prevIOHandler_);
    if (currentIO != on_x_io_error)
        XSetIOErrorHandler(currentIO);
    c.dpy = nullptr;
    c.root = c.win = c.rexWin = None;
    dorvd_forget_watched();
    close_fd(&c.wake[0]);
    close_fd(&c.wake[1]);
}
