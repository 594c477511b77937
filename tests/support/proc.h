// Running the programs under test as child processes: argument vector and
// whole environment given by the test, standard output and standard error
// captured separately, a time limit that kills a hung program.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct Proc {
    pid_t pid = -1;
    int outFd = -1;
    int errFd = -1;
    std::string out;   // everything read from standard output so far
    std::string err;   // everything read from standard error so far
};

// exit status as a shell reports it: the exit code, or 128 + signal number.
// -1 when the time limit passed (the program is then killed).
struct ProcResult {
    int status = -1;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// For a child just forked from the test process (parent: the test's pid,
// taken before the fork): ends the child with SIGKILL when the test process
// ends, however it ends, so that no server or program under test outlives a
// crashed or killed test. SIGKILL because a test may have stopped the child.
// The death signal follows the thread that forked, so servers are started
// from the test's main thread.
void proc_die_with_parent(pid_t parent);

// env entries are "NAME=value"; the child gets exactly these. The child
// ends with the test process (proc_die_with_parent).
bool proc_spawn(Proc *proc, const std::vector<std::string> &argv,
                const std::vector<std::string> &env, const std::string &dir = "");
// Waits for the end (reading output meanwhile). false on timeout, the
// process is then left running unless kill is set.
bool proc_wait(Proc *proc, int timeoutMs, ProcResult *result, bool killOnTimeout = true);
// Reads whatever output is available for up to timeoutMs; returns when
// stderr contains needle (if given) or time is up.
bool proc_read_until(Proc *proc, const std::string &needle, int timeoutMs);
void proc_signal(Proc *proc, int sig);

ProcResult proc_run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    int timeoutMs = 30000, const std::string &dir = "");

// The shared libraries a program names as needed (readelf -d), in order;
// empty when readelf cannot read it.
// The process that has a socket listening on TCP port port, from /proc;
// -1 when none is found.
pid_t listenerOnPort(int port);

std::vector<std::string> needed_libraries(const std::string &program);

// A small clean environment for programs under test: PATH, HOME, USER,
// XAUTHORITY (the test servers' cookie) and, if
// display is not empty, DISPLAY.
std::vector<std::string> test_env(const std::string &display,
                                  const std::vector<std::string> &extra = {});

// A whole file's bytes; empty when it cannot be read.
std::string file_bytes(const std::string &path);
