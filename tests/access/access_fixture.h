// A file access server started as dorv starts it (random port, fork into
// dorvAccess_process) for a given display name, with its standard error
// kept in a file, and helpers for raw client sockets.
#pragma once

#include <string>
#include <sys/types.h>

struct AccessServer {
    pid_t pid = -1;
    int port = 0;
    int listenFd = -1;       // the listening socket's number in the server
    std::string errPath;     // the server's standard error
};

// fillTo, when not -1, keeps descriptors up to that number busy in the
// server so that the next ones it gets are fillTo + 1 and on.
bool access_server_start(AccessServer *server, const char *displayName, int fillTo = -1);
void access_server_stop(AccessServer *server);
std::string access_server_stderr(const AccessServer &server);

// A TCP connection to 127.0.0.1:port leaving from local (dotted), with a
// receive timeout so that a test never hangs. rcvbuf, when not 0, is the
// socket's receive buffer, set before connecting. -1 on failure.
int raw_connect(int port, const char *local, int rcvbuf = 0);
// True when the peer has closed: the next read sees the end of stream.
bool raw_at_eof(int sock);

// True when pid no longer runs: no such process, or only its exit status
// is left.
bool processGone(pid_t pid);
// Waits up to limitMs for pid to end; the limit only keeps a broken run
// from hanging the test.
bool waitGone(pid_t pid, int limitMs);
