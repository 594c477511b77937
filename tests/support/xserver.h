// A private Xvfb for the tests: started on a free display chosen by the
// server itself (-displayfd), listening on TCP only, admitting only
// clients with the test program's cookie (XAUTHORITY, set for this process
// and passed on by test_env). Never the user's DISPLAY, never a fixed
// number.
#pragma once

#include <string>
#include <sys/types.h>

struct TestXServer {
    int number = -1;        // display number
    pid_t pid = -1;         // the Xvfb process
    std::string local;      // the name to use: "127.0.0.1:N" (TCP only, see xserver.cpp)
    std::string tcp;        // "127.0.0.1:N"
};

// The authority file with the test program's cookie, made on first use
// (and XAUTHORITY set to it); nullptr when it cannot be written.
const char *xserver_authority();

// Starts a new Xvfb; false (with a reason on stderr) when it cannot.
bool xserver_start(TestXServer *server);
void xserver_stop(TestXServer *server);

// One shared server per test program, started on first use and stopped at
// exit. Tests that stop or freeze a server start their own instead.
const TestXServer &shared_xserver();
