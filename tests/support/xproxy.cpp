/*
 * Runs a relaying X proxy in a forked child and lets the test steer and watch it through two
 * pipes. xproxy_start binds a free loopback port 6000+M and forks. The child's run loop accepts
 * clients, opens a matching connection to the real server for each, and copies bytes both ways.
 * Client bytes are also queued in the Link, where parse walks whole X requests and writes one 'K'
 * to the report pipe per watched message. The parent sends 'P' or 'R' on the control pipe, counts
 * reports with xproxy_count and ends the child with xproxy_stop.
 */
#include "xproxy.h"
#include "fdio.h"
#include "proc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// One relayed connection and the parse state of its request stream.
struct Link {
    int client;
    int server;
    // This stays false until the connection setup block has been consumed; parse reads requests
    // only after that.
    bool setupDone;
    // This is the byte order the client chose in its setup: a first byte of 'B' means most
    // significant byte first.
    bool bigEndian;
    std::vector<unsigned char> pending;   // client bytes not yet parsed
};

uint32_t get16(const unsigned char *p, bool big)
{
    // Bytes 01 02 read as 0x0102 in big-endian and as 0x0201 in little-endian.
    return big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]);
}

uint32_t get32(const unsigned char *p, bool big)
{
    return big ? (uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3])
               : (uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]);
}

// Walks complete requests in the client's stream and reports watched
// ClientMessage sends.
void parse(Link &l, unsigned long atom, int reportFd)
{
    size_t pos = 0;
    auto &b = l.pending;
    // The setup block is 12 bytes plus the auth name and the auth data, each padded to a multiple
    // of 4. With an 18-byte name and 16-byte data that is 12 + 20 + 16 = 48 bytes.
    if (!l.setupDone) {
        if (b.size() < 12)
            return;
        l.bigEndian = b[0] == 'B';
        size_t n = get16(&b[6], l.bigEndian), d = get16(&b[8], l.bigEndian);
        size_t total = 12 + ((n + 3) & ~size_t(3)) + ((d + 3) & ~size_t(3));
        if (b.size() < total)
            return;
        pos = total;
        l.setupDone = true;
    }
    for (;;) {
        if (b.size() - pos < 4)
            break;
        // Bytes 2 and 3 of a request hold its length in 4-byte units.
        size_t units = get16(&b[pos + 2], l.bigEndian);
        size_t header = 4;
        if (units == 0) {   // big request: the length follows
            if (b.size() - pos < 8)
                break;
            units = get32(&b[pos + 4], l.bigEndian);
            header = 8;
        }
        size_t length = units * 4;
        // A length below the header size is raised to it so that pos always advances, even when
        // the length field is 0.
        if (length < header)
            length = header;
        if (b.size() - pos < length)
            break;
        const unsigned char *r = &b[pos];
        // SendEvent: opcode 25, the 32-byte event from offset 12.
        if (r[0] == 25 && length >= 44 && (r[12] & 0x7F) == 33 &&
            get32(r + 20, l.bigEndian) == atom) {
            // A match needs the event code, with the sent flag 0x80 masked off, to be 33
            // (ClientMessage), and the message type at event offset 8, which is request offset 20,
            // to be the watched atom.
            char k = 'K';
            if (write(reportFd, &k, 1) < 0) {
            }
        }
        pos += length;
    }
    // Consumed requests are dropped, and an incomplete tail stays for the next read.
    b.erase(b.begin(), b.begin() + static_cast<long>(pos));
}

int connect_server(int display)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    // X display N listens on TCP port 6000 + N, so display 1 is port 6001.
    a.sin_port = htons(static_cast<uint16_t>(6000 + display));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    // TCP_NODELAY sends each relayed chunk at once instead of batching small writes.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

[[noreturn]] void run(int listener, int serverDisplay, unsigned long atom, int controlFd,
                      int reportFd)
{
    std::vector<Link> links;
    bool paused = false;
    for (;;) {
        // The poll set is rebuilt on each pass: slot 0 is the listener, slot 1 is control, and
        // link i's client and server sit at 2+2i and 3+2i. Paused links are not polled, so their
        // bytes wait in the kernel and both ends see silence with the connections still open.
        std::vector<pollfd> fds;
        fds.push_back({listener, POLLIN, 0});
        fds.push_back({controlFd, POLLIN, 0});
        if (!paused) {
            for (auto &l : links) {
                fds.push_back({l.client, POLLIN, 0});
                fds.push_back({l.server, POLLIN, 0});
            }
        }
        // poll waits with no timeout, and any error other than EINTR ends the child.
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            _exit(1);
        if (fds[1].revents) {
            char c;
            ssize_t n = read(controlFd, &c, 1);
            // End of file on control, when the parent closes its end or dies, ends the child with
            // status 0.
            if (n <= 0)
                _exit(0);
            // Any byte other than 'P' resumes. The continue rebuilds the poll set so the link
            // slots match the new state.
            paused = c == 'P';
            continue;
        }
        if (fds[0].revents & POLLIN) {
            int c = accept(listener, nullptr, nullptr);
            if (c >= 0) {
                int s = connect_server(serverDisplay);
                if (s < 0)
                    close(c);
                else
                    links.push_back({c, s, false, false, {}});
            }
            // The continue is needed because the new link has no slot in this pass's poll set.
            continue;
        }
        for (size_t i = 0; i < links.size() && !paused; i++) {
            Link &l = links[i];
            bool dead = false;
            for (int dir = 0; dir < 2 && !dead; dir++) {
                short ev = fds[2 + i * 2 + dir].revents;
                if (!(ev & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                // dir 0 copies client to server, and dir 1 copies server to client.
                int from = dir == 0 ? l.client : l.server;
                int to = dir == 0 ? l.server : l.client;
                unsigned char buf[65536];
                ssize_t n = read(from, buf, sizeof buf);
                if (n <= 0) {
                    dead = true;
                    break;
                }
                if (dir == 0) {
                    // Only client bytes are parsed. parse only observes them, and the same bytes
                    // are forwarded below unchanged.
                    l.pending.insert(l.pending.end(), buf, buf + n);
                    parse(l, atom, reportFd);
                }
                // Writes loop until the whole chunk is out. SIGPIPE is ignored in the child, so a
                // closed peer gives an error here instead of killing the proxy.
                for (ssize_t off = 0; off < n;) {
                    ssize_t w = write(to, buf + off, static_cast<size_t>(n - off));
                    if (w <= 0) {
                        dead = true;
                        break;
                    }
                    off += w;
                }
            }
            if (dead) {
                close(l.client);
                close(l.server);
                // After the erase, later links no longer line up with their fds slots, so the loop
                // stops. Their input is still waiting and poll reports it again on the next pass.
                links.erase(links.begin() + static_cast<long>(i));
                break;
            }
        }
    }
}

} // namespace

bool xproxy_start(XProxy *proxy, int serverDisplay, unsigned long watchAtom)
{
    int listener = -1, display = -1;
    // Tries displays 40 to 199 until one binds on loopback; M is the display number clients use.
    for (int m = 40; m < 200 && listener < 0; m++) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(6000 + m));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(s, 8) == 0) {
            listener = s;
            display = m;
        } else {
            close(s);
        }
    }
    if (listener < 0)
        return false;
    // Close-on-exec, so that programs the test starts later do not hold the
    // proxy's control pipe open.
    int control[2], report[2];
    if (pipe2(control, O_CLOEXEC) != 0) {
        close(listener);
        return false;
    }
    if (pipe2(report, O_CLOEXEC) != 0) {
        close(listener);
        close(control[0]);
        close(control[1]);
        return false;
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {listener, control[0], control[1], report[0], report[1]})
            close(fd);
        return false;
    }
    if (pid == 0) {
        proc_die_with_parent(parent);
        close(control[1]);
        close(report[0]);
        signal(SIGPIPE, SIG_IGN);
        // run never returns, so the child never reaches the parent's code below.
        run(listener, serverDisplay, watchAtom, control[0], report[1]);
    }
    // The parent keeps only control's write end and report's read end. With report's write end
    // closed here, reads get end of file once the child is gone.
    close(listener);
    close(control[0]);
    close(report[1]);
    proxy->pid = pid;
    proxy->display = display;
    proxy->name = "127.0.0.1:" + std::to_string(display);
    proxy->controlFd = control[1];
    proxy->reportFd = report[0];
    return true;
}

void xproxy_pause(XProxy *proxy, bool paused)
{
    char c = paused ? 'P' : 'R';
    if (write(proxy->controlFd, &c, 1) < 0) {
    }
}

int xproxy_count(XProxy *proxy, int want, int timeoutMs)
{
    int seen = 0;
    long long start = ZqNowMs();
    for (;;) {
        long long elapsed = ZqNowMs() - start;
        if (seen >= want || elapsed >= timeoutMs)
            return seen;
        pollfd p = {proxy->reportFd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeoutMs - elapsed)) > 0) {
            char buf[64];
            // Each byte read is one report, so a read of several bytes counts them all, and the
            // total can exceed want.
            ssize_t n = read(proxy->reportFd, buf, sizeof buf);
            // End of file means the proxy has exited, and the count so far is returned.
            if (n <= 0)
                return seen;
            seen += static_cast<int>(n);
        }
    }
}

void xproxy_stop(XProxy *proxy)
{
    if (proxy->pid > 0) {
        // SIGKILL followed by a blocking waitpid reaps the child. The descriptors are then closed
        // and set to -1, so a second call does nothing.
        kill(proxy->pid, SIGKILL);
        waitpid(proxy->pid, nullptr, 0);
        proxy->pid = -1;
    }
    if (proxy->controlFd >= 0)
        close(proxy->controlFd);
    if (proxy->reportFd >= 0)
        close(proxy->reportFd);
    proxy->controlFd = proxy->reportFd = -1;
}
