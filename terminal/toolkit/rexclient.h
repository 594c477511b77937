// The terminal-side rex client. It lives in the launch daemon, which owns
// the rex window that the host sends its notices and replies to.
#pragma once

#include <X11/Xlib.h>

// Remembers the connection and the rex window (created by the daemon on
// that connection).
void tk_rex_init(Display *display, Window rexWindow);
// The connection given to tk_rex_init, or none.
Display *tk_rex_display(void);

// The daemon hands every ClientMessage event addressed to the rex window
// here (notices 1, 6, 7 and replies). Returns true when the event was rex
// traffic and has been consumed.
bool tk_rex_handle_event(const XEvent *event);

// True between notice 1 and notice 6 from the host whose own window is
// hostWindow.
bool tk_rex_channel_open(Window hostWindow);

// Calls that may be under way at once, over all hosts.
enum { TK_REX_CALLS_MAX = 16 };
// What tk_rex_finish says of a call that still waits for its reply.
enum { TK_REX_WAITING = -2 };

// A call that does not wait: tk_rex_begin sends the request to hostWindow
// (or, while an earlier call to that host is out, keeps it until that one
// has finished: a host takes one request at a time) and returns the call's
// number, or -1 when the channel is not open, the request is malformed or
// TK_REX_CALLS_MAX calls are under way. The reply is taken in by
// tk_rex_handle_event. tk_rex_finish then gives TK_REX_WAITING while no reply has
// come, else the reply's length (copied to reply, at most cap bytes) or -1
// when the host ended its channel or its window is gone; in those two cases
// the call is over and its number free. tk_rex_abandon gives up a call, for a
// caller whose time is up. One host that never answers holds up only the
// calls to itself.
int tk_rex_begin(Window hostWindow, const unsigned char *request, int length);
int tk_rex_finish(int call, unsigned char *reply, int cap);
void tk_rex_abandon(int call);

// Performs one call: sends the request bytes to hostWindow (as events or in
// the request property, as the length requires) with the channel's current
// sequence byte, waits up to timeoutMs for the reply and copies it to
// reply (at most cap bytes). Returns the reply length, or -1 when the
// channel is not open or no reply came. Events that are not rex traffic
// stay queued for the daemon.
int tk_rex_call(Window hostWindow, const unsigned char *request, int length,
              unsigned char *reply, int cap, int timeoutMs);
