// The fake host-call layer of the rex fuzz target (the calls renamed by
// host_calls.h). Each stand-in takes its answer from the bytes the harness
// gives it for the current packet (success, or failure with an error number
// from a short table, and the data a successful call returns), records what
// it was asked and answered, and checks its arguments: every string must be
// one that lies, with its NUL, inside the request packet.
#pragma once

#include "input.h"

#include <csetjmp>
#include <csignal>
#include <string>
#include <vector>

struct HostCall {
    std::string name;
    std::vector<std::string> strings;   // string arguments, as received
    long result;                        // what the call returned (-1, 0, a count, a pid, 1 for a pointer)
    int error;                          // errno set on failure
    long arg;                           // a numeric argument (size, pid, signal, options, uid)
    std::vector<unsigned char> data;    // what a successful call handed back (path, link, record)
    std::vector<std::string> argv;      // exec: the argument vector
    void *argvPointer;                  // exec: the vector as passed
};

extern std::vector<HostCall> hostCalls;

// The request packet being performed; strings given to host calls must lie
// in it.
extern std::vector<unsigned char> hostPacket;

// Where the answers come from; the defaults (input used up) are success
// with plain values.
extern FuzzInput hostAnswers;

// SIGCHLD as the fake sigaction keeps it (the real disposition is never
// touched).
extern struct sigaction fakeSigchld;
// Set when a host call ran with SIGCHLD in a state it must not be in.
extern std::string hostRuleBroken;

// The child side of a fork: the fake fork returns 0 when the answer asks
// for it, and the fake _exit jumps here.
extern jmp_buf childExit;
extern bool childExitArmed;

// The peer's code for each error number the stand-ins fail with.
int host_peer_code(int error);

void fake_host_reset(void);
