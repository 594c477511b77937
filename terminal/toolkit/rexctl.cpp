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

int tk_rexctl_listen(Window daemonWindow)
{
    struct sockaddr_un addr;
    // Named for the server the rex client is connected to.
    Display *display = tk_rex_display();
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

// A command's connection to the daemon, served without ever waiting on
// it: its request is gathered as it arrives, its call waits for the host
// while the daemon goes on with everything else, and its reply is sent as
// the socket takes it. Each stage has its deadline.
namespace {

enum CtlStage { CTL_FREE, CTL_READING, CTL_CALLING, CTL_WRITING };

struct CtlClient {
    CtlStage stage;
    int fd;
    long long deadline;   // of the current stage
    size_t got;           // request bytes gathered, head included
    unsigned char in[12 + CTL_REQUEST_MAX];
    Window host;
    int call;             // the rex call, while CTL_CALLING
    size_t put, total;    // reply bytes sent, and to send
    unsigned char out[4 + CTL_REPLY_MAX];
};

// The commands being served; more than this wait in the listener's queue.
// Changed only by the thread that serves the control socket.
CtlClient ctlClients[TK_REX_CALLS_MAX];

void ctl_drop(CtlClient *c)
{
    if (c->stage == CTL_CALLING)
        tk_rex_abandon(c->call);
    close(c->fd);
    c->stage = CTL_FREE;
}

// The reply (length n, or -1 for none) goes out next.
void ctl_reply(CtlClient *c, int n)
{
    ZqPutBE32(c->out, static_cast<uint32_t>(n));
    c->put = 0;
    c->total = 4 + (n > 0 ? static_cast<size_t>(n) : 0);
    c->stage = CTL_WRITING;
    c->deadline = ZqNowMs() + CTL_IO_MS;
}

// Takes what has arrived; once the request is whole, begins its call.
void ctl_read(CtlClient *c)
{
    size_t want = 12;
    if (c->got >= 12) {
        long length = static_cast<int32_t>(ZqGetBE32(c->in + 8));
        if (length < 1 || length > CTL_REQUEST_MAX) {
            ctl_drop(c);
            return;
        }
        want = 12 + static_cast<size_t>(length);
    }
    while (c->got < want) {
        ssize_t n = recv(c->fd, c->in + c->got, want - c->got, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            ctl_drop(c);
            return;
        }
        c->got += static_cast<size_t>(n);
        if (c->got == 12) {
            ctl_read(c);   // the head is whole: now the length is known
            return;
        }
    }
    c->host = ZqGetBE32(c->in);
    long timeout = static_cast<int32_t>(ZqGetBE32(c->in + 4));
    if (timeout < 1)
        timeout = 1;
    if (timeout > CTL_TIMEOUT_MAX)
        timeout = CTL_TIMEOUT_MAX;
    c->call = tk_rex_begin(c->host, c->in + 12, static_cast<int>(want - 12));
    if (c->call < 0) {
        ctl_reply(c, -1);
        return;
    }
    c->stage = CTL_CALLING;
    c->deadline = ZqNowMs() + timeout;
}

void ctl_write(CtlClient *c)
{
    while (c->put < c->total) {
        ssize_t n = send(c->fd, c->out + c->put, c->total - c->put, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0)
            break;
        c->put += static_cast<size_t>(n);
    }
    ctl_drop(c);
}

} // namespace

void tk_rexctl_accept(int listenFd)
{
    for (CtlClient &c : ctlClients) {
        if (c.stage != CTL_FREE)
            continue;
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        if (!peer_allowed(fd)) {
            close(fd);
            continue;
        }
        c.stage = CTL_READING;
        c.fd = fd;
        c.got = 0;
        c.deadline = ZqNowMs() + CTL_IO_MS;
    }
    // Every slot is taken: the rest wait in the listener's queue, and the
    // listener is not watched until a slot is free (tk_rexctl_fds).
}

bool tk_rexctl_full(void)
{
    for (const CtlClient &c : ctlClients)
        if (c.stage == CTL_FREE)
            return false;
    return true;
}

int tk_rexctl_fds(std::vector<struct pollfd> *fds, int timeoutMs)
{
    long long now = ZqNowMs();
    for (const CtlClient &c : ctlClients) {
        if (c.stage == CTL_FREE)
            continue;
        if (c.stage == CTL_READING)
            fds->push_back({c.fd, POLLIN, 0});
        else if (c.stage == CTL_WRITING)
            fds->push_back({c.fd, POLLOUT, 0});
        // A call's reply arrives on the X connection, which the caller
        // watches anyway.
        long long left = c.deadline - now;
        int ms = left <= 0 ? 0 : (left > 600000 ? 600000 : static_cast<int>(left));
        if (timeoutMs < 0 || ms < timeoutMs)
            timeoutMs = ms;
    }
    return timeoutMs;
}

void tk_rexctl_step(void)
{
    for (CtlClient &c : ctlClients) {
        if (c.stage == CTL_READING)
            ctl_read(&c);
        if (c.stage == CTL_CALLING) {
            int n = tk_rex_finish(c.call, c.out + 4, CTL_REPLY_MAX);
            if (n != TK_REX_WAITING)
                ctl_reply(&c, n);
        }
        if (c.stage == CTL_WRITING)
            ctl_write(&c);
        // Past its stage's deadline: a request that did not come whole, a
        // host that did not answer in time (told as no reply), a reply
        // that was not taken.
        if (c.stage != CTL_FREE && ZqNowMs() >= c.deadline) {
            if (c.stage == CTL_CALLING) {
                tk_rex_abandon(c.call);
                ctl_reply(&c, -1);
                ctl_write(&c);
            } else {
                ctl_drop(&c);
            }
        }
    }
}

void tk_rexctl_drop_all(void)
{
    for (CtlClient &c : ctlClients)
        if (c.stage != CTL_FREE)
            ctl_drop(&c);
}

int tk_rexctl_call_display(const char *displayName, Window daemonWindow, Window hostWindow,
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

int tk_rexctl_call(Window daemonWindow, Window hostWindow, const unsigned char *request,
                int length, unsigned char *reply, int cap, int timeoutMs)
{
    return tk_rexctl_call_display(getenv("DISPLAY"), daemonWindow, hostWindow, request, length,
                               reply, cap, timeoutMs);
}
