// The terminal's file access client: speaks the host's request protocol
// over one TCP connection made from the terminal's own address.
#include "fileclient.h"
#include "fdio.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
#ifndef MSG_MORE
#define MSG_MORE 0
#endif

namespace {

// Longest host part of a display name that is looked at.
enum { hostPartMax = 255 };

// Sends the two parts (a request header and its payload) in as few sends
// as the socket allows, so that a small request leaves as one segment.
// flags: more for send(2) (MSG_MORE to hold the bytes back for what
// follows them).
bool sendAll(int sock, const unsigned char *first, size_t firstLength, const unsigned char *second,
             size_t secondLength, int flags = 0)
{
    while (firstLength + secondLength > 0) {
        struct iovec iov[2] = {{const_cast<unsigned char *>(first), firstLength},
                               {const_cast<unsigned char *>(second), secondLength}};
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = firstLength > 0 ? iov : iov + 1;
        msg.msg_iovlen = firstLength > 0 ? 2 : 1;
        ssize_t w = sendmsg(sock, &msg, MSG_NOSIGNAL | flags);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        size_t n = static_cast<size_t>(w);
        size_t fromFirst = n < firstLength ? n : firstLength;
        first += fromFirst;
        firstLength -= fromFirst;
        second += n - fromFirst;
        secondLength -= n - fromFirst;
    }
    return true;
}

// The rest of a reply: the socket's own receive timeout, if its owner set
// one, bounds the wait.
bool recvAll(int sock, void *buf, size_t n)
{
    return ZqReadExact(sock, buf, n, ZQ_NO_DEADLINE);
}

// Receives size bytes of reply headers into heads and, in the same
// receives, as much as has arrived of what may follow them, up to room
// bytes into after. This cannot take bytes of a later reply: the server
// sends nothing that was not asked for, and the caller has asked for
// exactly the replies whose headers it takes here. *got counts the bytes
// put into after. Returns how many bytes of heads arrived: fewer than
// size when the link failed.
size_t recvHeads(TkFcConn *conn, unsigned char *heads, size_t size, void *after, size_t room,
                 size_t *got)
{
    size_t have = 0;
    *got = 0;
    while (have < size) {
        struct iovec iov[2] = {{heads + have, size - have}, {after, room}};
        struct msghdr msg;
        memset(&msg, 0, sizeof msg);
        msg.msg_iov = iov;
        msg.msg_iovlen = room > 0 ? 2 : 1;
        ssize_t r = recvmsg(conn->sock, &msg, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        size_t n = static_cast<size_t>(r);
        size_t toHeads = n < size - have ? n : size - have;
        have += toHeads;
        *got = n - toHeads;
    }
    return have;
}

// Receives a reply header and, in the same receive, as much as has arrived
// of what may follow it, as recvHeads does. Returns the status, or
// TK_FC_ERR_LINK.
int32_t recvReply(TkFcConn *conn, void *after, size_t room, size_t *got)
{
    unsigned char head[DRV_REPLY_SIZE];
    if (recvHeads(conn, head, sizeof head, after, room, got) < sizeof head)
        return TK_FC_ERR_LINK;
    ZqCursor c = ZqCursorOf(head, sizeof head);
    int32_t status;
    return drv_take_reply(&c, conn->order, &status) ? status : TK_FC_ERR_LINK;
}

// The reply to a seek (a header alone: its status is the position
// reached) into *at, then the header of the reply that follows it and as
// much of what follows that as has arrived, as recvReply does, all in as
// few receives as they arrive in. Returns the second status; either may
// be TK_FC_ERR_LINK.
int32_t recvSeekAndReply(TkFcConn *conn, int32_t *at, void *after, size_t room, size_t *got)
{
    unsigned char heads[2 * DRV_REPLY_SIZE];
    size_t have = recvHeads(conn, heads, sizeof heads, after, room, got);
    *at = TK_FC_ERR_LINK;
    int32_t status = TK_FC_ERR_LINK;
    if (have >= DRV_REPLY_SIZE) {
        ZqCursor c = ZqCursorOf(heads, DRV_REPLY_SIZE);
        if (!drv_take_reply(&c, conn->order, at))
            *at = TK_FC_ERR_LINK;
    }
    if (have == sizeof heads) {
        ZqCursor c = ZqCursorOf(heads + DRV_REPLY_SIZE, DRV_REPLY_SIZE);
        if (!drv_take_reply(&c, conn->order, &status))
            status = TK_FC_ERR_LINK;
    }
    return status;
}

// A reply header and, after a success, the n bytes that always follow it
// (a word, a status record) into buf. Returns the status, or TK_FC_ERR_LINK.
int32_t recvReplyFixed(TkFcConn *conn, unsigned char *buf, size_t n)
{
    size_t got;
    int32_t status = recvReply(conn, buf, n, &got);
    if (status < 0)
        return got == 0 ? status : TK_FC_ERR_LINK;
    return recvAll(conn->sock, buf + got, n - got) ? status : TK_FC_ERR_LINK;
}

// The rest of the reply to a DRV_READ of count bytes whose header gave
// status, got bytes of its data already in buf: the status, or
// TK_FC_ERR_LINK.
int32_t recvReadRest(TkFcConn *conn, int32_t status, void *buf, int32_t count, size_t got)
{
    if (status == TK_FC_ERR_LINK)
        return status;
    // Data only after a success, and never more than the status says.
    size_t expected = status > 0 ? static_cast<size_t>(status) : 0;
    if (status > count || got > expected)
        return TK_FC_ERR_LINK;
    return recvAll(conn->sock, static_cast<char *>(buf) + got, expected - got) ? status : TK_FC_ERR_LINK;
}

// The reply to a DRV_READ of count bytes, its data into buf: the status,
// or TK_FC_ERR_LINK.
int32_t recvReadReply(TkFcConn *conn, void *buf, int32_t count)
{
    size_t got;
    int32_t status = recvReply(conn, buf, static_cast<size_t>(count), &got);
    return recvReadRest(conn, status, buf, count, got);
}

// One word of a reply, after its header.
bool recvWord(TkFcConn *conn, int32_t *value)
{
    unsigned char word[4];
    if (!recvAll(conn->sock, word, sizeof word))
        return false;
    ZqCursor c = ZqCursorOf(word, sizeof word);
    return drv_take_word(&c, conn->order, value);
}

// Notes what the status of op says about the connection, and passes the
// status on.
int32_t settle(TkFcConn *conn, int op, int32_t status)
{
    if (status == TK_FC_ERR_LINK || drv_status_closes(op, status))
        conn->closed = true;
    return status;
}

// One request without payload and its reply header.
int32_t call(TkFcConn *conn, int op, int32_t arg, int32_t handle)
{
    if (tk_fc_send_request(conn, DRV_VERSION, op, arg, handle, nullptr, 0) != 0)
        return TK_FC_ERR_LINK;
    return settle(conn, op, tk_fc_recv_reply(conn));
}

} // namespace

void tk_fc_put_word(const TkFcConn *conn, unsigned char *p, int32_t value)
{
    drv_put_word(conn->order, p, value);
}

int32_t tk_fc_get_word(const TkFcConn *conn, const unsigned char *p)
{
    return drv_get_word(conn->order, p);
}

int tk_fc_display_address(const char *display, uint32_t *address)
{
    if (!display)
        return -1;
    const char *colon = strchr(display, ':');
    size_t length = colon ? static_cast<size_t>(colon - display) : strlen(display);
    if (length == 0 || length > hostPartMax)
        return -1;
    char host[hostPartMax + 1];
    memcpy(host, display, length);
    host[length] = '\0';

    struct in_addr dotted;
    if (inet_aton(host, &dotted)) {
        *address = ntohl(dotted.s_addr);
        return 0;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || !list)
        return -1;
    const struct sockaddr_in *first = reinterpret_cast<const struct sockaddr_in *>(list->ai_addr);
    *address = ntohl(first->sin_addr.s_addr);
    freeaddrinfo(list);
    return 0;
}

int tk_fc_connect(TkFcConn *conn, uint32_t host, int port, uint32_t localAddress)
{
    return tk_fc_connect_within(conn, host, port, localAddress, 0);
}

int tk_fc_connect_within(TkFcConn *conn, uint32_t host, int port, uint32_t localAddress,
                      int timeoutMs)
{
    conn->sock = -1;
    conn->order = DRV_LITTLE_ENDIAN;
    conn->closed = false;
    if (port <= 0 || port > 0xFFFF) {
        errno = EINVAL;
        return -1;
    }
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0)
        return -1;
    if (timeoutMs > 0) {
        // Bounds the connect, the byte order exchange and every later
        // send and receive on the connection.
        struct timeval tv;
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = (timeoutMs % 1000) * 1000;
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    if (localAddress != 0) {
        // The host admits only the terminal's own address, so the
        // connection must leave from it whatever the routing would pick.
        address.sin_addr.s_addr = htonl(localAddress);
        if (bind(sock, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0) {
            int saved = errno;
            close(sock);
            errno = saved;
            return -1;
        }
    }
    address.sin_addr.s_addr = htonl(host);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(sock, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0) {
        int saved = errno;
        close(sock);
        errno = saved;
        return -1;
    }
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conn->sock = sock;
    errno = 0;
    if (tk_fc_byteorder(conn) < 0) {
        bool late = errno == EAGAIN || errno == EWOULDBLOCK;
        tk_fc_disconnect(conn);
        errno = late ? ETIMEDOUT : ECONNRESET;
        return -1;
    }
    return 0;
}

void tk_fc_disconnect(TkFcConn *conn)
{
    if (conn->sock >= 0)
        close(conn->sock);
    conn->sock = -1;
}

int32_t tk_fc_send_request(TkFcConn *conn, int version, int op, int32_t arg, int32_t handle,
                        const void *payload, size_t length)
{
    if (conn->closed)
        return TK_FC_ERR_LINK;
    unsigned char header[DRV_REQUEST_SIZE];
    DrvRequest req = {static_cast<int8_t>(version), static_cast<int8_t>(op), arg, handle};
    drv_encode_request(header, conn->order, req);
    if (!sendAll(conn->sock, header, sizeof header, static_cast<const unsigned char *>(payload), length)) {
        conn->closed = true;
        return TK_FC_ERR_LINK;
    }
    return 0;
}

int32_t tk_fc_recv_reply(TkFcConn *conn)
{
    unsigned char reply[DRV_REPLY_SIZE] = {};
    ZqCursor c = ZqCursorOf(reply, sizeof reply);
    int32_t status;
    if (!recvAll(conn->sock, reply, sizeof reply) || !drv_take_reply(&c, conn->order, &status)) {
        conn->closed = true;
        return TK_FC_ERR_LINK;
    }
    return status;
}

int32_t tk_fc_recv_bytes(TkFcConn *conn, void *buf, size_t n)
{
    if (recvAll(conn->sock, buf, n))
        return 0;
    conn->closed = true;
    return TK_FC_ERR_LINK;
}

static int32_t byteorderExchange(TkFcConn *conn)
{
    if (tk_fc_send_request(conn, DRV_VERSION, DRV_BYTEORDER, 0, 0, nullptr, 0) != 0)
        return TK_FC_ERR_LINK;
    unsigned char reply[DRV_REPLY_SIZE];
    if (!recvAll(conn->sock, reply, sizeof reply))
        return TK_FC_ERR_LINK;
    ZqCursor c = ZqCursorOf(reply, sizeof reply);
    DrvOrder order;
    if (!drv_take_byte_order(&c, &order))
        return TK_FC_ERR_LINK;
    conn->order = order;
    return order;
}

int32_t tk_fc_byteorder(TkFcConn *conn)
{
    return settle(conn, DRV_BYTEORDER, byteorderExchange(conn));
}

static int32_t openExchange(TkFcConn *conn, const char *path, int32_t flags, int32_t mode, int32_t *size)
{
    size_t pathLength = strlen(path);
    unsigned char payload[DRV_OPEN_WORDS_SIZE + DRV_PATH_MAX];
    drv_encode_open_words(payload, conn->order, flags, mode);
    memcpy(payload + DRV_OPEN_WORDS_SIZE, path, pathLength);
    if (tk_fc_send_request(conn, DRV_VERSION, DRV_OPEN, static_cast<int32_t>(pathLength), 0, payload,
                        DRV_OPEN_WORDS_SIZE + pathLength) != 0)
        return TK_FC_ERR_LINK;
    unsigned char word[4];
    int32_t status = recvReplyFixed(conn, word, sizeof word);
    if (status < 0)
        return status;
    ZqCursor c = ZqCursorOf(word, sizeof word);
    int32_t value;
    if (!drv_take_word(&c, conn->order, &value))
        return TK_FC_ERR_LINK;
    if (size)
        *size = value;
    return status;
}

int32_t tk_fc_open(TkFcConn *conn, const char *path, int32_t flags, int32_t mode, int32_t *size)
{
    if (strlen(path) > DRV_PATH_MAX)
        return -ENAMETOOLONG;
    return settle(conn, DRV_OPEN, openExchange(conn, path, flags, mode, size));
}

int32_t tk_fc_close(TkFcConn *conn, int32_t handle)
{
    return call(conn, DRV_CLOSE, 0, handle);
}

static int32_t readExchange(TkFcConn *conn, int32_t handle, void *buf, int32_t count)
{
    if (tk_fc_send_request(conn, DRV_VERSION, DRV_READ, count, handle, nullptr, 0) != 0)
        return TK_FC_ERR_LINK;
    return recvReadReply(conn, buf, count);
}

int32_t tk_fc_read(TkFcConn *conn, int32_t handle, void *buf, int32_t count)
{
    // Refused here, before anything is sent: the connection is as it was.
    if (count < 0)
        return -EINVAL;
    return settle(conn, DRV_READ, readExchange(conn, handle, buf, count));
}

static int32_t writeExchange(TkFcConn *conn, int32_t handle, const void *buf, int32_t count)
{
    if (tk_fc_send_request(conn, DRV_VERSION, DRV_WRITE, count, handle, buf, static_cast<size_t>(count)) != 0)
        return TK_FC_ERR_LINK;
    return tk_fc_recv_reply(conn);
}

int32_t tk_fc_write(TkFcConn *conn, int32_t handle, const void *buf, int32_t count)
{
    if (count < 0)
        return -EINVAL;
    return settle(conn, DRV_WRITE, writeExchange(conn, handle, buf, count));
}

int32_t tk_fc_lseek(TkFcConn *conn, int32_t handle, int32_t offset)
{
    return call(conn, DRV_LSEEK, offset, handle);
}

int32_t tk_fc_ftruncate(TkFcConn *conn, int32_t handle, int32_t length)
{
    return call(conn, DRV_FTRUNCATE, length, handle);
}

int32_t tk_fc_fsync(TkFcConn *conn, int32_t handle)
{
    return call(conn, DRV_FSYNC, 0, handle);
}

int32_t tk_fc_fchmod(TkFcConn *conn, int32_t handle, int32_t mode)
{
    return call(conn, DRV_FCHMOD, mode, handle);
}

int32_t tk_fc_setfd(TkFcConn *conn, int32_t handle, int32_t flags)
{
    return call(conn, DRV_SETFD, flags, handle);
}

static int32_t fstatExchange(TkFcConn *conn, int32_t handle, DrvStat *st)
{
    if (tk_fc_send_request(conn, DRV_VERSION, DRV_FSTAT, 0, handle, nullptr, 0) != 0)
        return TK_FC_ERR_LINK;
    unsigned char record[DRV_STAT_SIZE];
    int32_t status = recvReplyFixed(conn, record, sizeof record);
    if (status < 0)
        return status;
    ZqCursor c = ZqCursorOf(record, sizeof record);
    return drv_take_stat(&c, conn->order, st) ? status : TK_FC_ERR_LINK;
}

int32_t tk_fc_fstat(TkFcConn *conn, int32_t handle, DrvStat *st)
{
    return settle(conn, DRV_FSTAT, fstatExchange(conn, handle, st));
}

static int32_t readdirExchange(TkFcConn *conn, char *name, size_t cap, int32_t *length)
{
    int32_t status = call(conn, DRV_READDIR, 0, 0);
    if (status < 0)
        return status;
    int32_t n;
    if (!recvWord(conn, &n))
        return TK_FC_ERR_LINK;
    *length = n;
    if (cap > 0)
        name[0] = '\0';
    if (n == -1)
        return status;
    // A length the host could never send is a broken reply.
    if (n < 0 || n > DRV_NAME_MAX)
        return TK_FC_ERR_LINK;
    char full[DRV_NAME_MAX];
    if (!recvAll(conn->sock, full, static_cast<size_t>(n)))
        return TK_FC_ERR_LINK;
    if (cap > 0) {
        size_t keep = static_cast<size_t>(n) < cap - 1 ? static_cast<size_t>(n) : cap - 1;
        memcpy(name, full, keep);
        name[keep] = '\0';
    }
    return status;
}

int32_t tk_fc_readdir(TkFcConn *conn, char *name, size_t cap, int32_t *length)
{
    return settle(conn, DRV_READDIR, readdirExchange(conn, name, cap, length));
}

int32_t tk_fc_rewinddir(TkFcConn *conn)
{
    return call(conn, DRV_REWINDDIR, 0, 0);
}

// The two request headers of a write at offset: the seek and the write.
static void encodeWriteAt(TkFcConn *conn, int32_t handle, int32_t offset, int32_t count,
                          unsigned char (&headers)[2 * DRV_REQUEST_SIZE])
{
    DrvRequest seek = {DRV_VERSION, DRV_LSEEK, offset, handle};
    DrvRequest write = {DRV_VERSION, DRV_WRITE, count, handle};
    drv_encode_request(headers, conn->order, seek);
    drv_encode_request(headers + DRV_REQUEST_SIZE, conn->order, write);
}

int32_t tk_fc_write_at_send(TkFcConn *conn, int32_t handle, int32_t offset, const void *buf,
                         int32_t count)
{
    if (count < 0 || offset < 0 || conn->closed)
        return TK_FC_ERR_LINK;
    // The seek and the write leave in one send: one segment for a small
    // write, and no seek alone on the wire waiting for its write.
    unsigned char headers[2 * DRV_REQUEST_SIZE];
    encodeWriteAt(conn, handle, offset, count, headers);
    if (!sendAll(conn->sock, headers, sizeof headers, static_cast<const unsigned char *>(buf),
                 static_cast<size_t>(count))) {
        conn->closed = true;
        return TK_FC_ERR_LINK;
    }
    return 0;
}

// Moves count bytes from the pipe to the socket inside the kernel. Where
// the system cannot splice into this socket, they pass through a buffer
// here instead.
static bool spliceAll(int pipe, int sock, size_t count)
{
    while (count > 0) {
        // Not SPLICE_F_MORE: the socket would then hold the last bytes
        // back for more to come, and the reply waited for at the close
        // would come only after the kernel's cork timer ran out.
        ssize_t n = splice(pipe, nullptr, sock, nullptr, count, SPLICE_F_MOVE);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EINVAL || errno == ENOSYS))
            break;
        if (n <= 0)
            return false;
        count -= static_cast<size_t>(n);
    }
    unsigned char buf[16 << 10];
    while (count > 0) {
        ssize_t n = read(pipe, buf, count < sizeof buf ? count : sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !sendAll(sock, buf, static_cast<size_t>(n), nullptr, 0))
            return false;
        count -= static_cast<size_t>(n);
    }
    return true;
}

int32_t tk_fc_write_at_send_pipe(TkFcConn *conn, int32_t handle, int32_t offset, int pipe,
                              int32_t count)
{
    if (count < 0 || offset < 0 || conn->closed)
        return TK_FC_ERR_LINK;
    unsigned char headers[2 * DRV_REQUEST_SIZE];
    encodeWriteAt(conn, handle, offset, count, headers);
    // Held back (MSG_MORE) to leave with the data's first bytes.
    if (!sendAll(conn->sock, headers, sizeof headers, nullptr, 0, count > 0 ? MSG_MORE : 0) ||
        !spliceAll(pipe, conn->sock, static_cast<size_t>(count))) {
        conn->closed = true;
        return TK_FC_ERR_LINK;
    }
    return 0;
}

int32_t tk_fc_write_at_reply(TkFcConn *conn, int32_t offset)
{
    int32_t at = tk_fc_recv_reply(conn);
    if (at == TK_FC_ERR_LINK)
        return TK_FC_ERR_LINK;
    int32_t status = tk_fc_recv_reply(conn);
    if (status == TK_FC_ERR_LINK)
        return TK_FC_ERR_LINK;
    return at != offset ? -EIO : status;
}

int32_t tk_fc_read_at(TkFcConn *conn, int32_t handle, int32_t offset, void *buf, int32_t count,
                   bool seek)
{
    if (count < 0 || offset < 0)
        return -EINVAL;
    if (conn->closed)
        return TK_FC_ERR_LINK;
    // The seek and the read leave in one send, and their replies come
    // back in as few receives as they arrive in.
    unsigned char headers[2 * DRV_REQUEST_SIZE];
    size_t headersLength = 0;
    if (seek) {
        DrvRequest lseek = {DRV_VERSION, DRV_LSEEK, offset, handle};
        drv_encode_request(headers, conn->order, lseek);
        headersLength += DRV_REQUEST_SIZE;
    }
    DrvRequest read = {DRV_VERSION, DRV_READ, count, handle};
    drv_encode_request(headers + headersLength, conn->order, read);
    headersLength += DRV_REQUEST_SIZE;
    if (!sendAll(conn->sock, headers, headersLength, nullptr, 0)) {
        conn->closed = true;
        return TK_FC_ERR_LINK;
    }
    int32_t at = offset;
    size_t got;
    int32_t status = seek ? recvSeekAndReply(conn, &at, buf, static_cast<size_t>(count), &got)
                          : recvReply(conn, buf, static_cast<size_t>(count), &got);
    if (at != TK_FC_ERR_LINK)
        status = recvReadRest(conn, status, buf, count, got);
    if (at == TK_FC_ERR_LINK || status == TK_FC_ERR_LINK) {
        conn->closed = true;
        return TK_FC_ERR_LINK;
    }
    // A failed seek leaves the read at the old position: its data is
    // taken off the line and dropped.
    return status == TK_FC_ERR_LINK || at == offset ? status : -EIO;
}

int32_t tk_fc_probe_send(TkFcConn *conn)
{
    return tk_fc_send_request(conn, DRV_VERSION, DRV_BYTEORDER, 0, 0, nullptr, 0);
}

int32_t tk_fc_probe_reply(TkFcConn *conn)
{
    return tk_fc_recv_reply(conn);
}

// Replies of pipelined requests are read header first and then exactly
// what follows it: a receive that took more could take the next reply's
// bytes.
static int32_t recvPipelined(TkFcConn *conn, int op, unsigned char *after, size_t n)
{
    int32_t status = tk_fc_recv_reply(conn);
    if (status >= 0 && tk_fc_recv_bytes(conn, after, n) != 0)
        status = TK_FC_ERR_LINK;
    return settle(conn, op, status);
}

size_t tk_fc_stat_paths(TkFcConn *conn, const char *const *paths, size_t count, DrvStat *st,
                     int32_t *status)
{
    for (size_t i = 0; i < count; i++)
        status[i] = TK_FC_ERR_LINK;
    size_t sent = 0;
    for (; sent < count; sent++) {
        size_t length = strlen(paths[sent]);
        if (length > DRV_PATH_MAX)
            continue;
        unsigned char payload[DRV_OPEN_WORDS_SIZE + DRV_PATH_MAX];
        drv_encode_open_words(payload, conn->order, DRV_O_RDONLY | DRV_O_NOSTAT, 0);
        memcpy(payload + DRV_OPEN_WORDS_SIZE, paths[sent], length);
        if (tk_fc_send_request(conn, DRV_VERSION, DRV_OPEN, static_cast<int32_t>(length), 0, payload,
                            DRV_OPEN_WORDS_SIZE + length) != 0)
            break;
    }
    // The opens' replies: a handle, or the failure.
    std::vector<int32_t> handles(sent, -1);
    size_t answered = 0;
    while (answered < sent && !conn->closed) {
        size_t i = answered++;
        if (strlen(paths[i]) > DRV_PATH_MAX) {
            status[i] = -ENAMETOOLONG;
            continue;
        }
        unsigned char word[4];
        int32_t s = recvPipelined(conn, DRV_OPEN, word, sizeof word);
        if (s >= 0)
            handles[i] = s;
        else
            status[i] = s;
    }
    if (conn->closed)
        return answered;
    for (size_t i = 0; i < answered; i++) {
        if (handles[i] >= 0 &&
            (tk_fc_send_request(conn, DRV_VERSION, DRV_FSTAT, 0, handles[i], nullptr, 0) != 0 ||
             tk_fc_send_request(conn, DRV_VERSION, DRV_CLOSE, 0, handles[i], nullptr, 0) != 0))
            return answered;
    }
    for (size_t i = 0; i < answered && !conn->closed; i++) {
        if (handles[i] < 0)
            continue;
        unsigned char record[DRV_STAT_SIZE];
        int32_t s = recvPipelined(conn, DRV_FSTAT, record, sizeof record);
        if (s >= 0) {
            ZqCursor c = ZqCursorOf(record, sizeof record);
            s = drv_take_stat(&c, conn->order, &st[i]) ? 0 : settle(conn, DRV_FSTAT, TK_FC_ERR_LINK);
        }
        status[i] = s;
        settle(conn, DRV_CLOSE, tk_fc_recv_reply(conn));
    }
    return answered;
}

int32_t tk_fc_readdir_many(TkFcConn *conn, size_t count, std::vector<std::string> *names, bool *end)
{
    *end = false;
    for (size_t i = 0; i < count; i++) {
        if (tk_fc_send_request(conn, DRV_VERSION, DRV_READDIR, 0, 0, nullptr, 0) != 0) {
            *end = true;
            return TK_FC_ERR_LINK;
        }
    }
    int32_t result = 0;
    // Every reply is read, also after the end or a failure, so that the
    // connection stays in step.
    for (size_t i = 0; i < count && !conn->closed; i++) {
        unsigned char word[4];
        int32_t status = recvPipelined(conn, DRV_READDIR, word, sizeof word);
        if (status < 0) {
            if (result == 0)
                result = status;
            *end = true;
            continue;
        }
        ZqCursor c = ZqCursorOf(word, sizeof word);
        int32_t n;
        if (!drv_take_word(&c, conn->order, &n))
            n = -2;
        if (n == -1) {
            *end = true;
            continue;
        }
        // A length the host could never send is a broken reply.
        char name[DRV_NAME_MAX];
        if (n < 0 || n > DRV_NAME_MAX || tk_fc_recv_bytes(conn, name, static_cast<size_t>(n)) != 0) {
            *end = true;
            return settle(conn, DRV_READDIR, TK_FC_ERR_LINK);
        }
        if (!*end)
            names->emplace_back(name, static_cast<size_t>(n));
    }
    if (conn->closed) {
        *end = true;
        if (result == 0)
            result = TK_FC_ERR_LINK;
    }
    return result;
}

int32_t tk_fc_close_send(TkFcConn *conn, int32_t handle)
{
    return tk_fc_send_request(conn, DRV_VERSION, DRV_CLOSE, 0, handle, nullptr, 0);
}

int32_t tk_fc_close_reply(TkFcConn *conn)
{
    int32_t status = settle(conn, DRV_CLOSE, tk_fc_recv_reply(conn));
    return conn->closed ? TK_FC_ERR_LINK : status;
}
