// access_burst: a burst of file access connections that all arrive at once,
// each asking one DRV_BYTEORDER and closing. Run by hand:
//
//     access_burst [connections] [rounds]     (default 1000 and 5)
//
// It prints, as medians over the rounds, the time from the first
// connection attempt to the last answer, for the file access server (as
// dorv starts it, for the display 127.0.0.1:0) and for a plain TCP server
// in a process of its own that accepts, reads the request and answers with
// the same backlog: the raw limit of the exchange, and their ratio.
#include "access.h"
#include "fileclient.h"
#include "harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The request's bytes as the file client sends them.
std::vector<unsigned char> byteorder_request()
{
    int pair[2];
    std::vector<unsigned char> bytes;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return bytes;
    TkFcConn c;
    c.sock = pair[0];
    tk_fc_probe_send(&c);
    unsigned char buf[256];
    ssize_t n = read(pair[1], buf, sizeof buf);
    if (n > 0)
        bytes.assign(buf, buf + n);
    close(pair[0]);
    close(pair[1]);
    return bytes;
}

// A plain server on a random port: accept, read the request, answer four
// bytes, close; one connection after the other, as simple as it gets.
pid_t plain_server(int *port, size_t requestSize)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (sock < 0 || bind(sock, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
        listen(sock, dorvAccess_backlog()) != 0 ||
        getsockname(sock, reinterpret_cast<struct sockaddr *>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) {
            int c = accept(sock, nullptr, nullptr);
            if (c < 0)
                continue;
            unsigned char buf[256];
            size_t got = 0;
            while (got < requestSize) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            static const unsigned char reply[4] = {0, 0, 0, 1};
            ssize_t w = write(c, reply, sizeof reply);
            (void)w;
            close(c);
        }
    }
    close(sock);
    return pid;
}

// All connections started at once, then each request sent as soon as its
// connection is up; milliseconds until every one has an answer, or -1.
double burst(int port, int count, const std::vector<unsigned char> &request)
{
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    double start = bench_now_ms();
    std::vector<struct pollfd> fds;
    std::vector<bool> sent;
    for (int i = 0; i < count; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (s < 0)
            return -1;
        if (connect(s, reinterpret_cast<struct sockaddr *>(&to), sizeof to) != 0 &&
            errno != EINPROGRESS)
            return -1;
        fds.push_back({s, POLLOUT, 0});
        sent.push_back(false);
    }
    int left = count;
    while (left > 0) {
        if (poll(fds.data(), fds.size(), 120000) <= 0)
            return -1;
        for (size_t i = 0; i < fds.size(); i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            if (!sent[i] && (fds[i].revents & POLLOUT)) {
                if (send(fds[i].fd, request.data(), request.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(request.size()))
                    return -1;
                sent[i] = true;
                fds[i].events = POLLIN;
            } else if (sent[i]) {
                unsigned char buf[64];
                if (read(fds[i].fd, buf, sizeof buf) <= 0)
                    return -1;
                close(fds[i].fd);
                fds[i].fd = -1;
                left--;
            }
        }
    }
    return bench_now_ms() - start;
}

} // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 1000;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    if (count < 1 || count > 1000 || rounds < 1) {
        fprintf(stderr, "usage: access_burst [connections (1-1000)] [rounds]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    std::vector<unsigned char> request = byteorder_request();
    if (request.empty())
        return 1;
    int accessPort = 0;
    int listenSock = dorvAccess_bind(&accessPort);
    if (listenSock < 0)
        return 1;
    pid_t accessPid = dorvAccess_spawn(listenSock, "127.0.0.1:0", -1, {});
    close(listenSock);
    int plainPort = 0;
    pid_t plainPid = plain_server(&plainPort, request.size());
    if (accessPid < 0 || plainPid < 0)
        return 1;

    std::vector<double> server, plain, ratio;
    for (int r = 0; r < rounds; r++) {
        double s = burst(accessPort, count, request);
        double p = burst(plainPort, count, request);
        if (s < 0 || p < 0) {
            fprintf(stderr, "access_burst: a connection failed in round %d\n", r + 1);
            break;
        }
        server.push_back(s);
        plain.push_back(p);
        ratio.push_back(s / p);
    }
    kill(accessPid, SIGKILL);
    kill(plainPid, SIGKILL);
    waitpid(accessPid, nullptr, 0);
    waitpid(plainPid, nullptr, 0);
    printf("burst of %d connections, backlog %d\n", count, dorvAccess_backlog());
    bench_print("file access server", bench_summary(server), "ms");
    bench_print("plain TCP server   ", bench_summary(plain), "ms");
    bench_print("ratio              ", bench_summary(ratio), "");
    return server.size() == static_cast<size_t>(rounds) ? 0 : 1;
}
