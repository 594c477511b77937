// Starting and stopping the file access server for access "dorv": a
// listening socket on a random port, the server child forked on it, and
// the host's address and the port published for the terminal.
#include "access.h"
#include "zq.h"

#include <X11/Xatom.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A taken port is cured by the next random one; these limits only stop a
// launch that no port can help from trying forever. Half the ports that
// the draw can give would have to be taken many times over to reach the
// first, and the second allows for errors that pass on a second try.
constexpr int takenPortTries = 1 << 16;
constexpr int otherErrorTries = 16;

// Starts the server as a grandchild of dorv: a middle process forks it,
// leaves its id where dorv reads it and ends at once, and dorv collects the
// middle process here. The server is then not a child of dorv's, so that a
// wait for any child of dorv (which the terminal may ask for) never waits
// for it; dorv still knows its id to stop it, and watch tells each of them
// when the other is gone. The server never speaks X: without its copy of
// dorv's connection (xFd) the terminal's X server sees dorv's end when dorv
// ends. Returns the server's id, or -1.
//
// The middle process is made with vfork: it borrows dorv's memory while
// dorv waits, instead of copying dorv's address space only to fork again
// and end (a fork and an exit that cost about three times what the
// server's own fork does). It does no more than fork the server, store
// its id and _exit. Every signal is blocked from before the vfork until
// each process is on its own, so that no handler of dorv's runs in the
// middle process on dorv's memory; the server gets dorv's mask back.
pid_t startServer(int sock, const char *displayName, const int watch[2], int xFd)
{
    // Listening already here, before the port is published, means that a
    // terminal that connects before the server has got as far as its own
    // listen is queued rather than refused.
    listen(sock, dorvAccess_backlog());
    sigset_t all, previous;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &previous);
    volatile pid_t server = -1;   // written by the middle process
    pid_t middle = vfork();
    if (middle == 0) {
        pid_t pid = fork();
        if (pid == 0) {
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            for (int fd : {xFd, watch[1]})
                if (fd >= 0)
                    close(fd);
            dorvAccess_process(sock, displayName, watch[0]);
        }
        server = pid;
        _exit(0);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (middle < 0)
        return -1;
    while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    return server;
}

} // namespace

int dorvAccess_bind(int *port)
{
    srand(static_cast<unsigned>(getpid()));
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        ZqError("dorv access socket");
        return -1;
    }
    int taken = 0;
    int other = 0;
    for (;;) {
        int candidate = (rand() & 0xFFFF) | 0x400;
        struct sockaddr_in address;
        memset(&address, 0, sizeof address);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(candidate));
        if (bind(sock, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0) {
            *port = candidate;
            return sock;
        }
        bool portTaken = errno == EADDRINUSE || errno == EACCES;
        if ((portTaken && ++taken >= takenPortTries) || (!portTaken && ++other >= otherErrorTries)) {
            ZqError("dorv access bind");
            close(sock);
            return -1;
        }
    }
}

pid_t dorvAccess_spawn(int listenSock, const char *displayName, int watchFd,
                       std::initializer_list<int> closeInChild)
{
    // Listening already here, before the port is published, means that a
    // terminal that connects before the child has got as far as its own
    // listen is queued rather than refused. The child's listen then only
    // confirms the backlog.
    listen(listenSock, dorvAccess_backlog());
    pid_t pid = fork();
    if (pid == 0) {
        for (int fd : closeInChild)
            if (fd >= 0)
                close(fd);
        dorvAccess_process(listenSock, displayName, watchFd);
    }
    return pid;
}

int dorvAccess_start(Display *display, Window ownWindow, const char *displayName, pid_t *serverPid,
                     int *watchFd)
{
    *serverPid = -1;
    *watchFd = -1;
    int port;
    int sock = dorvAccess_bind(&port);
    if (sock < 0)
        return -1;

    // The server's lifeline: dorv holds the only write end and never
    // writes; when dorv ends, however it ends, the server reads the end of
    // the pipe and ends too. Programs that dorv starts later do not keep
    // the write end past their exec. Without a pipe (no descriptors left)
    // the server can still be stopped by its pid.
    int watch[2];
    if (pipe(watch) != 0) {
        watch[0] = watch[1] = -1;
    } else {
        fcntl(watch[0], F_SETFD, FD_CLOEXEC);
        fcntl(watch[1], F_SETFD, FD_CLOEXEC);
    }

    // A failed fork leaves no server (-1); the properties are still
    // written, as the terminal expects them for access "dorv".
    pid_t pid = startServer(sock, displayName, watch, ConnectionNumber(display));
    if (pid > 0) {
        *serverPid = pid;
        *watchFd = watch[1];
    } else if (watch[1] >= 0) {
        close(watch[1]);
    }
    if (watch[0] >= 0)
        close(watch[0]);
    close(sock);

    uint32_t networkOrder;
    if (!ZqGetHostIPv4(&networkOrder)) {
        ZqError("dorv host address entry null");
        // The child would otherwise listen on, unwatched, after dorv ends.
        dorvAccess_kill(*serverPid, *watchFd);
        // A launch that cannot tell the terminal where its files are has
        // failed, and says so in its exit status.
        exit(1);
    }

    // Format-32 items are handed to Xlib as longs; the address goes as one
    // 32-bit value with its first octet the most significant.
    long host = static_cast<long>(ntohl(networkOrder));
    long portValue = port;
    XChangeProperty(display, ownWindow, ZqAtom[ZQ_DORV_HOST], XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&host), 1);
    XChangeProperty(display, ownWindow, ZqAtom[ZQ_DORV_PORT], XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&portValue), 1);
    return 0;
}

bool dorvAccess_running(int watchFd)
{
    if (watchFd < 0)
        return true;
    struct pollfd p = {watchFd, POLLOUT, 0};
    while (poll(&p, 1, 0) < 0) {
        if (errno != EINTR)
            return true;
    }
    return (p.revents & (POLLERR | POLLHUP)) == 0;
}

void dorvAccess_kill(pid_t serverPid, int watchFd)
{
    // A server that has ended may have been collected, and its id given to
    // some other process since: only one that still holds its end of the
    // lifeline is signalled.
    if (serverPid > 0 && dorvAccess_running(watchFd) && kill(serverPid, 0) == 0)
        kill(serverPid, SIGKILL);
}
