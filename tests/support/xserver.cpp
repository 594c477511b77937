#include "xserver.h"
#include "proc.h"

#include <X11/Xlib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// The servers listen on TCP, on every interface: whoever reaches one
// could run commands through the dorv under test. So each takes a cookie,
// random per test program, from an authority file whose one entry (any
// address, any display) every client of ours finds through XAUTHORITY.
static std::string authorityFile;

static void removeAuthority()
{
    if (!authorityFile.empty())
        unlink(authorityFile.c_str());
}

const char *xserver_authority()
{
    if (!authorityFile.empty())
        return authorityFile.c_str();
    char path[] = "/tmp/dorv-test-auth.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return nullptr;
    unsigned char cookie[16];
    int random = open("/dev/urandom", O_RDONLY);
    bool ok = random >= 0 && read(random, cookie, sizeof cookie) == sizeof cookie;
    if (random >= 0)
        close(random);
    // One record: family "wild" (0xffff), no address, no display number,
    // the protocol name and the cookie, lengths as big-endian 16 bits.
    const char name[] = "MIT-MAGIC-COOKIE-1";
    std::string record = {'\xff', '\xff', 0, 0, 0, 0, 0, static_cast<char>(sizeof name - 1)};
    record += name;
    record += {0, static_cast<char>(sizeof cookie)};
    record.append(reinterpret_cast<const char *>(cookie), sizeof cookie);
    ok = ok && write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    close(fd);
    if (!ok) {
        unlink(path);
        return nullptr;
    }
    authorityFile = path;
    setenv("XAUTHORITY", path, 1);
    atexit(removeAuthority);
    return authorityFile.c_str();
}

bool xserver_start(TestXServer *server)
{
    if (!xserver_authority()) {
        fprintf(stderr, "xserver: cannot write an authority file\n");
        return false;
    }
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        proc_die_with_parent(parent);
        close(fds[0]);
        // Quiet the server: it reports every display number it skips.
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 0);
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        setpgid(0, 0);
        char fdtext[16];
        snprintf(fdtext, sizeof fdtext, "%d", fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fdtext, "-auth", authorityFile.c_str(), "-listen", "tcp",
               "-screen", "0", "640x480x24",
               "-nolisten", "unix", "-nolisten", "local", "-noreset", (char *)nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    for (;;) {
        struct pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            break;
        char c;
        ssize_t n = read(fds[0], &c, 1);
        if (n <= 0 || c == '\n')
            break;
        text.push_back(c);
    }
    close(fds[0]);
    if (text.empty()) {
        fprintf(stderr, "xserver: Xvfb did not report a display number\n");
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return false;
    }
    server->number = atoi(text.c_str());
    server->pid = pid;
    // Only TCP: with -displayfd the server picks its number by trying to
    // listen, and only the TCP port is claimed exclusively; a local socket
    // path can be taken over by a server starting at the same moment.
    server->local = "127.0.0.1:" + text;
    server->tcp = "127.0.0.1:" + text;
    // Make sure both ways in answer before any test relies on them.
    for (int i = 0; i < 100; i++) {
        Display *tcp = XOpenDisplay(server->tcp.c_str());
        if (tcp) {
            XCloseDisplay(tcp);
            return true;
        }
        usleep(50000);
    }
    fprintf(stderr, "xserver: display %s does not answer\n", server->local.c_str());
    xserver_stop(server);
    return false;
}

void xserver_stop(TestXServer *server)
{
    if (server->pid > 0) {
        kill(server->pid, SIGCONT);
        kill(server->pid, SIGTERM);
        for (int i = 0; i < 100; i++) {
            if (waitpid(server->pid, nullptr, WNOHANG) == server->pid) {
                server->pid = -1;
                return;
            }
            usleep(20000);
        }
        kill(server->pid, SIGKILL);
        waitpid(server->pid, nullptr, 0);
        server->pid = -1;
    }
}

static TestXServer shared;   // the per-program server, started lazily

static void stop_shared()
{
    xserver_stop(&shared);
}

const TestXServer &shared_xserver()
{
    if (shared.pid < 0) {
        if (!xserver_start(&shared)) {
            fprintf(stderr, "cannot start Xvfb; is it installed?\n");
            abort();
        }
        atexit(stop_shared);
    }
    return shared;
}
