// The file access server: a forked child of dorv that listens on a TCP
// port, admits only the terminal's address and serves file requests.
#pragma once

#include "drv_wire.h"

#include <X11/Xlib.h>
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

// One record per admitted connection.
struct DrvConn {
    int fd;            // descriptor owed read data comes from
    int sock;          // the connection's socket
    int pendingBytes;  // read data still owed to the peer
    int pending;       // 1 while read data is owed (socket non-blocking)
    DIR *dir;          // the connection's directory stream, or none
    DrvConn *next;     // next (older) connection
    int openCount;     // opens minus closes on this connection
    unsigned fdTag;    // tag of the handle in fd when the debt was recorded;
                       // a different tag means the handle was closed since
    int failed;        // 1 once a reply or owed data cannot be delivered;
                       // the listener then closes the connection
};

// The server child's loop on listenSock; admits only peers at the address
// that the host part of displayName names.
[[noreturn]] void dorvAccess_process(int listenSock, const char *displayName);
int dorvDrv_server(DrvConn *conn);
void dorvDrv_writePendingData(DrvConn *conn);
int readnb(int fd, void *buf, int n);

// Closes what a connection leaves behind: its directory stream and every
// handle it opened that is still open. The listener calls it before it
// closes the socket and releases the record.
void dorvDrv_release(DrvConn *conn);

// Launch step for access "dorv": binds the listening socket, forks the server
// child for the terminal that displayName names, stores its process id in
// *serverPid (-1 when the fork failed) and publishes _KAV_DORV_HOST and
// _KAV_DORV_PORT on ownWindow. Exits as the launch requires when the host's
// name does not resolve; returns 0 otherwise, -1 when no socket could be
// bound at all.
int dorvAccess_start(Display *display, Window ownWindow, const char *displayName, pid_t *serverPid);
// Ends the server child serverPid if it runs (probe, then SIGKILL; not
// waited for). -1 names no server.
void dorvAccess_kill(pid_t serverPid);

// The two halves of dorvAccess_start that need no X. dorvAccess_bind
// seeds the generator with the process id, creates the socket and binds it
// to a random port with bit 10 set; it returns the socket and stores the
// port, or reports the failure on standard error and returns -1.
// dorvAccess_spawn forks the server child on that socket for displayName
// (closing closeInChild there when it is not -1) and returns the child's
// id, or -1.
int dorvAccess_bind(int *port);
pid_t dorvAccess_spawn(int listenSock, int closeInChild, const char *displayName);

// --- admission ---

// Longest host part of a display name that is looked at; a longer one
// names no host we could be sure of and admits nobody.
enum { DRV_HOST_PART_MAX = 255 };

// The terminal's IPv4 address (network byte order) as the host part of
// displayName names it: a dotted address, else the first address the name
// resolves to. 0 when the host part is empty, too long or does not resolve.
uint32_t dorvAccess_terminalAddress(const char *displayName);
// True when a peer at peerAddr (network byte order) may use the server.
bool dorvAccess_admit(const char *displayName, uint32_t peerAddr);

// --- the server's side of the wire protocol (the layout is drv_wire.h's) ---

enum {
    DRV_FDSET_SIZE = 1024,     // descriptors 0..1023 fit the select sets
    DRV_PIECE_MAX = 2048,      // owed read data is sent in pieces of this
    DRV_COUNT_MAX = 1 << 24,   // largest DRV_READ / DRV_WRITE count (16 MiB)
};

// True when a DRV_OPEN length, DRV_READ count or DRV_WRITE count lies in
// the range the server sizes buffers for; other ops always pass.
bool dorvDrv_argFits(const DrvRequest &req);
// The host's open flags for the DRV_OPEN flags word.
int dorvDrv_hostOpenFlags(int32_t flags);
// The 52-byte DrvStat for st. Returns 0, or EOVERFLOW (out untouched)
// when the size does not fit a signed 32-bit word.
int dorvDrv_encodeStat(const struct stat &st, unsigned char out[DRV_STAT_SIZE]);
