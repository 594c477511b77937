// The terminal stand-in's launch daemon, as procedures over one daemon per
// process. The dorvd program runs it until it is told to stop; tests open
// it on their private X server and drive it, either step by step with
// dorvd_pump or from a thread of its own (dorvd_start_thread), and read back
// what it saw and did.
#pragma once

#include <X11/Xlib.h>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct DorvdOptions {
    bool publish = true;           // publish the window properties at open
    const char *wloAddress = nullptr;  // if set, published as _KAV_WLO_ADDRESS
    // Select property changes on every new top-level window, so that the
    // log also holds a host's launch properties written before the launch
    // message names its window. For tests; costly on a busy desktop.
    bool watchNewWindows = false;
    bool verbose = false;          // report launches and exits on stderr
    // Keep the records and the log below. A daemon that serves for days
    // turns this off: then only the latest 64 ended launches are kept,
    // without the environment and argument vector of any launch, and no
    // log.
    bool keepRecords = true;
    // For tests that play the launched command themselves: a launch is
    // read and recorded as usual, but its command is not started. It counts
    // as running (pid -1) until dorvd_end_launch reports its end; signals
    // 2, 3 and 15 forwarded meanwhile are recorded in its signals and
    // delivered to no process.
    bool runCommands = true;
};

// One launch, as the daemon read it from the host's window and ran it.
struct DorvdLaunch {
    Window window = None;          // the host's own window W
    bool hasCmd = false;           // _KAV_DORV_CMD was a STRING property
    std::string cmd;
    // _KAV_DORV_ARG as read (string list); just the command name when the
    // host published no whole string
    std::vector<std::string> argv;
    std::vector<std::string> env;  // _KAV_DORV_ENV as read, empty strings left out
    bool hasLck = false;
    bool hasOpt = false;
    uint32_t opt = 0;
    bool hasHost = false;
    uint32_t host = 0;             // IPv4 address, first octet most significant
    bool hasPort = false;
    uint32_t port = 0;
    pid_t pid = -1;                // the command; -1 if it could not be started
    bool running = false;
    bool exitSent = false;
    int exitStatus = -1;           // the status sent in _KAV_DORV_EXIT
    std::vector<int> signals;      // signals delivered to the command, in order
    // _KAV_DORV_SIG values deleted but not delivered (not 2, 3 or 15, or
    // the command had ended); -1 for a property of another form
    std::vector<long> badSignals;
};

// One thing the terminal saw from a host, in arrival order: a launch
// property notice (the atom's name, e.g. "_KAV_DORV_ENV"), "rex notice 1"
// (window = the host window named in the notice) or "_KAV_DORV_WID" (the
// launch message). Consecutive equal entries are collapsed.
struct DorvdLogEntry {
    Window window = None;
    std::string what;
};

// Opens its own connection to displayName (nullptr: $DISPLAY), interns the
// atoms, creates the daemon and rex windows, starts the rex client and its
// control socket and, if options.publish, publishes. False on failure (the
// reason on stderr), also when another daemon serves the display and
// publishing is asked for; true also when already open.
bool dorvd_open(const char *displayName, const DorvdOptions &options = DorvdOptions());
// Sets the process's allocator to keep freed memory for the next launch
// instead of giving it back at once (see dorvd_open.cpp): for a program
// whose main work is the daemon, called once before dorvd_open.
void dorvd_keep_freed_memory();
// Stops the pump thread, removes the root property if it still names this
// daemon, kills running commands (their hosts get _KAV_DORV_EXIT 128+9),
// waits a few seconds at most for those hosts' windows to go, destroys the
// windows and closes the connection. Records are kept until the next
// dorvd_open.
void dorvd_close();
bool dorvd_is_open();

Display *dorvd_display();
Window dorvd_window();             // the daemon window
Window dorvd_rex_window();

// Publishing: when these return, the server holds the change (every
// client sees it).
// _KAV_REXD_WID on the daemon window, then _KAV_DORVD_WID on the root
// window. Refused (false, the reason on stderr) while _KAV_DORVD_WID names
// another daemon that is still there; one whose window is gone is taken
// over.
bool dorvd_publish();
// _KAV_WLO_ADDRESS (STRING, without a NUL) on the root window.
void dorvd_publish_wlo(const char *address);
// Removes _KAV_DORVD_WID from the root window if it names this daemon, and
// the _KAV_WLO_ADDRESS this daemon published.
void dorvd_unpublish();

// One step: waits at most timeoutMs (0: just look; negative: no limit,
// though never longer than 20 ms while a command runs that the system
// cannot give a process descriptor for) for X events, the
// control socket or an ended command, and handles all that is ready.
// Returns -1 when the daemon is not open or the wait failed, else 0.
int dorvd_pump(int timeoutMs);
// Pumps until *stop becomes non-zero (set from a signal handler, which
// then calls dorvd_wake), waiting for events only. Returns 0.
int dorvd_run(volatile sig_atomic_t *stop);
// Ends the pump's current wait; safe to call from a signal handler.
void dorvd_wake();

// Runs the pump in a thread of its own until dorvd_stop_thread (or close).
// While it runs, other threads may call the window getters, the publishing
// calls (handed to the pump thread, returning when done), dorvd_wait_for
// and the record readers below; not dorvd_pump, and not dorvd_display for
// X requests of their own.
bool dorvd_start_thread();
void dorvd_stop_thread();

// Waits until done() is true or timeoutMs has passed, pumping meanwhile
// unless the pump thread runs. Returns done()'s last value.
bool dorvd_wait_for(const std::function<bool()> &done, int timeoutMs);

// With runCommands off: tells w's host that its command ended with status,
// as the daemon does when a command ends. False when w's latest launch is
// not one that waits for this. Safe while the pump thread runs.
bool dorvd_end_launch(Window w, int status);

// Records (safe to call while the pump thread runs).
int dorvd_launch_count();
bool dorvd_get_launch(int index, DorvdLaunch *out);
// The latest launch for host window w.
bool dorvd_find_launch(Window w, DorvdLaunch *out);
std::vector<DorvdLogEntry> dorvd_log();
// Just the entries of one host window.
std::vector<std::string> dorvd_log_for(Window w);
void dorvd_clear_records();
// With watchNewWindows: true once the daemon watches top-level window w,
// so a fake host may start writing its launch properties.
bool dorvd_watching(Window w);
// X errors caused on the daemon's connection (e.g. a host window that is
// gone); they are counted, never fatal.
int dorvd_x_error_count();
