// The file access listener: the server child's one loop. It accepts
// connections, admits only the terminal's own address, and serves each
// admitted connection one request (or one piece of owed read data) per
// pass of a single select over all of them.
#include "access.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

static_assert(DRV_FDSET_SIZE <= FD_SETSIZE, "select sets must hold 1024 descriptors");

namespace {

// How long a blocking read of a request, or a blocking reply, may wait for
// the peer. Requests are read to completion one at a time, so without it a
// peer that stops in mid-request would hold every other connection.
constexpr int requestTimeoutSeconds = 10;

void setTimeouts(int sock)
{
    struct timeval tv = {requestTimeoutSeconds, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Accepts one connection and, if the peer is the terminal, puts a new
// record at the head of the list.
void acceptOne(int listenSock, const char *displayName, DrvConn **head)
{
    struct sockaddr_in peer;
    socklen_t peerLength = sizeof peer;
    memset(&peer, 0, sizeof peer);
    int sock = accept(listenSock, reinterpret_cast<struct sockaddr *>(&peer), &peerLength);
    if (sock < 0) {
        perror("Unable to accept a connection");
        return;
    }
    if (!dorvAccess_admit(displayName, peer.sin_addr.s_addr)) {
        fputs("Invalid IP Address : for dorv access", stderr);
        close(sock);
        return;
    }
    // A descriptor past the select sets could be neither watched nor
    // served; such a connection is refused like one without memory.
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
    setTimeouts(sock);

    conn->fd = -1;
    conn->sock = sock;
    conn->pendingBytes = 0;
    conn->pending = 0;
    conn->dir = nullptr;
    conn->openCount = 0;
    conn->fdTag = 0;
    conn->failed = 0;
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

void dorvAccess_process(int listenSock, const char *displayName)
{
    signal(SIGINT, SIG_IGN);
#if !defined(MSG_NOSIGNAL)
    // Replies are sent without the broken-pipe signal where the system
    // allows it; elsewhere it is ignored so that a reset peer cannot end
    // the server.
    signal(SIGPIPE, SIG_IGN);
#endif
    if (listenSock < 0 || listenSock >= DRV_FDSET_SIZE || listen(listenSock, 5) < 0) {
        if (listenSock >= DRV_FDSET_SIZE)
            errno = EBADF;
        fputs("Fatal Error: Listen\n", stderr);
        perror("");
        exit(1);
    }

    DrvConn *head = nullptr;
    for (;;) {
        fd_set readSet;
        fd_set writeSet;
        FD_ZERO(&readSet);
        FD_ZERO(&writeSet);
        FD_SET(listenSock, &readSet);
        for (DrvConn *c = head; c; c = c->next) {
            if (c->pending == 1)
                FD_SET(c->sock, &writeSet);
            else
                FD_SET(c->sock, &readSet);
        }

        if (select(DRV_FDSET_SIZE, &readSet, &writeSet, nullptr, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            fputs("Fatal Error: Select\n", stderr);
            perror("");
            exit(1);
        }

        // A pass that accepts serves no connection.
        if (FD_ISSET(listenSock, &readSet)) {
            acceptOne(listenSock, displayName, &head);
            continue;
        }

        DrvConn **link = &head;
        while (*link) {
            DrvConn *c = *link;
            bool drop = false;
            if (FD_ISSET(c->sock, &readSet)) {
                drop = dorvDrv_server(c) == -1;
            } else if (FD_ISSET(c->sock, &writeSet)) {
                dorvDrv_writePendingData(c);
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
