// The file access request protocol on one connection. The server never
// waits for a peer: dorvDrv_server takes in whatever has arrived of the
// current request and carries the request out only once all of it is
// here; a reply goes out with one send, and what the socket does not take
// is owed and sent by dorvDrv_writePendingData as the socket drains.
//
// Words travel in this host's own byte order; DRV_BYTEORDER tells the peer
// which one that is. Error numbers are the host's, negated.
#include "access.h"
#include "fdio.h"

#include <algorithm>
#include <array>
#include <climits>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0   // SIGPIPE is then ignored by the listener instead
#endif

namespace {

// What the server knows of a descriptor that DRV_OPEN handed out.
struct DrvHandle {
    unsigned tag;      // 0: not a handle; else unique per open
    DIR *dir;          // the directory stream whose descriptor it is, or none
    DrvConn *owner;    // the connection whose DRV_OPEN made it
};

// Every descriptor DRV_OPEN handed out and that is still open, by number.
// Handles are shared by all connections, so any connection may act on any
// of them; every other descriptor of the process (listener, sockets,
// standard streams) is answered as if it were closed. Changed by open and
// close requests and by dorvDrv_release.
std::array<DrvHandle, DRV_FDSET_SIZE> handles;

// Last tag given to a handle; tags tell a reused descriptor number from
// the one an owed read was recorded on.
unsigned lastTag;

// A read reply is built here: header, then the first chunk of its data.
unsigned char chunkBuffer[size_t{DRV_REPLY_SIZE} + DRV_READ_CHUNK];

// Owed read data is read again from its file into this, one piece at a
// time, for whichever connection is being served.
unsigned char pieceBuffer[DRV_PIECE_MAX];

bool handleValid(int32_t h)
{
    return h >= 0 && h < DRV_FDSET_SIZE && handles[h].tag != 0;
}

void handleAdd(int h, DIR *dir, DrvConn *owner)
{
    if (++lastTag == 0)
        lastTag = 1;
    handles[h] = DrvHandle{lastTag, dir, owner};
}

// Closes a handle: its directory stream, or its descriptor. The number is
// free for the next open from here on.
int handleClose(int h)
{
    DIR *dir = handles[h].dir;
    handles[h] = DrvHandle{0, nullptr, nullptr};
    return dir ? closedir(dir) : close(h);
}

// The host call a request names, made only on a known handle; anything
// else fails as a call on a closed descriptor would.
bool needHandle(int32_t h)
{
    if (handleValid(h))
        return true;
    errno = EBADF;
    return false;
}

// Keeps bytes that the socket did not take, after any kept before.
void keepOut(DrvConn *conn, const unsigned char *bytes, size_t length)
{
    size_t held = conn->outLength - conn->outSent;
    unsigned char *grown = static_cast<unsigned char *>(malloc(held + length));
    if (!grown) {
        // Without room for the rest of a reply the peer can only be told
        // by the end of the connection.
        conn->failed = 1;
        return;
    }
    if (held > 0)
        memcpy(grown, conn->out + conn->outSent, held);
    memcpy(grown + held, bytes, length);
    free(conn->out);
    conn->out = grown;
    conn->outLength = held + length;
    conn->outSent = 0;
    conn->pending = 1;
}

// One non-blocking send of what the socket takes now: the number of bytes
// taken (0 when it is full), or -1 when the peer is gone.
ssize_t sendNow(DrvConn *conn, const unsigned char *bytes, size_t length)
{
    for (;;) {
        ssize_t n = send(conn->sock, bytes, length, MSG_NOSIGNAL);
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        conn->failed = 1;
        return -1;
    }
}

// Sends a reply, or as much of it as the socket takes; the rest is owed.
void sendReply(DrvConn *conn, const unsigned char *bytes, size_t length)
{
    if (conn->failed)
        return;
    ssize_t n = sendNow(conn, bytes, length);
    if (n >= 0 && static_cast<size_t>(n) < length)
        keepOut(conn, bytes + n, length - static_cast<size_t>(n));
}

void reply(DrvConn *conn, int32_t status)
{
    unsigned char out[DRV_REPLY_SIZE];
    drv_encode_reply(out, status);
    sendReply(conn, out, sizeof out);
}

// Reply header followed by one word.
void replyWord(DrvConn *conn, int32_t status, int32_t word)
{
    unsigned char out[DRV_REPLY_SIZE + 4];
    drv_encode_reply(out, status);
    ZqPutNative32(out + DRV_REPLY_SIZE, word);
    sendReply(conn, out, sizeof out);
}

int32_t negErrno()
{
    return errno > 0 ? -errno : -1;
}

int opOpen(DrvConn *conn, const DrvRequest &req)
{
    DrvOpenPayload decoded;
    if (!drv_decode_open(conn->in + DRV_REQUEST_SIZE, conn->inLength - DRV_REQUEST_SIZE, req.arg,
                         &decoded)) {
        reply(conn, DRV_ERR_INCOMPLETE);
        return -1;
    }
    char path[DRV_PATH_MAX + 1];
    memcpy(path, decoded.path.data(), decoded.path.size());
    path[decoded.path.size()] = '\0';
    int32_t flags = decoded.flags;
    int32_t mode = decoded.mode;

    // The stream that this open replaces is no longer the connection's
    // (DRV_READDIR and DRV_REWINDDIR no longer reach it) but stays a live
    // handle until the peer closes it by its number or the connection
    // ends: its number must not go to another file while the peer holds it.
    conn->dir = nullptr;

    bool isDir = (flags & DRV_O_DIRECTORY) != 0;
    DIR *d = nullptr;
    int h;
    if (isDir) {
        d = opendir(path);
        h = d ? dirfd(d) : -1;
    } else {
        // Never waiting in open: a FIFO opens at once for reading and fails
        // with ENXIO for writing while no one has it open for reading; a
        // device opens without waiting for a carrier or the like. The
        // handle stays non-blocking; reads and writes that would block wait
        // for it in the listener's poll (regular files never block).
        h = open(path, dorvDrv_hostOpenFlags(flags) | O_NONBLOCK, static_cast<mode_t>(mode));
    }
    if (h < 0) {
        int32_t status = negErrno();
        reply(conn, status);
        return status;
    }
    // What was opened but is not handed out after all.
    auto drop = [&] {
        if (d)
            closedir(d);
        else
            close(h);
    };
    // The handle table, like the listener, covers descriptors below 1024
    // only; a higher one cannot be handed out.
    if (h >= DRV_FDSET_SIZE) {
        drop();
        reply(conn, -EMFILE);
        return -EMFILE;
    }

    // Without a status query the size word has no meaning; it is sent as 0.
    int32_t size = 0;
    if (!(flags & DRV_O_NOSTAT)) {
        struct stat st;
        if (fstat(h, &st) < 0) {
            fputs("DORV PROTOCOL ERROR: CAN NOT READ FSTAT\n", stderr);
            drop();
            reply(conn, -1);
            return -1;
        }
        if (!isDir && !(st.st_mode & 0x8000)) {
            close(h);
            reply(conn, -EISDIR);
            return -EISDIR;
        }
        // A size cut to 32 bits would make the peer read the wrong amount.
        if (st.st_size > INT32_MAX) {
            drop();
            reply(conn, -EOVERFLOW);
            return -EOVERFLOW;
        }
        size = static_cast<int32_t>(st.st_size);
    }

    handleAdd(h, d, conn);
    conn->dir = d;
    conn->openCount++;
    replyWord(conn, h, size);
    return 1;
}

int opClose(DrvConn *conn, const DrvRequest &req)
{
    int status;
    if (conn->dir) {
        status = handleClose(dirfd(conn->dir));
        conn->dir = nullptr;
    } else if (!needHandle(req.handle) || (handles[req.handle].dir && handles[req.handle].owner != conn)) {
        // Another connection's directory stream is closed only through
        // that connection, which may still be reading it.
        errno = EBADF;
        status = -1;
    } else {
        // A file, or a directory stream of this connection's that a later
        // open replaced.
        status = handleClose(req.handle);
    }
    reply(conn, status);
    conn->openCount--;
    return conn->openCount <= 0 ? -1 : 0;
}

// Leaves the request waiting until its handle is ready for events; the
// listener watches the handle instead of the socket meanwhile and calls
// dorvDrv_resume.
void waitForHandle(DrvConn *conn, short events)
{
    conn->waitEvents = events;
    conn->waitTag = handles[conn->req.handle].tag;
}

// Records that the bytes of fd from offset on, count of them, are owed
// after whatever reply bytes are already kept.
void oweFromFile(DrvConn *conn, int fd, off_t offset, int32_t count)
{
    conn->fd = fd;
    conn->fdTag = handles[fd].tag;
    conn->fdOffset = offset;
    conn->pendingBytes = count;
    conn->pending = 1;
}

// Counts up to a chunk are read and sent at once; a larger count on a
// regular file is answered in full as far as the file holds the bytes: the
// first chunk goes out at once and the rest is owed, streamed from the file
// as the socket drains. Memory stays one chunk for the whole server,
// whatever the count. On anything else (a pipe, a device) a read gives at
// most a chunk, a short read as such descriptors give anyway; the status
// tells the peer how many bytes follow.
int opRead(DrvConn *conn, const DrvRequest &req)
{
    int32_t count = req.arg;
    size_t want = std::min(static_cast<size_t>(count), size_t{DRV_READ_CHUNK});
    unsigned char *buf = chunkBuffer;
    ssize_t n;
    do
        n = needHandle(req.handle) ? read(req.handle, buf + DRV_REPLY_SIZE, want) : -1;
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Nothing to read yet (a pipe or a terminal): this request waits
        // for the handle, as a blocking read would, and nobody else does.
        waitForHandle(conn, POLLIN);
        return 1;
    }
    if (n < 0) {
        int32_t status = negErrno();
        reply(conn, status);
        return -1;
    }

    // How many bytes past the chunk the file still holds for this count,
    // and where the chunk ends in the file (-1: not asked yet, or the
    // handle has no positions).
    off_t chunkEnd = -1;
    int32_t more = 0;
    struct stat st;
    if (static_cast<size_t>(n) == want && count > n && (chunkEnd = lseek(req.handle, 0, SEEK_CUR)) >= 0 &&
        fstat(req.handle, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > chunkEnd) {
        off_t held = st.st_size - chunkEnd;
        more = static_cast<int32_t>(std::min(static_cast<off_t>(count - n), held));
        // The position moves past every byte of the reply, as one read of
        // the whole count would leave it.
        if (lseek(req.handle, chunkEnd + more, SEEK_SET) < 0)
            more = 0;
    }

    // Header and chunk leave together.
    drv_encode_reply(buf, static_cast<int32_t>(n) + more);
    size_t length = DRV_REPLY_SIZE + static_cast<size_t>(n);
    ssize_t s = sendNow(conn, buf, length);
    if (s < 0)
        return 1;

    // What the socket did not take is owed. Header bytes are kept; data
    // bytes are read again from the file when it can give them again, and
    // kept otherwise (a pipe or a device yields its data once only).
    size_t taken = static_cast<size_t>(s);
    if (taken < DRV_REPLY_SIZE) {
        keepOut(conn, buf + taken, DRV_REPLY_SIZE - taken);
        taken = DRV_REPLY_SIZE;
    }
    int32_t unsent = static_cast<int32_t>(length - taken);
    if (unsent > 0 && chunkEnd < 0)
        chunkEnd = lseek(req.handle, 0, SEEK_CUR);
    if (unsent > 0 && chunkEnd < unsent) {
        keepOut(conn, buf + taken, static_cast<size_t>(unsent));
        unsent = 0;
    }
    if (unsent + more > 0)
        oweFromFile(conn, req.handle, chunkEnd - unsent, unsent + more);
    return 1;
}

// Writes the collected piece of a DRV_WRITE payload to the handle. Only a
// payload larger than one piece is written before all of it is in; after a
// failed write the rest is taken in and dropped, so that the file holds a
// prefix of the payload and the status says how long it is. A handle that
// cannot take the bytes now (a full pipe) is waited for, as a blocking
// write would wait: false then, true once the piece is done with.
bool writePiece(DrvConn *conn)
{
    const DrvRequest &req = conn->req;
    while (!conn->writeFailed && (conn->pieceWritten < conn->pieceLength || conn->pieceLength == 0)) {
        size_t length = conn->pieceLength - conn->pieceWritten;
        ssize_t n = needHandle(req.handle) ? write(req.handle, conn->piece + conn->pieceWritten, length) : -1;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitForHandle(conn, POLLOUT);
            return false;
        }
        if (n < 0) {
            conn->writeFailed = 1;
            break;
        }
        conn->pieceWritten += static_cast<size_t>(n);
        conn->written += static_cast<int32_t>(n);
        if (conn->pieceLength == 0 || n == 0)
            break;
    }
    conn->pieceLength = 0;
    conn->pieceWritten = 0;
    return true;
}

int finishWrite(DrvConn *conn)
{
    // As write(2) itself: the bytes written, or -1 when none could be.
    int32_t status = conn->writeFailed && conn->written == 0 ? -1 : conn->written;
    reply(conn, status);
    return 1;
}

int opLseek(DrvConn *conn, const DrvRequest &req)
{
    off_t pos = -1;
    if (needHandle(req.handle)) {
        pos = lseek(req.handle, req.arg, SEEK_SET);
        if (pos > INT32_MAX) {
            // Cannot happen from a 32-bit offset and SEEK_SET on an
            // ordinary file; a device that answers otherwise is refused
            // rather than reported with a cut-down position.
            errno = EOVERFLOW;
            pos = -1;
        }
    }
    reply(conn, static_cast<int32_t>(pos));
    return 1;
}

int opByteOrder(DrvConn *conn)
{
    reply(conn, drv_native_order());
    return 1;
}

// DRV_FTRUNCATE, DRV_FCHMOD and DRV_SETFD: 0 (or the call's result) or -errno.
int opSimple(DrvConn *conn, const DrvRequest &req)
{
    int r = -1;
    if (needHandle(req.handle)) {
        switch (req.op) {
        case DRV_FTRUNCATE:
            r = ftruncate(req.handle, req.arg);
            break;
        case DRV_FCHMOD:
            r = fchmod(req.handle, static_cast<mode_t>(req.arg));
            break;
        default:
            r = fcntl(req.handle, F_SETFD, req.arg);
            break;
        }
    }
    reply(conn, r < 0 ? negErrno() : r);
    return 1;
}

int opFsync(DrvConn *conn, const DrvRequest &req)
{
    int r = needHandle(req.handle) ? fsync(req.handle) : -1;
    reply(conn, r);
    return 1;
}

int opFstat(DrvConn *conn, const DrvRequest &req)
{
    struct stat st;
    if (!needHandle(req.handle) || fstat(req.handle, &st) < 0) {
        int32_t status = negErrno();
        fputs("DORV PROTOCOL ERROR: CANNOT READ FSTAT\n", stderr);
        reply(conn, status);
        return status;
    }
    unsigned char out[DRV_REPLY_SIZE + DRV_STAT_SIZE];
    if (dorvDrv_encodeStat(st, out + DRV_REPLY_SIZE) != 0) {
        reply(conn, -EOVERFLOW);
        return -EOVERFLOW;
    }
    drv_encode_reply(out, 0);
    sendReply(conn, out, sizeof out);
    return 1;
}

int opReaddir(DrvConn *conn)
{
    if (!conn->dir) {
        reply(conn, -EBADF);
        return -EBADF;
    }
    errno = 0;
    struct dirent *entry = readdir(conn->dir);
    if (!entry) {
        if (errno != 0) {
            int32_t status = negErrno();
            reply(conn, status);
            return status;
        }
        replyWord(conn, 0, -1);
        return 0;
    }
    static_assert(sizeof entry->d_name <= DRV_NAME_MAX, "entry names fit what a client takes");
    size_t length = strnlen(entry->d_name, sizeof entry->d_name);
    unsigned char out[DRV_REPLY_SIZE + 4 + sizeof entry->d_name];
    drv_encode_reply(out, 0);
    ZqPutNative32(out + DRV_REPLY_SIZE, static_cast<int32_t>(length));
    memcpy(out + DRV_REPLY_SIZE + 4, entry->d_name, length);
    sendReply(conn, out, DRV_REPLY_SIZE + 4 + length);
    return 1;
}

int opRewinddir(DrvConn *conn)
{
    if (!conn->dir) {
        reply(conn, -EBADF);
        return -EBADF;
    }
    rewinddir(conn->dir);
    reply(conn, 0);
    return 1;
}

int32_t clampWord(long long value)
{
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Carries out a request whose every byte is in (for DRV_WRITE: whose last
// piece has been written).
int carryOut(DrvConn *conn)
{
    const DrvRequest &req = conn->req;
    switch (req.op) {
    case DRV_OPEN:
        return opOpen(conn, req);
    case DRV_CLOSE:
        return opClose(conn, req);
    case DRV_READ:
        return opRead(conn, req);
    case DRV_WRITE:
        return finishWrite(conn);
    case DRV_LSEEK:
        return opLseek(conn, req);
    case DRV_BYTEORDER:
        return opByteOrder(conn);
    case DRV_FTRUNCATE:
    case DRV_FCHMOD:
    case DRV_SETFD:
        return opSimple(conn, req);
    case DRV_FSYNC:
        return opFsync(conn, req);
    case DRV_FSTAT:
        return opFstat(conn, req);
    case DRV_READDIR:
        return opReaddir(conn);
    default:
        return opRewinddir(conn);
    }
}

// Back to waiting for the first byte of the next request.
void endRequest(DrvConn *conn)
{
    conn->waitEvents = 0;
    conn->pieceWritten = 0;
    conn->inLength = 0;
    conn->deadline = 0;
    free(conn->piece);
    conn->piece = nullptr;
    conn->pieceLength = 0;
    conn->pieceSize = 0;
    conn->payloadLeft = 0;
    conn->written = 0;
    conn->writeFailed = 0;
}

// Carries out the request and, unless it now waits for its handle, ends it.
int finishRequest(DrvConn *conn)
{
    int result = carryOut(conn);
    if (conn->waitEvents == 0)
        endRequest(conn);
    return result;
}

// The header is in: checks it and sets up for its payload. -1 when the
// request is refused (and answered).
int beginRequest(DrvConn *conn)
{
    DrvRequest &req = conn->req;
    drv_decode_request(conn->in, DRV_REQUEST_SIZE, &req);
    int32_t refusal = drv_check_request(req);
    if (refusal != 0) {
        reply(conn, refusal);
        return -1;
    }
    // A length or count outside what the server sizes buffers for is
    // answered as a failed allocation would be.
    if (!dorvDrv_argFits(req)) {
        reply(conn, -1);
        return -1;
    }
    if (req.op == DRV_WRITE) {
        conn->payloadLeft = req.arg;
        conn->pieceSize = std::min(static_cast<size_t>(req.arg), size_t{DRV_WRITE_PIECE});
        conn->piece = static_cast<unsigned char *>(malloc(conn->pieceSize > 0 ? conn->pieceSize : 1));
        if (!conn->piece) {
            reply(conn, -1);
            return -1;
        }
        conn->deadline += dorvDrv_allowance(req.arg) - dorvDrv_allowance(0);
    }
    return 0;
}

// Bytes the current request still needs from the socket, and where they go.
size_t wanted(DrvConn *conn, unsigned char **into)
{
    if (conn->inLength < DRV_REQUEST_SIZE) {
        *into = conn->in + conn->inLength;
        return DRV_REQUEST_SIZE - conn->inLength;
    }
    if (conn->req.op == DRV_OPEN) {
        size_t total = DRV_REQUEST_SIZE + DRV_OPEN_WORDS_SIZE + static_cast<size_t>(conn->req.arg);
        *into = conn->in + conn->inLength;
        return total - conn->inLength;
    }
    if (conn->req.op == DRV_WRITE) {
        size_t room = conn->pieceSize - conn->pieceLength;
        size_t left = static_cast<size_t>(conn->payloadLeft);
        *into = conn->piece + conn->pieceLength;
        return left < room ? left : room;
    }
    return 0;
}

} // namespace

long long dorvDrv_allowance(int32_t payload)
{
    long long seconds = DRV_REQUEST_SECONDS + (payload > 0 ? payload / DRV_PAYLOAD_RATE : 0);
    return seconds * 1000;
}

bool dorvDrv_argFits(const DrvRequest &req)
{
    switch (req.op) {
    case DRV_OPEN:
        return req.arg >= 0 && req.arg <= DRV_PATH_MAX;
    case DRV_READ:
    case DRV_WRITE:
        // Any count the word can carry: reads are served from one chunk
        // buffer and writes taken in pieces, whatever the count.
        return req.arg >= 0;
    default:
        return true;
    }
}

int dorvDrv_hostOpenFlags(int32_t flags)
{
    int host = flags & DRV_O_ACCMODE;
    if (flags & DRV_O_CREAT)
        host |= O_CREAT;
    if (flags & DRV_O_TRUNC)
        host |= O_TRUNC;
    return host;
}

// The size is refused when it does not fit, since a cut-down size would
// make the peer read the wrong amount. The other wide values are only
// compared or shown by the peer: device and inode numbers keep their low
// 32 bits, times and counts are held at the nearest 32-bit bound.
int dorvDrv_encodeStat(const struct stat &st, unsigned char out[DRV_STAT_SIZE])
{
    if (st.st_size > INT32_MAX || st.st_size < 0)
        return EOVERFLOW;
    const DrvStat record = {
        static_cast<int32_t>(static_cast<uint32_t>(st.st_dev)),
        static_cast<int32_t>(static_cast<uint32_t>(st.st_ino)),
        static_cast<int32_t>(st.st_mode),
        clampWord(static_cast<long long>(st.st_nlink)),
        static_cast<int32_t>(st.st_uid),
        static_cast<int32_t>(st.st_gid),
        static_cast<int32_t>(static_cast<uint32_t>(st.st_rdev)),
        static_cast<int32_t>(st.st_size),
        clampWord(st.st_atime),
        clampWord(st.st_mtime),
        clampWord(st.st_ctime),
        clampWord(st.st_blksize),
        clampWord(st.st_blocks),
    };
    drv_put_stat(out, record);
    return 0;
}

// An interrupted read is made again: the server catches no signals, so
// none comes, and a stand-in that does catch one loses no bytes.
int readnb(int fd, void *buf, int n)
{
    if (n < 0)
        return -1;
    return ZqReadExact(fd, buf, static_cast<size_t>(n), ZQ_NO_DEADLINE) ? n : -1;
}

int dorvDrv_server(DrvConn *conn)
{
    for (;;) {
        unsigned char *into = nullptr;
        size_t want = wanted(conn, &into);
        if (want > 0) {
            ssize_t r = recv(conn->sock, into, want, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return 1;   // the rest has not arrived yet
            if (r <= 0) {
                // The peer closed or the connection failed before the
                // request was complete. A payload cut short by an error
                // has that error's number; everything else is incomplete.
                int32_t status = DRV_ERR_INCOMPLETE;
                if (r < 0 && conn->inLength >= DRV_REQUEST_SIZE && conn->req.op == DRV_WRITE)
                    status = negErrno();
                reply(conn, status);
                return -1;
            }
            if (conn->inLength == 0 && conn->deadline == 0)
                conn->deadline = ZqNowMs() + dorvDrv_allowance(0);
            size_t got = static_cast<size_t>(r);
            if (conn->inLength < DRV_REQUEST_SIZE || conn->req.op == DRV_OPEN) {
                conn->inLength += got;
                if (conn->inLength == DRV_REQUEST_SIZE && beginRequest(conn) != 0)
                    return -1;
            } else {
                conn->pieceLength += got;
                conn->payloadLeft -= static_cast<int32_t>(got);
                // One piece per call: a long payload arriving fast does not
                // keep the other connections waiting.
                if (conn->pieceLength == conn->pieceSize && (!writePiece(conn) || conn->payloadLeft > 0))
                    return 1;
            }
            continue;
        }
        // Every byte is in: carry it out.
        if (conn->req.op == DRV_WRITE && (conn->pieceLength > 0 || conn->req.arg == 0) &&
            !writePiece(conn))
            return 1;
        return finishRequest(conn);
    }
}

int dorvDrv_resume(DrvConn *conn)
{
    conn->waitEvents = 0;
    const DrvRequest &req = conn->req;
    // The handle was closed (and its number perhaps given to another file)
    // while the request waited: the call fails as on a closed descriptor.
    bool same = handleValid(req.handle) && handles[req.handle].tag == conn->waitTag;
    if (req.op == DRV_READ) {
        if (!same) {
            reply(conn, -EBADF);
            return -1;
        }
        return finishRequest(conn);
    }
    if (!same)
        conn->writeFailed = 1;
    if (!writePiece(conn))
        return 1;
    if (conn->payloadLeft > 0) {
        // Back to taking in the payload, with time for the rest of it.
        conn->deadline = ZqNowMs() + dorvDrv_allowance(conn->payloadLeft);
        return 1;
    }
    return finishRequest(conn);
}

void dorvDrv_expire(DrvConn *conn)
{
    reply(conn, DRV_ERR_INCOMPLETE);
}

void dorvDrv_writePendingData(DrvConn *conn)
{
    if (conn->pending != 1)
        return;
    // Reply bytes kept from before go first.
    if (conn->outSent < conn->outLength) {
        ssize_t s = sendNow(conn, conn->out + conn->outSent, conn->outLength - conn->outSent);
        if (s < 0)
            return;
        conn->outSent += static_cast<size_t>(s);
        if (conn->outSent < conn->outLength)
            return;
        free(conn->out);
        conn->out = nullptr;
        conn->outLength = conn->outSent = 0;
    }
    // Then owed file data, read again piece by piece while the socket
    // takes it all, up to a bound per call so that other connections get
    // their turn.
    int budget = 16;
    while (conn->pendingBytes > 0 && budget-- > 0) {
        // The handle was closed (and perhaps its number reused) since the
        // debt was recorded: the owed bytes can no longer be had.
        if (!handleValid(conn->fd) || handles[conn->fd].tag != conn->fdTag) {
            conn->failed = 1;
            return;
        }
        size_t want = std::min(static_cast<size_t>(conn->pendingBytes), sizeof pieceBuffer);
        ssize_t k = pread(conn->fd, pieceBuffer, want, conn->fdOffset);
        if (k <= 0) {
            // The file shrank or fails: the peer, which expects every owed
            // byte, is better told by the end of the connection than by
            // bytes that are not the file's.
            conn->failed = 1;
            return;
        }
        ssize_t s = sendNow(conn, pieceBuffer, static_cast<size_t>(k));
        if (s <= 0)
            break;
        conn->fdOffset += s;
        conn->pendingBytes -= static_cast<int>(s);
        if (s < k)
            break;
    }
    if (conn->pendingBytes == 0)
        conn->pending = 0;
}

void dorvDrv_release(DrvConn *conn)
{
    // The connection's stream and the ones it replaced are its handles too.
    conn->dir = nullptr;
    for (int h = 0; h < DRV_FDSET_SIZE; h++)
        if (handles[h].tag != 0 && handles[h].owner == conn)
            handleClose(h);
    endRequest(conn);
    free(conn->out);
    conn->out = nullptr;
}
