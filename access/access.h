// The file access server: a forked child of dorv that listens on a TCP
// port, admits only the terminal's address and serves file requests.
#pragma once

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

[[noreturn]] void dorvAccess_process(int listenSock);
int dorvDrv_server(DrvConn *conn);
void dorvDrv_writePendingData(DrvConn *conn);
int readnb(int fd, void *buf, int n);

// Closes what a connection leaves behind: its directory stream and every
// handle it opened that is still open. The listener calls it before it
// closes the socket and releases the record.
void dorvDrv_release(DrvConn *conn);

// Launch step for access "dorv": binds the listening socket, forks the server
// child (dorvServerPid) and publishes _KAV_DORV_HOST and _KAV_DORV_PORT on
// ownWindow. Exits as the launch requires when the host's name does not
// resolve; returns 0 otherwise, -1 when no socket could be bound at all.
int dorvAccess_start(Display *display, Window ownWindow);
// Ends the server child if one runs (probe, then SIGKILL; not waited for).
void dorvAccess_stop(void);

// The two halves of dorvAccess_start that need no X. dorvAccess_bind
// seeds the generator with the process id, creates the socket and binds it
// to a random port with bit 10 set; it returns the socket and stores the
// port, or reports the failure on standard error and returns -1.
// dorvAccess_spawn forks the server child on that socket (closing
// closeInChild there when it is not -1) and returns the child's id, or -1.
int dorvAccess_bind(int *port);
pid_t dorvAccess_spawn(int listenSock, int closeInChild);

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

// --- the wire protocol ---

enum {
    DRV_OPEN = 1,
    DRV_CLOSE = 2,
    DRV_READ = 3,
    DRV_WRITE = 4,
    DRV_LSEEK = 5,
    DRV_BYTEORDER = 6,
    DRV_FTRUNCATE = 7,
    DRV_FSYNC = 8,
    DRV_FCHMOD = 9,
    DRV_SETFD = 10,
    DRV_FSTAT = 11,
    DRV_READDIR = 12,
    DRV_REWINDDIR = 13,
};

enum {
    DRV_O_ACCMODE = 0x3,
    DRV_O_CREAT = 0x200,
    DRV_O_TRUNC = 0x400,
    DRV_O_DIRECTORY = 0x1000,
    DRV_O_NOSTAT = 0x2000,
};

enum : int32_t {
    DRV_ERR_INCOMPLETE = -0x4A0009,
    DRV_ERR_VERSION = -0x4A000A,
};

enum {
    DRV_REQUEST_SIZE = 12,
    DRV_REPLY_SIZE = 8,
    DRV_STAT_SIZE = 52,
    DRV_REPLY_VERSION = 2,
    DRV_FDSET_SIZE = 1024,     // descriptors 0..1023 fit the select sets
    DRV_PIECE_MAX = 2048,      // owed read data is sent in pieces of this
    DRV_PATH_MAX = 4096,       // longest path L a DRV_OPEN may announce
    DRV_COUNT_MAX = 1 << 24,   // largest DRV_READ / DRV_WRITE count (16 MiB)
};

// A request header as decoded from the wire (native byte order words).
struct DrvRequest {
    int8_t version;
    int8_t op;
    int32_t arg;
    int32_t handle;
};

// Decodes the 12 header bytes. Returns false when fewer than 12 are given.
bool dorvDrv_decodeRequest(const unsigned char *bytes, size_t length, DrvRequest *req);
// 0 when the header may be carried out, else the status to refuse it with
// (DRV_ERR_VERSION or -1); either refusal closes the connection.
int32_t dorvDrv_checkRequest(const DrvRequest &req);
// True when a DRV_OPEN length, DRV_READ count or DRV_WRITE count lies in
// the range the server sizes buffers for; other ops always pass.
bool dorvDrv_argFits(const DrvRequest &req);
// The host's open flags for the DRV_OPEN flags word.
int dorvDrv_hostOpenFlags(int32_t flags);

// The 8-byte reply header with the given status.
void dorvDrv_encodeReply(unsigned char out[DRV_REPLY_SIZE], int32_t status);
// The 52-byte DrvStat for st. Returns 0, or EOVERFLOW (out untouched)
// when the size does not fit a signed 32-bit word.
int dorvDrv_encodeStat(const struct stat &st, unsigned char out[DRV_STAT_SIZE]);

// Native-order words, as the protocol carries them.
int32_t dorvDrv_getWord(const unsigned char *p);
void dorvDrv_putWord(unsigned char *p, int32_t value);
