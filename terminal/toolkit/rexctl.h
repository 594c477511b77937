// The daemon's control socket: commands that run on the terminal (such as
// dorvrex) reach the daemon's rex client through it. The socket is a local
// one named after the daemon's window, so a command finds it from
// _KAV_DORVD_WID on the root window.
#pragma once

#include <X11/Xlib.h>
#include <poll.h>
#include <vector>

// Daemon side: returns the listening descriptor, or -1. Call it after
// tk_rex_init: the socket's name includes the number of that connection's
// display, since window ids repeat from one X server to the next.
int tk_rexctl_listen(Window daemonWindow);
// Daemon side, never waiting on a command or a host: tk_rexctl_accept takes
// the clients queued on the listening descriptor (while there is room;
// tk_rexctl_full says when there is none, and the listener is then not to be
// watched); tk_rexctl_fds adds the descriptors of the clients being served
// and returns timeoutMs shortened to their nearest deadline; tk_rexctl_step
// moves each client on as far as it can (reads its request and begins its
// call with tk_rex_begin, sends the reply once tk_rex_handle_event has taken
// it in), and is called after every wait and every batch of X events.
// tk_rexctl_drop_all ends every client, at close.
void tk_rexctl_accept(int listenFd);
bool tk_rexctl_full(void);
int tk_rexctl_fds(std::vector<struct pollfd> *fds, int timeoutMs);
void tk_rexctl_step(void);
void tk_rexctl_drop_all(void);

// Command side: connects to the daemon of daemonWindow, sends one request
// for the host whose own window is hostWindow, and receives the reply.
// Returns the reply length, or -1.
// tk_rexctl_call finds the daemon on the display named by DISPLAY,
// tk_rexctl_call_display on the one named by displayName.
int tk_rexctl_call(Window daemonWindow, Window hostWindow, const unsigned char *request,
                int length, unsigned char *reply, int cap, int timeoutMs);
int tk_rexctl_call_display(const char *displayName, Window daemonWindow, Window hostWindow,
                        const unsigned char *request, int length, unsigned char *reply, int cap,
                        int timeoutMs);
