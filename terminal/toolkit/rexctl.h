// The daemon's control socket: commands that run on the terminal (such as
// dorvrex) reach the daemon's rex client through it. The socket is a local
// one named after the daemon's window, so a command finds it from
// _KAV_DORVD_WID on the root window.
#pragma once

#include <X11/Xlib.h>

// Daemon side: returns the listening descriptor, or -1. Call it after
// rexc_init: the socket's name includes the number of that connection's
// display, since window ids repeat from one X server to the next.
int rexctl_listen(Window daemonWindow);
// Daemon side: called when the listening descriptor is readable; accepts
// one client and serves its request with rexc_call before returning.
void rexctl_serve(int listenFd);

// Command side: connects to the daemon of daemonWindow, sends one request
// for the host whose own window is hostWindow, and receives the reply.
// Returns the reply length, or -1.
// rexctl_call finds the daemon on the display named by DISPLAY,
// rexctl_call_display on the one named by displayName.
int rexctl_call(Window daemonWindow, Window hostWindow, const unsigned char *request,
                int length, unsigned char *reply, int cap, int timeoutMs);
int rexctl_call_display(const char *displayName, Window daemonWindow, Window hostWindow,
                        const unsigned char *request, int length, unsigned char *reply, int cap,
                        int timeoutMs);
