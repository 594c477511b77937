// The daemon's control socket. A command on the terminal (dorvrex) asks the
// daemon to make one rex call for it: the daemon owns the rex window, so
// only it can receive the host's replies.
//
// The socket lives in the abstract namespace under
// "dorvd-rex.<display number>.<daemon window in hex>": window ids repeat
// from one X server to the next, display numbers do not on one machine.
// Only processes of the daemon's own user are served, since a call can run
// any command on the host.
//
// Exchange, one per connection, integers 4 bytes big-endian:
//   request: host window, timeout in milliseconds, length n, n request bytes
//   reply:   length m (-1 when no reply came), m reply bytes
#include "rexctl.h"
#include "bytes.h"
#include "fdio.h"
#include "rex_wire.h"
#include "rexclient.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum {
    CTL_REQUEST_MAX = REX_MAX_REQUEST,   // the most the host reads from a request property
    CTL_REPLY_MAX = REX_MAX_REPLY,
    CTL_TIMEOUT_MAX = 600000,   // a call may run a long command on the host
    CTL_IO_MS = 5000            // for a client to send its request, or take the reply
};

// The display number of a display name ("host:N.S", ":N"); -1 if none.
static long display_number(const char *name)
{
    if (name == nullptr)
        return -1;
    const char *colon = strrchr(name, ':');
    if (colon == nullptr || colon[1] < '0' || colon[1] > '9')
        return -1;
    return strtol(colon + 1, nullptr, 10);
}

// Fills addr with the socket's abstract name; returns the address length,
// or 0 when the display name has no number.
static socklen_t ctl_address(const char *displayName, Window daemonWindow,
                             struct sockaddr_un *addr)
{
    long number = display_number(displayName);
    if (number < 0)
        return 0;
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    // sun_path[0] stays 0: an abstract name, gone with the daemon.
    int n = snprintf(addr->sun_path + 1, sizeof addr->sun_path - 1, "dorvd-rex.%ld.%lx", number,
                     static_cast<unsigned long>(daemonWindow));
    if (n < 0 || static_cast<size_t>(n) >= sizeof addr->sun_path - 1)
        return 0;
    return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 +
                                  static_cast<size_t>(n));
}

int rexctl_listen(Window daemonWindow)
{
    struct sockaddr_un addr;
    // Named for the server the rex client is connected to.
    Display *display = rexc_display();
    const char *name = display != nullptr ? DisplayString(display) : getenv("DISPLAY");
    socklen_t len = ctl_address(name, daemonWindow, &addr);
    if (len == 0)
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), len) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when the peer runs as the daemon's own user.
static bool peer_allowed(int fd)
{
#ifdef SO_PEERCRED
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == geteuid();
#else
    uid_t uid;
    gid_t gid;
    if (getpeereid(fd, &uid, &gid) != 0)
        return false;
    return uid == geteuid();
#endif
}

void rexctl_serve(int listenFd)
{
    int fd = accept(listenFd, nullptr, nullptr);
    if (fd < 0)
        return;
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The accepted socket may inherit the listener's non-blocking mode;
    // every read and write below waits with poll anyway.
    if (!peer_allowed(fd)) {
        close(fd);
        return;
    }
    unsigned char head[12];
    long long deadline = ZqNowMs() + CTL_IO_MS;
    if (!ZqReadExact(fd, head, sizeof head, deadline)) {
        close(fd);
        return;
    }
    Window host = ZqGetBE32(head);
    long timeout = static_cast<int32_t>(ZqGetBE32(head + 4));
    long length = static_cast<int32_t>(ZqGetBE32(head + 8));
    if (length < 1 || length > CTL_REQUEST_MAX) {
        close(fd);
        return;
    }
    if (timeout < 1)
        timeout = 1;
    if (timeout > CTL_TIMEOUT_MAX)
        timeout = CTL_TIMEOUT_MAX;
    static unsigned char request[CTL_REQUEST_MAX];
    if (!ZqReadExact(fd, request, static_cast<size_t>(length), deadline)) {
        close(fd);
        return;
    }
    unsigned char reply[4 + CTL_REPLY_MAX];
    int n = rexc_call(host, request, static_cast<int>(length), reply + 4, CTL_REPLY_MAX,
                      static_cast<int>(timeout));
    ZqPutBE32(reply, static_cast<uint32_t>(n));
    size_t total = 4 + (n > 0 ? static_cast<size_t>(n) : 0);
    ZqWriteAll(fd, reply, total, ZqNowMs() + CTL_IO_MS);
    close(fd);
}

int rexctl_call_display(const char *displayName, Window daemonWindow, Window hostWindow,
                        const unsigned char *request, int length, unsigned char *reply, int cap,
                        int timeoutMs)
{
    if (request == nullptr || length < 1 || length > CTL_REQUEST_MAX || timeoutMs < 1)
        return -1;
    struct sockaddr_un addr;
    socklen_t alen = ctl_address(displayName, daemonWindow, &addr);
    if (alen == 0)
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), alen) != 0) {
        close(fd);
        return -1;
    }
    unsigned char head[12];
    ZqPutBE32(head, static_cast<uint32_t>(hostWindow));
    ZqPutBE32(head + 4, static_cast<uint32_t>(timeoutMs));
    ZqPutBE32(head + 8, static_cast<uint32_t>(length));
    long long deadline = ZqNowMs() + CTL_IO_MS;
    if (!ZqWriteAll(fd, head, sizeof head, deadline) ||
        !ZqWriteAll(fd, request, static_cast<size_t>(length), deadline)) {
        close(fd);
        return -1;
    }
    // The daemon answers when the host has, or when the call timed out.
    deadline = ZqNowMs() + timeoutMs + CTL_IO_MS;
    unsigned char word[4];
    if (!ZqReadExact(fd, word, sizeof word, deadline)) {
        close(fd);
        return -1;
    }
    long n = static_cast<int32_t>(ZqGetBE32(word));
    if (n < 0 || n > CTL_REPLY_MAX) {
        close(fd);
        return -1;
    }
    unsigned char body[CTL_REPLY_MAX];
    if (!ZqReadExact(fd, body, static_cast<size_t>(n), deadline)) {
        close(fd);
        return -1;
    }
    close(fd);
    int copied = n < cap ? static_cast<int>(n) : (cap > 0 ? cap : 0);
    if (copied > 0)
        memcpy(reply, body, static_cast<size_t>(copied));
    return copied;
}

int rexctl_call(Window daemonWindow, Window hostWindow, const unsigned char *request,
                int length, unsigned char *reply, int cap, int timeoutMs)
{
    return rexctl_call_display(getenv("DISPLAY"), daemonWindow, hostWindow, request, length,
                               reply, cap, timeoutMs);
}
