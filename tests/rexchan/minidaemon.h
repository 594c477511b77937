// A launch daemon reduced to what the rex tests need, run in a child
// process: it publishes its window and rex window, feeds the rex client
// with its events, serves the control socket, and reports each host that
// sends it a launch message (the command itself is not run).
#pragma once

#include "rexclient.h"
#include "rexctl.h"
#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

inline void write_window(int fd, Window w)
{
    unsigned long v = w;
    ssize_t n = write(fd, &v, sizeof v);
    (void)n;
}

// The next window reported on fd, or 0 after timeoutMs.
inline Window read_window(int fd, int timeoutMs = 20000)
{
    unsigned long v = 0;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1 || read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v))
        return 0;
    return v;
}

// Creates the daemon's window and rex window on d and names the rex window
// in _KAV_REXD_WID on the daemon's window.
inline void make_daemon_windows(Display *d, Window *daemonWin, Window *rexWin)
{
    Window root = DefaultRootWindow(d);
    *rexWin = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    *daemonWin = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    long wid = static_cast<long>(*rexWin);
    XChangeProperty(d, *daemonWin, XInternAtom(d, "_KAV_REXD_WID", False), XA_INTEGER, 32,
                    PropModeReplace, reinterpret_cast<unsigned char *>(&wid), 1);
    XSync(d, False);
}

// Runs in the child: reports the daemon's window on reportFd, then the own
// window of every host whose launch message arrives.
[[noreturn]] inline void run_daemon(const char *displayName, int reportFd)
{
    Display *d = XOpenDisplay(displayName);
    if (d == nullptr)
        _exit(3);
    Window daemonWin, rexWin;
    make_daemon_windows(d, &daemonWin, &rexWin);
    long wid = static_cast<long>(daemonWin);
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_KAV_DORVD_WID", False),
                    XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char *>(&wid), 1);
    Atom launchAtom = XInternAtom(d, "_KAV_DORV_WID", False);
    XSync(d, False);
    rexc_init(d, rexWin);
    int listenFd = rexctl_listen(daemonWin);
    if (listenFd < 0)
        _exit(4);
    write_window(reportFd, daemonWin);
    for (;;) {
        while (XPending(d) > 0) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == ClientMessage && e.xclient.message_type == launchAtom &&
                e.xclient.format == 32)
                write_window(reportFd, static_cast<Window>(e.xclient.data.l[0]));
            else
                rexc_handle_event(&e);
        }
        struct pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {listenFd, POLLIN, 0}};
        poll(p, 2, 1000);
        if (p[1].revents & POLLIN)
            rexctl_serve(listenFd);
    }
}

// Starts the daemon child; *daemonWin receives its window. reportFd is
// left open for the launches reported later.
inline pid_t fork_daemon(const char *displayName, Window *daemonWin, int *reportFd)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        run_daemon(displayName, fds[1]);
    }
    close(fds[1]);
    *reportFd = fds[0];
    *daemonWin = read_window(fds[0]);
    return pid;
}

inline void end_child(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGCONT);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}
