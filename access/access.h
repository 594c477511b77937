// The file access server: a forked child of dorv that listens on a TCP
// port, admits only the terminal's address and serves file requests.
#pragma once

#include "drv_wire.h"

#include <X11/Xlib.h>
#include <dirent.h>
#include <initializer_list>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

// One record per admitted connection. The first seven fields are the
// connection's protocol state; the rest is how the server gets a request's
// bytes and sends a reply's without ever waiting for the peer.
struct DrvConn {
    int fd;            // handle that owed read data is taken from
    int sock;          // the connection's socket (non-blocking for its whole life)
    int pendingBytes;  // bytes of fd still owed to the peer
    int pending;       // 1 while any reply bytes are owed: the socket is then
                       // watched for writing only and no request is read
    DIR *dir;          // the connection's directory stream, or none
    DrvConn *next;     // next (older) connection
    int openCount;     // opens minus closes on this connection

    unsigned fdTag;    // tag of the handle in fd when the debt was recorded;
                       // a different tag means the handle was closed since
    off_t fdOffset;    // where in fd the next owed byte lies
    int failed;        // 1 once a reply or owed data cannot be delivered;
                       // the listener then closes the connection

    // The request being collected: its header and, for DRV_OPEN, its
    // payload. Nothing is carried out before all of it is here.
    unsigned char in[DRV_REQUEST_SIZE + DRV_OPEN_WORDS_SIZE + DRV_PATH_MAX];
    size_t inLength;   // bytes of in collected so far
    DrvRequest req;    // the header, once inLength has reached it
    long long deadline;  // monotonic ms by which the whole request must be
                         // in; 0 while no request has begun

    // A DRV_WRITE payload, taken in pieces of at most DRV_WRITE_PIECE.
    unsigned char *piece;
    size_t pieceLength;  // bytes of the current piece collected
    size_t pieceSize;    // size of piece
    int32_t payloadLeft; // payload bytes not yet collected
    size_t pieceWritten; // bytes of the current piece written so far
    int32_t written;     // payload bytes written to the handle so far
    int writeFailed;     // 1 once a write failed: the rest is only taken in

    // A DRV_READ or DRV_WRITE whose handle would block (a pipe, a device)
    // waits for it: POLLIN or POLLOUT on the handle, 0 when not waiting;
    // and the handle's tag then, to see whether it was closed meanwhile.
    short waitEvents;
    unsigned waitTag;
    size_t pollIndex;    // the socket's entry in the listener's poll set

    // Reply bytes the socket has not taken yet; they go before any owed
    // data of fd.
    unsigned char *out;
    size_t outLength;
    size_t outSent;
};

// Called when the connection's socket is readable: takes in whatever has
// arrived of the current request, without waiting, and carries the request
// out once it is complete. -1 means that the connection is to be closed.
int dorvDrv_server(DrvConn *conn);
// Called when the connection's socket is writable while reply bytes are
// owed: sends as much of them as the socket takes.
void dorvDrv_writePendingData(DrvConn *conn);
// Called when the handle a request waits for (waitEvents) is ready: goes on
// with the request. -1 means that the connection is to be closed.
int dorvDrv_resume(DrvConn *conn);
// Called when a request's deadline has passed before all of it arrived:
// answers as for an incomplete request. The connection is then closed.
void dorvDrv_expire(DrvConn *conn);
// Reads exactly n bytes from a blocking descriptor: n, or -1.
int readnb(int fd, void *buf, int n);

// Closes what a connection leaves behind: its directory stream, every
// handle it opened that is still open, and its buffers. The listener calls
// it before it closes the socket and releases the record.
void dorvDrv_release(DrvConn *conn);

// The server child's loop on listenSock; admits only peers at the address
// that the host part of displayName names. watchFd, when not -1, is the
// read end of a pipe whose write end only dorv holds: when it reads the
// pipe's end, dorv is gone and the server ends (status 0).
[[noreturn]] void dorvAccess_process(int listenSock, const char *displayName, int watchFd);
// The listening backlog: the system's maximum (net.core.somaxconn where
// the system tells it, else SOMAXCONN). A burst of connections then waits
// in the queue instead of having its SYNs dropped and retried with a
// back-off of seconds.
int dorvAccess_backlog(void);

// Launch step for access "dorv": binds the listening socket, forks the server
// child for the terminal that displayName names, stores its process id in
// *serverPid (-1 when the fork failed) and the write end of its lifeline
// pipe in *watchFd (-1 when there is none; the caller keeps it open for as
// long as the server is to run), and publishes _KAV_DORV_HOST and
// _KAV_DORV_PORT on ownWindow. Exits as the launch requires when the host's
// name does not resolve; returns 0 otherwise, -1 when no socket could be
// bound at all.
int dorvAccess_start(Display *display, Window ownWindow, const char *displayName, pid_t *serverPid,
                     int *watchFd);
// Whether the server at the far end of its lifeline still runs: once it has
// ended nobody reads the pipe, which poll reports on watchFd, the write end.
// True when there is no lifeline to ask (watchFd -1).
bool dorvAccess_running(int watchFd);
// Ends the server serverPid if it still runs (lifeline, probe, then
// SIGKILL; not waited for). -1 names no server.
void dorvAccess_kill(pid_t serverPid, int watchFd);

// The two halves of dorvAccess_start that need no X. dorvAccess_bind
// seeds the generator with the process id, creates the socket and binds it
// to a random port with bit 10 set; it returns the socket and stores the
// port, or reports the failure on standard error and returns -1.
// dorvAccess_spawn forks the server child on that socket for displayName
// and watchFd (see dorvAccess_process), closing there the descriptors of
// closeInChild that are not -1, and returns the child's id, or -1.
int dorvAccess_bind(int *port);
pid_t dorvAccess_spawn(int listenSock, const char *displayName, int watchFd,
                       std::initializer_list<int> closeInChild);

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
    DRV_FDSET_SIZE = 1024,       // descriptors 0..1023 are served as sockets and handles
    DRV_PIECE_MAX = 64 * 1024,   // owed read data is read again from its file in pieces of this
    DRV_WRITE_PIECE = 256 * 1024,  // a DRV_WRITE payload is taken in pieces of this
    DRV_READ_CHUNK = 1 << 20,    // a DRV_READ sends at most this much with its header
};

// How long a request may take to arrive: DRV_REQUEST_SECONDS from its first
// byte, and for a DRV_WRITE payload one more second for every
// DRV_PAYLOAD_RATE bytes (a peer slower than that on average is given up).
enum { DRV_REQUEST_SECONDS = 10, DRV_PAYLOAD_RATE = 64 * 1024 };
// Milliseconds allowed for a request whose payload is payload bytes.
long long dorvDrv_allowance(int32_t payload);

// True when a DRV_OPEN length lies in the range the server sizes its buffer
// for and a DRV_READ or DRV_WRITE count is not negative; other ops always
// pass.
bool dorvDrv_argFits(const DrvRequest &req);
// The host's open flags for the DRV_OPEN flags word.
int dorvDrv_hostOpenFlags(int32_t flags);
// The 52-byte DrvStat for st. Returns 0, or EOVERFLOW (out untouched)
// when the size does not fit a signed 32-bit word.
int dorvDrv_encodeStat(const struct stat &st, unsigned char out[DRV_STAT_SIZE]);
