// The file access server: a forked child of dorv that listens on a TCP
// port, admits only the terminal's address and serves file requests.
#pragma once

#include <X11/Xlib.h>
#include <dirent.h>

// One record per admitted connection.
struct DrvConn {
    int fd;            // descriptor owed read data comes from
    int sock;          // the connection's socket
    int pendingBytes;  // read data still owed to the peer
    int pending;       // 1 while read data is owed (socket non-blocking)
    DIR *dir;          // the connection's directory stream, or none
    DrvConn *next;     // next (older) connection
    int openCount;     // opens minus closes on this connection
};

[[noreturn]] void dorvAccess_process(int listenSock);
int dorvDrv_server(DrvConn *conn);
void dorvDrv_writePendingData(DrvConn *conn);
int readnb(int fd, void *buf, int n);

// Launch step for access "dorv": binds the listening socket, forks the server
// child (dorvServerPid) and publishes _KAV_DORV_HOST and _KAV_DORV_PORT on
// ownWindow. Exits as the launch requires when the host's name does not
// resolve; returns 0 otherwise, -1 when no socket could be bound at all.
int dorvAccess_start(Display *display, Window ownWindow);
// Ends the server child if one runs (probe, then SIGKILL; not waited for).
void dorvAccess_stop(void);
