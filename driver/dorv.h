// Process-wide state of the launch driver and the entry points of its
// start-up, launch, supervision loop and host-command handling.
#pragma once

#include <X11/Xlib.h>
#include <csignal>
#include <sys/types.h>

extern Display *dpy;              // the one connection to the terminal's X server
extern char *dpyname;             // display name (-display, else DISPLAY); handed to the file server
extern int dorvSelectTimeout;     // idle period of the supervision loop in seconds; 0 = no idle handling
enum { DORV_DEFAULT_PERIOD = 180 };   // dorvSelectTimeout unless -timeout says otherwise
extern volatile int dorvSignal;   // last SIGINT/SIGQUIT/SIGTERM caught, not yet forwarded
extern pid_t dorvServerPid;       // file access server, -1 while none runs (forgotten once stopped)

// What start-up gathers for the launch; filled once by dorv_startup.
struct DorvRun {
    int argc;                 // dorv's own arguments
    char **argv;
    char **startEnviron;      // the environment array the process started with
    Window root;              // root window of the default screen
    Window ownWindow;         // our property window
    Window daemonWindow;      // the terminal daemon's window
    int accessCode;           // 0 none, 1 nfs, 2 tftp, 5 dap, 6 nfs/tftp, 8 wlo, 10 dorv
    char *accessAsFound;      // KAVZQ_ACCESS as the user had it, or none
    long optionBits;          // published as _KAV_DORV_OPT
    int cmdc;                 // the command vector (cmdv[0] is the command)
    char **cmdv;
};
extern DorvRun dorvRun;

// Option bits.
enum { DORV_OPT_DISPLAY = 1, DORV_OPT_CONSOLE = 2, DORV_OPT_D = 4, DORV_OPT_N = 8 };

[[noreturn]] void usage(int argc, char **argv);
// The daemon's window from the root window, asked for up to 9 times, 2
// seconds apart (counting from firstAttempt); a fatal error after that.
Window get_dorv_wid(Display *display, Window root, int firstAttempt = 1);
void dorv_startup(int argc, char **argv);
void dorv_launch(void);
[[noreturn]] void dorv_loop(void);
void dorv_host_command(void);
void quitSignalHandler(int sig);
// The loop's wake pipe: made once before the quit handlers are installed;
// dorv_wake (async-signal-safe) ends the loop's current or next wait.
void dorv_prepare_wake(void);
void dorv_wake(void);
// The next quit signal to forward, or 0 when none is pending: each kind
// caught since it was last taken, once, in the order the kinds first came.
// Called with SIGINT, SIGQUIT and SIGTERM blocked.
int dorv_next_signal(void);
// The set of SIGINT, SIGQUIT and SIGTERM.
void dorv_quit_signal_set(sigset_t *set);
void dorvSendClientMessage(Display *display, Window window);
// Stops the file access server now, if one runs (dorvServerPid).
void dorvAccess_stop(void);
// The handler of a lost X connection: stops the file access server, says
// so on standard error and exits with status 1. It never returns.
[[noreturn]] int dorvConnectionLost(Display *display);
