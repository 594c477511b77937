// The file access listener: the server child's one loop. It accepts
// connections, admits only the terminal's own address, and serves every
// admitted connection from a single poll over all of them. Nothing in the
// loop waits for a peer: a connection whose request is still arriving, or
// whose reply the socket cannot take yet, holds up nobody else.
#include "access.h"
#include "fdio.h"

#include <arpa/inet.h>
#include <climits>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace {

// How long the listener is left alone after accept failed for want of
// descriptors or memory: the waiting connection stays queued, admitted
// connections go on being served, and the loop does not spin on a
// listener that stays readable.
constexpr int acceptPauseMs = 250;

// The state of accepting: failing is set from the first failed accept to
// the next one that succeeds (the failure is reported once in that time);
// resumeAt, when not 0, is when the listener is watched again.
struct AcceptState {
    bool failing;
    long long resumeAt;
};

// Accepts one connection and, if the peer is the terminal, puts a new
// record at the head of the list.
void acceptOne(int listenSock, const char *displayName, DrvConn **head, AcceptState *state)
{
    struct sockaddr_in peer;
    socklen_t peerLength = sizeof peer;
    memset(&peer, 0, sizeof peer);
    int sock = accept(listenSock, reinterpret_cast<struct sockaddr *>(&peer), &peerLength);
    if (sock < 0) {
        // Nothing to accept after all: the connection went away since the
        // poll.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        if (!state->failing)
            perror("Unable to accept a connection");
        state->failing = true;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            state->resumeAt = ZqNowMs() + acceptPauseMs;
        return;
    }
    state->failing = false;
    if (!dorvAccess_admit(displayName, peer.sin_addr.s_addr)) {
        fputs("Invalid IP Address : for dorv access", stderr);
        close(sock);
        return;
    }
    // Descriptors from 1024 on are past the ones the server serves (its
    // handle table has that size); such a connection is refused like one
    // without memory.
    if (sock >= DRV_FDSET_SIZE) {
        fputs("dorv: too many connections for dorv access\n", stderr);
        close(sock);
        return;
    }
    DrvConn *conn = static_cast<DrvConn *>(calloc(1, sizeof *conn));
    if (!conn) {
        fputs("dorv: can not allocate memory\n", stderr);
        close(sock);
        return;
    }
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Non-blocking from here to its close: requests are taken in as they
    // arrive and replies sent as far as the socket takes them.
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);

    // calloc leaves every count at 0, every pointer none and no request
    // begun.
    conn->fd = -1;
    conn->sock = sock;
    conn->dir = nullptr;
    conn->next = *head;
    *head = conn;
}

void closeConn(DrvConn *conn)
{
    dorvDrv_release(conn);
    close(conn->sock);
    free(conn);
}

} // namespace

uint32_t dorvAccess_terminalAddress(const char *displayName)
{
    if (!displayName)
        return 0;
    // The host part: everything up to the first colon, or the whole name.
    const char *colon = strchr(displayName, ':');
    size_t length = colon ? static_cast<size_t>(colon - displayName) : strlen(displayName);
    if (length == 0 || length > DRV_HOST_PART_MAX)
        return 0;
    char host[DRV_HOST_PART_MAX + 1];
    memcpy(host, displayName, length);
    host[length] = '\0';

    in_addr_t dotted = inet_addr(host);
    if (dotted != INADDR_NONE)
        return dotted;
    struct hostent *entry = gethostbyname(host);
    if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4 || !entry->h_addr_list[0])
        return 0;
    uint32_t address;
    memcpy(&address, entry->h_addr_list[0], 4);
    return address;
}

bool dorvAccess_admit(const char *displayName, uint32_t peerAddr)
{
    // Resolved afresh for every connection. An address of 0 (nothing
    // resolved) matches no peer that a connection can come from.
    uint32_t terminal = dorvAccess_terminalAddress(displayName);
    return terminal != 0 && terminal == peerAddr;
}

int dorvAccess_backlog(void)
{
    int backlog = SOMAXCONN;
    int fd = open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return backlog;
    char text[16];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return backlog;
    text[n] = '\0';
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (end != text && value > 0 && value <= INT_MAX)
        backlog = static_cast<int>(value);
    return backlog;
}

void dorvAccess_process(int listenSock, const char *displayName, int watchFd)
{
    signal(SIGINT, SIG_IGN);
    // Neither a reset peer nor a write into a FIFO or pipe that nobody
    // reads may end the server: the broken-pipe signal is ignored and such
    // a write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);
    if (listenSock < 0 || listenSock >= DRV_FDSET_SIZE || listen(listenSock, dorvAccess_backlog()) < 0) {
        if (listenSock >= DRV_FDSET_SIZE)
            errno = EBADF;
        fputs("Fatal Error: Listen\n", stderr);
        perror("");
        _exit(1);
    }

    // The listener is non-blocking too, so that a connection that goes away
    // between poll and accept cannot stop the loop.
    fcntl(listenSock, F_SETFL, fcntl(listenSock, F_GETFL) | O_NONBLOCK);
    if (watchFd >= 0)
        fcntl(watchFd, F_SETFL, fcntl(watchFd, F_GETFL) | O_NONBLOCK);

    DrvConn *head = nullptr;
    AcceptState accepting = {false, 0};
    // Every connection's socket lies below DRV_FDSET_SIZE, so there are
    // never more connections than that, each with at most two entries.
    static struct pollfd fds[2 + 2 * DRV_FDSET_SIZE];
    size_t nfds = 0;
    auto watch = [&](int fd, short events) { fds[nfds++] = pollfd{fd, events, 0}; };
    for (;;) {
        // The listener and dorv's lifeline first, then every connection in
        // list order: one that owes reply bytes is watched for writing
        // only, one whose request waits for its handle is watched through
        // the handle (its socket only for a broken connection), every other
        // one for reading. The wait ends at the nearest request deadline,
        // or when the listener is to be watched again after a failed
        // accept.
        long long now = ZqNowMs();
        long long nearest = -1;
        if (accepting.resumeAt != 0 && accepting.resumeAt <= now)
            accepting.resumeAt = 0;
        if (accepting.resumeAt != 0)
            nearest = accepting.resumeAt;
        nfds = 0;
        watch(listenSock, static_cast<short>(accepting.resumeAt != 0 ? 0 : POLLIN));
        watch(watchFd, POLLIN);   // ignored by poll while -1
        for (DrvConn *c = head; c; c = c->next) {
            c->pollIndex = nfds;
            if (c->waitEvents != 0) {
                watch(c->sock, 0);
                watch(c->req.handle, c->waitEvents);
                continue;
            }
            watch(c->sock, static_cast<short>(c->pending == 1 ? POLLOUT : POLLIN));
            if (c->pending != 1 && c->deadline != 0 && (nearest < 0 || c->deadline < nearest))
                nearest = c->deadline;
        }
        int timeout = -1;
        if (nearest >= 0)
            timeout = nearest <= now ? 0 : static_cast<int>(nearest - now < INT32_MAX ? nearest - now : INT32_MAX);

        if (poll(fds, nfds, timeout) < 0) {
            if (errno == EINTR)
                continue;
            fputs("Fatal Error: Select\n", stderr);
            perror("");
            _exit(1);
        }

        // dorv is gone: so is its server. (Like every end of the server,
        // without the exit handlers of the program it was forked from.)
        if (fds[1].revents != 0) {
            char c;
            ssize_t r = read(watchFd, &c, 1);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                _exit(0);
        }

        // A pass that accepts serves no connection.
        if (fds[0].revents & POLLIN) {
            acceptOne(listenSock, displayName, &head, &accepting);
            continue;
        }

        // The list has not changed since the set was built, so every
        // record still knows its entries.
        now = ZqNowMs();
        DrvConn **link = &head;
        while (*link) {
            DrvConn *c = *link;
            short revents = fds[c->pollIndex].revents;
            bool drop = false;
            if (c->waitEvents != 0) {
                if (revents & (POLLHUP | POLLERR))
                    drop = true;   // the peer is gone: nobody waits for the answer
                else if (fds[c->pollIndex + 1].revents != 0)
                    drop = dorvDrv_resume(c) == -1;
            } else if (c->pending == 1) {
                if (revents & (POLLOUT | POLLHUP | POLLERR))
                    dorvDrv_writePendingData(c);
            } else {
                if (revents & (POLLIN | POLLHUP | POLLERR))
                    drop = dorvDrv_server(c) == -1;
                // A request still arriving when its time is up (however
                // steadily its bytes trickle in): this connection alone
                // is given up.
                if (!drop && !c->failed && c->pending != 1 && c->waitEvents == 0 && c->deadline != 0 &&
                    c->deadline <= now) {
                    dorvDrv_expire(c);
                    drop = true;
                }
            }
            if (drop || c->failed) {
                *link = c->next;
                closeConn(c);
            } else {
                link = &c->next;
            }
        }
    }
}
