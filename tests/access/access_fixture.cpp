/*
 * Starts a file access server for tests and gives helpers to probe it and other processes.
 * access_server_start binds the listening socket, sends standard error to a temporary file only
 * while the server is spawned, and can fill low descriptors first. access_server_stderr reads that
 * file back, and access_server_stop kills and reaps the server, then removes the file. raw_connect
 * and raw_at_eof work on plain TCP sockets, and processGone and waitGone check /proc.
 */
#include "access_fixture.h"

#include "access.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

bool access_server_start(AccessServer *server, const char *displayName, int fillTo)
{
    char errTemplate[] = "/tmp/access_server_err.XXXXXX";
    int errFd = mkstemp(errTemplate);
    if (errFd < 0)
        return false;
    server->errPath = errTemplate;

    int sock = dorvAccess_bind(&server->port);
    if (sock < 0) {
        close(errFd);
        return false;
    }
    server->listenFd = sock;

    // The server's standard error goes to the file; ours is put back.
    int savedErr = dup(2);
    dup2(errFd, 2);

    std::vector<int> filler;
    if (fillTo >= 0) {
        struct rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        // The soft limit is raised to fillTo + 64 only when the hard limit allows it, so the opens
        // below can reach fillTo.
        if (limit.rlim_cur < static_cast<rlim_t>(fillTo + 64) && limit.rlim_max >= static_cast<rlim_t>(fillTo + 64)) {
            limit.rlim_cur = static_cast<rlim_t>(fillTo + 64);
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        // open returns the lowest free descriptor, so with 0 to 9 in use and fillTo 100 this opens
        // 10 to 100 and stops; it also stops early if open fails.
        for (;;) {
            int fd = open("/dev/null", O_RDONLY);
            if (fd < 0)
                break;
            filler.push_back(fd);
            if (fd >= fillTo)
                break;
        }
    }

    server->pid = dorvAccess_spawn(sock, displayName, -1, {});
    dup2(savedErr, 2);
    close(savedErr);
    close(errFd);
    for (int fd : filler)
        close(fd);
    close(sock);
    return server->pid > 0;
}

void access_server_stop(AccessServer *server)
{
    if (server->pid > 0) {
        kill(server->pid, SIGKILL);
        // Reaping keeps the killed server from lingering as a zombie.
        waitpid(server->pid, nullptr, 0);
        server->pid = -1;
    }
    if (!server->errPath.empty()) {
        unlink(server->errPath.c_str());
        server->errPath.clear();
    }
}

std::string access_server_stderr(const AccessServer &server)
{
    std::string text;
    int fd = open(server.errPath.c_str(), O_RDONLY);
    if (fd < 0)
        return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

int raw_connect(int port, const char *local, int rcvbuf)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0)
        return -1;
    struct timeval tv = {30, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (rcvbuf > 0)
        setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(local);
    // Binding first, with port 0, makes the connection leave from local on a port the kernel
    // picks.
    if (bind(sock, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0) {
        close(sock);
        return -1;
    }
    address.sin_addr.s_addr = inet_addr("127.0.0.1");
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(sock, reinterpret_cast<struct sockaddr *>(&address), sizeof address) < 0) {
        close(sock);
        return -1;
    }
    return sock;
}

bool raw_at_eof(int sock)
{
    char c;
    ssize_t n = recv(sock, &c, 1, 0);
    // A reset counts as closed; a 30-second receive timeout returns false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool processGone(pid_t pid)
{
    // Signal 0 only checks whether the process exists.
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return true;
    char line[1024] = {};
    bool got = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    const char *close = got ? strrchr(line, ')') : nullptr;
    // The state letter follows ") ", so close[2] is Z for a zombie or X for a dead process.
    return close && (close[2] == 'Z' || close[2] == 'X');
}

bool waitGone(pid_t pid, int limitMs)
{
    for (int waited = 0; waited < limitMs; waited += 20) {
        if (processGone(pid))
            return true;
        usleep(20000);
    }
    return processGone(pid);
}

