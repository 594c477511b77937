// Whole-buffer reads and writes with a deadline, and the clock.
#include "fdio.h"

#include <cerrno>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef MSG_NOSIGNAL
// Where the platform has no such flag, send is called with no flags.
#define MSG_NOSIGNAL 0
#endif

long long ZqNowMs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, with nanoseconds cut down: 5 s plus 250,000,000 ns gives 5250.
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is ready for events or the deadline passes. Without a
// deadline nothing is waited for here: the read or write itself waits.
static bool ready(int fd, short events, long long deadline)
{
    if (deadline == ZQ_NO_DEADLINE)
        return true;
    for (;;) {
        long long left = deadline - ZqNowMs();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        struct pollfd p = {fd, events, 0};
        // Each wait is capped at 60000 ms so that the count fits an int. The loop then works out
        // the time left again, so a long deadline is reached in steps.
        int r = poll(&p, 1, left > 60000 ? 60000 : static_cast<int>(left));
        if (r > 0)
            return true;
        // A timed-out poll (r == 0) or an interrupted one goes round again, and the check of the
        // time left then ends it with ETIMEDOUT.
        if (r < 0 && errno != EINTR)
            return false;
    }
}

ssize_t ZqReadFull(int fd, void *buf, size_t n, long long deadline)
{
    unsigned char *p = static_cast<unsigned char *>(buf);
    size_t got = 0;
    while (got < n) {
        if (!ready(fd, POLLIN, deadline))
            return -1;
        ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        // End of stream stops the loop, and the short count is returned instead of -1.
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool ZqReadExact(int fd, void *buf, size_t n, long long deadline)
{
    return ZqReadFull(fd, buf, n, deadline) == static_cast<ssize_t>(n);
}

bool ZqWriteAll(int fd, const void *buf, size_t n, long long deadline)
{
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    // It tries send first, so that a gone peer gives EPIPE instead of a signal. On ENOTSOCK it
    // switches to write for pipes and files and retries the same bytes.
    bool socket = true;
    while (n > 0) {
        if (!ready(fd, POLLOUT, deadline))
            return false;
        ssize_t w = socket ? send(fd, p, n, MSG_NOSIGNAL) : write(fd, p, n);
        if (w < 0 && errno == ENOTSOCK && socket) {
            socket = false;
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        // A zero-byte write counts as failure, so the loop cannot spin without progress.
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}
