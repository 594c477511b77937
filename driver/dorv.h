// Process-wide state of the launch driver and the entry points of its
// start-up, launch, supervision loop and host-command handling.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

extern Display *dpy;              // the one connection to the terminal's X server
extern char *dpyname;             // display name (-display, else DISPLAY); read by the file server child
extern int dorvSelectTimeout;     // idle period of the supervision loop in seconds; 0 = no idle handling
extern volatile int dorvSignal;   // last SIGINT/SIGQUIT/SIGTERM caught, not yet forwarded
extern pid_t dorvServerPid;       // file access server child, -1 while none runs
