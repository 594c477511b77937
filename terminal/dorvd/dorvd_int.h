// What the launch daemon's modules share among themselves: the connection
// and the windows made on it, the launches it follows, and the calls from
// one module into another. Only terminal/dorvd_*.cpp include it; everything
// else goes through dorvd.h.
#pragma once

#include "dorvd.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <vector>

// The daemon's connection and what it made there. dorvd_open fills it and
// dorvd_close clears it; in between only the thread that pumps uses the
// connection (dorvd_on_connection hands other threads' work to it).
struct DorvdConn {
    Display *dpy = nullptr;        // the daemon's own connection
    Window root = None;            // root window of the default screen
    Window win = None;             // the daemon window: launch messages arrive here
    Window rexWin = None;          // the rex window: rex notices and replies arrive here
    DorvdOptions options;          // as given to dorvd_open
    std::string wlo;               // the address published, empty if none
    int ctlFd = -1;                // the rex control socket's listening descriptor
    int wake[2] = {-1, -1};        // written to end a pump wait early (stop, tasks)
};
extern DorvdConn dorvdConn;           // dorvd_open.cpp
extern std::atomic<int> dorvdXErrors;  // X errors caused on dorvdConn.dpy; dorvd_open.cpp

// --- records (dorvd_records.cpp) --------------------------------------------

// A launch and what the daemon needs to follow its command.
struct DorvdFollowed {
    DorvdLaunch rec;
    int pidfd = -1;                // readable when the command ends; -1 if none
};

// The pump changes the launches, the log and the watched windows; readers
// on other threads copy them out. All three are guarded by this mutex.
extern std::mutex dorvdRecordsMutex;
extern std::vector<DorvdFollowed> dorvdLaunches;   // in launch order

// Index of the latest launch for host window w, or -1 (mutex held).
int dorvd_latest_launch(Window w);
// Drops the launches whose commands have ended, all but the newest keep of
// them (mutex held).
void dorvd_forget_finished(size_t keep);
// Appends to the log unless records are not kept (takes the mutex).
void dorvd_log_add(Window w, const char *what);
// Marks top-level window w as watched or no longer, or forgets them all
// (take the mutex).
void dorvd_set_watched(Window w, bool watched);
void dorvd_forget_watched();

// --- reading a host's launch request (dorvd_request.cpp) ---------------------

// _KAV_DORV_SIG as read from a host window: whether it is there, and its
// value when it is an INTEGER of format 32 holding one item.
struct DorvdSignalRead {
    bool present = false;
    bool wellFormed = false;
    int32_t value = 0;
};

// A string list as read from a property: items[0..count) point into one
// block (the reply's own bytes, not copied string by string), and
// items[count] is null, so that items can be handed to exec as it is.
struct DorvdStrList {
    unsigned char *block = nullptr;
    char **items = nullptr;
    int count = 0;
};

// What a command is started with: its argument vector and environment.
// Held only from the read of the request until the command is started.
struct DorvdCommandLine {
    DorvdStrList argv;
    DorvdStrList env;   // empty strings left out
};
void dorvd_command_line_free(DorvdCommandLine *line);

// A launch request as read from its host window.
struct DorvdRequest {
    DorvdLaunch rec;          // rec.window, the host window, is set before the read
    DorvdCommandLine line;    // the vectors to start the command with
    DorvdSignalRead sig;
    bool read = false;        // false when the window is gone (the X error
                              // has been counted in dorvdXErrors)
};

// Reads the launch requests of the host windows named in requests: into
// each rec the command, lock, options, file server address and port, into
// each line the vectors, and the signal property into each sig, all of
// them in one round trip. A rec gets its own copies of the vectors only
// when records are kept.
void dorvd_read_requests(std::vector<DorvdRequest> *requests);
// _KAV_DORV_SIG of w, in one read.
DorvdSignalRead dorvd_read_signal(Window w);
// An INTEGER property of format 32 holding exactly one item.
bool dorvd_read_u32(Window w, Atom property, uint32_t *value);
// True when w has the property, of whatever type and form.
bool dorvd_has_property(Window w, Atom property);

// --- the command's process (dorvd_exec.cpp) ---------------------------------

// Starts rec's command with line's vector and environment (the command
// name alone when the vector is empty), in a process group of its own. On
// success fills rec->pid and rec->running and returns true with *pidfd a
// process descriptor for it (-1 where the system has none). When no
// candidate could be run, says why on standard error and returns false
// with *status what a shell reports for that (126, 127).
bool dorvd_exec_start(DorvdLaunch *rec, const DorvdCommandLine &line, int *pidfd, int *status);
// Delivers sig to the command's process group (or the process alone).
void dorvd_exec_signal(pid_t pid, int sig);
// Host-written text for the daemon's messages, control characters shown
// as '?' so that a host cannot drive the terminal it is printed on.
std::string dorvd_printable(const std::string &text);

// --- launches and their commands (dorvd_launch.cpp) -------------------------

// Launch messages naming these host windows, in the order they came.
void dorvd_take_launches(const std::vector<Window> &windows);
// A new value of _KAV_DORV_SIG on host window w.
void dorvd_take_signal(Window w);
// Collects ended commands and tells their hosts.
void dorvd_reap();
// Adds the descriptors that tell of ended commands to fds; returns the
// pump's timeout, shortened for commands that have no descriptor.
int dorvd_launch_fds(std::vector<struct pollfd> *fds, int timeoutMs);
// At close: ends every running command and tells its host. Returns the
// windows of the hosts told.
std::vector<Window> dorvd_end_all_launches();
// When the X server is gone: SIGHUP to every running command's process
// group, SIGKILL to those still there after graceMs. Tells no host.
void dorvd_hang_up_all(int graceMs);

// --- X events (dorvd_events.cpp) --------------------------------------------

// Handles every event the connection has queued or readable.
void dorvd_handle_x_events();

// --- pump and hand-off (dorvd_pump.cpp) -------------------------------------

// Runs work on the daemon's connection: here, or in the pump thread while
// that runs. Returns once the work is done.
void dorvd_on_connection(const std::function<void()> &work);
// The pump thread's side of dorvd_on_connection.
void dorvd_run_tasks();
