// The file access request protocol: one request read, carried out and
// answered per call of dorvDrv_server, and read data that the socket did
// not take at once finished piece by piece by dorvDrv_writePendingData.
//
// Words travel in this host's own byte order; DRV_BYTEORDER tells the peer
// which one that is. Error numbers are the host's, negated.
#include "access.h"

#include <array>
#include <climits>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0   // SIGPIPE is then ignored by the listener instead
#endif

namespace {

// What the server knows of a descriptor that DRV_OPEN handed out.
struct DrvHandle {
    unsigned tag;      // 0: not a handle; else unique per open
    bool isDir;        // the descriptor of a connection's directory stream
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

bool handleValid(int32_t h)
{
    return h >= 0 && h < DRV_FDSET_SIZE && handles[h].tag != 0;
}

void handleAdd(int h, bool isDir, DrvConn *owner)
{
    if (++lastTag == 0)
        lastTag = 1;
    handles[h] = DrvHandle{lastTag, isDir, owner};
}

void handleForget(int h)
{
    if (h >= 0 && h < DRV_FDSET_SIZE)
        handles[h] = DrvHandle{0, false, nullptr};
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

int setBlocking(int sock, bool blocking)
{
    int on = blocking ? 0 : 1;
    return ioctl(sock, FIONBIO, &on);
}

// Writes all of buf on a blocking socket. A reply that cannot be sent in
// full leaves the peer out of step, so the connection is marked to close.
void sendAll(DrvConn *conn, const unsigned char *buf, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = send(conn->sock, buf + done, length - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            conn->failed = 1;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

void reply(DrvConn *conn, int32_t status)
{
    unsigned char out[DRV_REPLY_SIZE];
    dorvDrv_encodeReply(out, status);
    sendAll(conn, out, sizeof out);
}

// Reply header followed by one word.
void replyWord(DrvConn *conn, int32_t status, int32_t word)
{
    unsigned char out[DRV_REPLY_SIZE + 4];
    dorvDrv_encodeReply(out, status);
    ZqPutNative32(out + DRV_REPLY_SIZE, word);
    sendAll(conn, out, sizeof out);
}

int32_t negErrno()
{
    return errno > 0 ? -errno : -1;
}

void closeDirStream(DrvConn *conn, int *result)
{
    handleForget(dirfd(conn->dir));
    int r = closedir(conn->dir);
    conn->dir = nullptr;
    if (result)
        *result = r;
}

// Closes a descriptor that was opened for a request but is not handed out.
void dropOpened(DrvConn *conn, int h, bool isDir)
{
    if (isDir)
        closeDirStream(conn, nullptr);
    else
        close(h);
}

int opOpen(DrvConn *conn, const DrvRequest &req)
{
    // L is bounded by DRV_PATH_MAX (dorvDrv_argFits), so this buffer holds
    // the flags and mode words and the path; the path is copied out with
    // the NUL that ends it for the host's call.
    unsigned char payload[DRV_OPEN_WORDS_SIZE + DRV_PATH_MAX];
    int32_t length = req.arg;
    int32_t want = DRV_OPEN_WORDS_SIZE + length;
    DrvOpenPayload decoded;
    if (readnb(conn->sock, payload, want) != want ||
        !dorvDrv_decodeOpen(payload, static_cast<size_t>(want), length, &decoded)) {
        reply(conn, DRV_ERR_INCOMPLETE);
        return -1;
    }
    char path[DRV_PATH_MAX + 1];
    memcpy(path, decoded.path.data(), decoded.path.size());
    path[decoded.path.size()] = '\0';
    int32_t flags = decoded.flags;
    int32_t mode = decoded.mode;

    // The stream that this open replaces could no longer be reached by any
    // request, so it is closed rather than left to leak.
    if (conn->dir)
        closeDirStream(conn, nullptr);

    bool isDir = (flags & DRV_O_DIRECTORY) != 0;
    int h;
    if (isDir) {
        DIR *d = opendir(path);
        if (d) {
            conn->dir = d;
            h = dirfd(d);
        } else {
            h = -1;
        }
    } else {
        h = open(path, dorvDrv_hostOpenFlags(flags), static_cast<mode_t>(mode));
    }
    if (h < 0) {
        int32_t status = negErrno();
        reply(conn, status);
        return status;
    }
    // The handle table, like the listener's select sets, covers descriptors
    // below 1024 only; a higher one cannot be handed out.
    if (h >= DRV_FDSET_SIZE) {
        dropOpened(conn, h, isDir);
        reply(conn, -EMFILE);
        return -EMFILE;
    }

    // Without a status query the size word has no meaning; it is sent as 0.
    int32_t size = 0;
    if (!(flags & DRV_O_NOSTAT)) {
        struct stat st;
        if (fstat(h, &st) < 0) {
            fputs("DORV PROTOCOL ERROR: CAN NOT READ FSTAT\n", stderr);
            dropOpened(conn, h, isDir);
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
            dropOpened(conn, h, isDir);
            reply(conn, -EOVERFLOW);
            return -EOVERFLOW;
        }
        size = static_cast<int32_t>(st.st_size);
    }

    handleAdd(h, isDir, conn);
    conn->openCount++;
    replyWord(conn, h, size);
    return 1;
}

int opClose(DrvConn *conn, const DrvRequest &req)
{
    int status;
    if (conn->dir) {
        closeDirStream(conn, &status);
    } else if (!needHandle(req.handle) || handles[req.handle].isDir) {
        // Another connection's directory stream is closed only through it:
        // closing its descriptor here would leave that stream on a number
        // the next open may reuse.
        errno = EBADF;
        status = -1;
    } else {
        handleForget(req.handle);
        status = close(req.handle);
    }
    reply(conn, status);
    conn->openCount--;
    return conn->openCount <= 0 ? -1 : 0;
}

int opRead(DrvConn *conn, const DrvRequest &req)
{
    int32_t count = req.arg;
    unsigned char *buf = static_cast<unsigned char *>(malloc(DRV_REPLY_SIZE + static_cast<size_t>(count)));
    if (!buf) {
        reply(conn, -1);
        return -1;
    }
    ssize_t n = needHandle(req.handle) ? read(req.handle, buf + DRV_REPLY_SIZE, static_cast<size_t>(count)) : -1;
    if (n < 0) {
        int32_t status = negErrno();
        free(buf);
        reply(conn, status);
        return -1;
    }
    dorvDrv_encodeReply(buf, static_cast<int32_t>(n));
    sendAll(conn, buf, DRV_REPLY_SIZE);
    if (conn->failed || n == 0) {
        free(buf);
        return 1;
    }

    setBlocking(conn->sock, false);
    ssize_t s = send(conn->sock, buf + DRV_REPLY_SIZE, static_cast<size_t>(n), MSG_NOSIGNAL);
    if (s < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            free(buf);
            conn->failed = 1;   // the peer is gone
            return 1;
        }
        s = 0;
    }
    if (s == n) {
        free(buf);
        setBlocking(conn->sock, true);
        return 1;
    }

    int32_t owed = static_cast<int32_t>(n - s);
    if (lseek(req.handle, -static_cast<off_t>(owed), SEEK_CUR) < 0) {
        // A pipe or device yields its data once only: what the socket did
        // not take cannot be read again later, so it goes now, blocking
        // (bounded by the socket's send timeout).
        setBlocking(conn->sock, true);
        sendAll(conn, buf + DRV_REPLY_SIZE + s, static_cast<size_t>(owed));
        free(buf);
        return 1;
    }
    free(buf);
    conn->fd = req.handle;
    conn->fdTag = handles[req.handle].tag;
    conn->pendingBytes = owed;
    conn->pending = 1;
    return 1;
}

int opWrite(DrvConn *conn, const DrvRequest &req)
{
    int32_t count = req.arg;
    unsigned char *buf = static_cast<unsigned char *>(malloc(count > 0 ? static_cast<size_t>(count) : 1));
    if (!buf) {
        reply(conn, -1);
        return -1;
    }
    errno = 0;
    if (readnb(conn->sock, buf, count) != count) {
        // A peer that closed in mid-payload leaves no error number; the
        // status is then the one for an incomplete request.
        int32_t status = errno > 0 ? -errno : DRV_ERR_INCOMPLETE;
        free(buf);
        reply(conn, status);
        return -1;
    }
    ssize_t n = needHandle(req.handle) ? write(req.handle, buf, static_cast<size_t>(count)) : -1;
    free(buf);
    reply(conn, static_cast<int32_t>(n));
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
    reply(conn, dorvDrv_nativeOrder());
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
    dorvDrv_encodeReply(out, 0);
    sendAll(conn, out, sizeof out);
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
    size_t length = strnlen(entry->d_name, sizeof entry->d_name);
    unsigned char out[DRV_REPLY_SIZE + 4 + sizeof entry->d_name];
    dorvDrv_encodeReply(out, 0);
    ZqPutNative32(out + DRV_REPLY_SIZE, static_cast<int32_t>(length));
    memcpy(out + DRV_REPLY_SIZE + 4, entry->d_name, length);
    sendAll(conn, out, DRV_REPLY_SIZE + 4 + length);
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

} // namespace

bool dorvDrv_argFits(const DrvRequest &req)
{
    switch (req.op) {
    case DRV_OPEN:
        return req.arg >= 0 && req.arg <= DRV_PATH_MAX;
    case DRV_READ:
    case DRV_WRITE:
        return req.arg >= 0 && req.arg <= DRV_COUNT_MAX;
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
    dorvDrv_putStat(out, record);
    return 0;
}

int readnb(int fd, void *buf, int n)
{
    if (n < 0)
        return -1;
    unsigned char *p = static_cast<unsigned char *>(buf);
    int got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, static_cast<size_t>(n - got));
        if (r <= 0)
            return -1;
        got += static_cast<int>(r);
    }
    return n;
}

int dorvDrv_server(DrvConn *conn)
{
    unsigned char header[DRV_REQUEST_SIZE];
    if (readnb(conn->sock, header, DRV_REQUEST_SIZE) != DRV_REQUEST_SIZE) {
        reply(conn, DRV_ERR_INCOMPLETE);
        return -1;
    }
    DrvRequest req;
    dorvDrv_decodeRequest(header, sizeof header, &req);
    int32_t refusal = dorvDrv_checkRequest(req);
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

    switch (req.op) {
    case DRV_OPEN:
        return opOpen(conn, req);
    case DRV_CLOSE:
        return opClose(conn, req);
    case DRV_READ:
        return opRead(conn, req);
    case DRV_WRITE:
        return opWrite(conn, req);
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

void dorvDrv_writePendingData(DrvConn *conn)
{
    if (conn->pending != 1)
        return;
    // The handle was closed (and perhaps its number reused) since the debt
    // was recorded: the owed bytes can no longer be had.
    if (!handleValid(conn->fd) || handles[conn->fd].tag != conn->fdTag) {
        conn->failed = 1;
        return;
    }
    unsigned char piece[DRV_PIECE_MAX];
    int want = conn->pendingBytes < DRV_PIECE_MAX ? conn->pendingBytes : DRV_PIECE_MAX;
    ssize_t k = read(conn->fd, piece, static_cast<size_t>(want));
    if (k <= 0) {
        // The file shrank or fails: the peer, which expects every owed
        // byte, is better told by the end of the connection than by
        // bytes that are not the file's.
        conn->failed = 1;
        return;
    }
    ssize_t s = send(conn->sock, piece, static_cast<size_t>(k), MSG_NOSIGNAL);
    if (s < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            conn->failed = 1;
            return;
        }
        s = 0;
    }
    if (k - s > 0)
        lseek(conn->fd, -static_cast<off_t>(k - s), SEEK_CUR);
    conn->pendingBytes -= static_cast<int>(s);
    if (conn->pendingBytes == 0) {
        conn->pending = 0;
        setBlocking(conn->sock, true);
    }
}

void dorvDrv_release(DrvConn *conn)
{
    if (conn->dir)
        closeDirStream(conn, nullptr);
    for (int h = 0; h < DRV_FDSET_SIZE; h++) {
        if (handles[h].tag != 0 && handles[h].owner == conn) {
            handleForget(h);
            close(h);
        }
    }
}
