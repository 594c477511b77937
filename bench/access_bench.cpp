// File access server throughput and request cost, each against plain TCP
// over loopback in the same run. Run by hand:
//
//     access_bench [rounds]
//
// It starts the server as dorv does (for the display 127.0.0.1:0) and
// reports, as medians over the rounds (default 5), with the median of the
// rounds' ratios:
// - bulk: a file read with 1 MiB DRV_READ counts, against a plain
//   read/write copy of the same file over TCP;
// - small: 4 KiB DRV_READ and DRV_FSTAT operations per second, against a
//   plain request/reply ping-pong with a 12-byte request and a reply of the
//   same size (4104 and 60 bytes), and against the same ping-pong doing the
//   request's file operation as well (a 4 KiB read of the same file, a
//   status query of it): the reads and queries are the requests' own work,
//   not the server's cost;
// - concurrent: the aggregate throughput of 8 readers (1 MiB counts), on
//   their own and while one more client holds a half-sent request.
// Every server, the plain ones included, runs in a process of its own.
// With BENCH_CPU=n all of them and this program run on CPU n only: on a
// machine busy with other work, both sides of every exchange then meet
// the same competition, the server and its plain partner alike.
#include "access.h"
#include "fdio.h"
#include "fileclient.h"
#include "harness.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int32_t kBulkCount = 1 << 20;
constexpr size_t kBulkFileSize = 64u << 20;
constexpr int32_t kSmallCount = 4096;
constexpr int kSmallOps = 20000;
constexpr int kSmallTurn = 500;
constexpr int kReaders = 8;
constexpr double kConcurrentSeconds = 3.0;

double now()
{
    return bench_now_ms() / 1e3;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool sendAll(int sock, const void *buf, size_t n)
{
    return ZqWriteAll(sock, buf, n, ZQ_NO_DEADLINE);
}

bool recvAll(int sock, void *buf, size_t n)
{
    return ZqReadExact(sock, buf, n, ZQ_NO_DEADLINE);
}

int listenLoopback(int *port)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof a;
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0 || listen(sock, 16) < 0 ||
        getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len) < 0) {
        perror("access_bench: listen");
        exit(1);
    }
    *port = ntohs(a.sin_port);
    return sock;
}

int connectLoopback(int port)
{
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (sock < 0 || connect(sock, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        perror("access_bench: connect");
        exit(1);
    }
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return sock;
}

// A plain TCP server in a child process: for each connection, serve() runs
// in a process of its own.
pid_t plainServer(int *port, const std::function<void(int)> &serve)
{
    int sock = listenLoopback(port);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGCHLD, SIG_IGN);
        for (;;) {
            int c = accept(sock, nullptr, nullptr);
            if (c < 0)
                continue;
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (fork() == 0) {
                close(sock);
                serve(c);
                _exit(0);
            }
            close(c);
        }
    }
    close(sock);
    return pid;
}

// The plain copy: the whole file, read and written 1 MiB at a time.
void serveCopy(int sock, const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    static std::vector<char> buf(kBulkCount);
    ssize_t n;
    while ((n = read(fd, buf.data(), buf.size())) > 0)
        if (!sendAll(sock, buf.data(), static_cast<size_t>(n)))
            break;
    close(fd);
}

// What the plain ping-pong does between request and reply: nothing, or
// the file operation the server does for the request it stands for.
enum class PlainWork { none, read, fstat };

// The plain ping-pong: a 12-byte request, a reply of replySize bytes. With
// work, each reply first costs what the server's does: a 4 KiB read of the
// file (from its start again at its end) into the reply, or a status query
// of the file, so that the ratio to it is the server's own cost alone.
void servePingPong(int sock, size_t replySize, PlainWork work, const std::string &path)
{
    std::vector<char> reply(replySize, 'r');
    char request[DRV_REQUEST_SIZE];
    int fd = work == PlainWork::none ? -1 : open(path.c_str(), O_RDONLY);
    if (work != PlainWork::none && fd < 0)
        return;
    while (recvAll(sock, request, sizeof request)) {
        if (work == PlainWork::read) {
            size_t payload = DRV_REPLY_SIZE < reply.size() ? reply.size() - DRV_REPLY_SIZE : 0;
            ssize_t n = read(fd, reply.data() + DRV_REPLY_SIZE, payload);
            if (n >= 0 && static_cast<size_t>(n) < payload && lseek(fd, 0, SEEK_SET) != 0)
                break;
        } else if (work == PlainWork::fstat) {
            struct stat st;
            if (fstat(fd, &st) != 0)
                break;
        }
        if (!sendAll(sock, reply.data(), reply.size()))
            break;
    }
    if (fd >= 0)
        close(fd);
}

struct Bench {
    std::string dir;
    std::string bulkPath;
    int accessPort = 0;
    pid_t accessPid = -1;
};

TkFcConn accessConnect(const Bench &b)
{
    TkFcConn c;
    if (tk_fc_connect(&c, kLoopback, b.accessPort, kLoopback) != 0) {
        perror("access_bench: connect to the file access server");
        exit(1);
    }
    return c;
}

int32_t openBulk(TkFcConn *c, const Bench &b)
{
    int32_t h = tk_fc_open(c, b.bulkPath.c_str(), DRV_O_RDONLY, 0, nullptr);
    if (h < 0) {
        fprintf(stderr, "access_bench: open: %d\n", h);
        exit(1);
    }
    return h;
}

// MiB/s of one whole-file read through the server.
double bulkAccess(const Bench &b)
{
    static std::vector<char> buf(kBulkCount);
    TkFcConn c = accessConnect(b);
    int32_t h = openBulk(&c, b);
    size_t total = 0;
    double start = now();
    int32_t n;
    while ((n = tk_fc_read(&c, h, buf.data(), kBulkCount)) > 0)
        total += static_cast<size_t>(n);
    double took = now() - start;
    tk_fc_disconnect(&c);
    if (n < 0 || total != kBulkFileSize) {
        fprintf(stderr, "access_bench: bulk read gave %zu bytes (%d)\n", total, n);
        exit(1);
    }
    return static_cast<double>(total) / took / (1 << 20);
}

double bulkPlain(int port)
{
    static std::vector<char> buf(kBulkCount);
    int sock = connectLoopback(port);
    size_t total = 0;
    double start = now();
    ssize_t n;
    while ((n = recv(sock, buf.data(), buf.size(), 0)) > 0)
        total += static_cast<size_t>(n);
    double took = now() - start;
    close(sock);
    if (total != kBulkFileSize) {
        fprintf(stderr, "access_bench: plain copy gave %zu bytes\n", total);
        exit(1);
    }
    return static_cast<double>(total) / took / (1 << 20);
}

// Operations per second of ops 4 KiB reads (or status queries) on an
// open connection.
double smallAccess(TkFcConn *c, int32_t h, bool fstat, int ops)
{
    char buf[kSmallCount];
    double start = now();
    for (int i = 0; i < ops; i++) {
        int32_t r;
        if (fstat) {
            DrvStat st;
            r = tk_fc_fstat(c, h, &st);
        } else {
            r = tk_fc_read(c, h, buf, kSmallCount);
            // At the end of the file, back to its start: every read is
            // a whole 4 KiB (once in 16,384 reads).
            if (r >= 0 && r < kSmallCount && tk_fc_lseek(c, h, 0) != 0)
                r = -1;
        }
        if (r < 0) {
            fprintf(stderr, "access_bench: small op failed: %d\n", r);
            exit(1);
        }
    }
    return ops / (now() - start);
}

double smallPlain(int sock, size_t replySize, int ops)
{
    std::vector<char> reply(replySize);
    char request[DRV_REQUEST_SIZE] = {DRV_VERSION, DRV_READ};
    double start = now();
    for (int i = 0; i < ops; i++) {
        if (!sendAll(sock, request, sizeof request) || !recvAll(sock, reply.data(), reply.size())) {
            fprintf(stderr, "access_bench: plain ping-pong failed\n");
            exit(1);
        }
    }
    return ops / (now() - start);
}

// The rates of one kind of small request: through the server, through the
// plain ping-pong, and through the plain ping-pong that does the same file
// operation; and each turn's ratios (ours over each plain turn run just
// before it).
struct Small {
    std::vector<double> ours, plain, plainWork;
    std::vector<double> turns, turnsWork;
};

// kSmallOps small requests of each kind through the server and through its
// plain partners, in turns of kSmallTurn, so that all of them see the same
// load on a busy machine.
void small(const Bench &b, bool fstat, int plainPort, int workPort, size_t replySize, Small *out)
{
    TkFcConn c = accessConnect(b);
    int32_t h = openBulk(&c, b);
    int sock = connectLoopback(plainPort);
    int workSock = connectLoopback(workPort);
    double oursTime = 0, plainTime = 0, workTime = 0;
    for (int done = 0; done < kSmallOps; done += kSmallTurn) {
        double p = smallPlain(sock, replySize, kSmallTurn);
        double w = smallPlain(workSock, replySize, kSmallTurn);
        double o = smallAccess(&c, h, fstat, kSmallTurn);
        plainTime += kSmallTurn / p;
        workTime += kSmallTurn / w;
        oursTime += kSmallTurn / o;
        out->turns.push_back(o / p);
        out->turnsWork.push_back(o / w);
    }
    close(sock);
    close(workSock);
    tk_fc_disconnect(&c);
    out->ours.push_back(kSmallOps / oursTime);
    out->plain.push_back(kSmallOps / plainTime);
    out->plainWork.push_back(kSmallOps / workTime);
}

// Aggregate MiB/s of kReaders readers over kConcurrentSeconds, optionally
// with one more client that keeps a half-sent request open (and sends
// another whenever the server closes it).
double concurrent(const Bench &b, bool stalled)
{
    std::atomic<bool> stop{false};
    std::thread staller;
    if (stalled) {
        staller = std::thread([&] {
            while (!stop) {
                int sock = connectLoopback(b.accessPort);
                struct timeval tv = {0, 100000};
                setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                char half[5] = {DRV_VERSION, DRV_BYTEORDER};
                sendAll(sock, half, sizeof half);
                char c;
                while (!stop) {
                    ssize_t r = recv(sock, &c, 1, 0);
                    if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                        break;   // closed by the server: stall again
                }
                close(sock);
            }
        });
        usleep(200000);
    }
    std::atomic<size_t> total{0};
    double start = now();
    double end = start + kConcurrentSeconds;
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; i++) {
        readers.emplace_back([&] {
            std::vector<char> buf(kBulkCount);
            TkFcConn c = accessConnect(b);
            int32_t h = openBulk(&c, b);
            size_t mine = 0;
            while (now() < end) {
                int32_t n = tk_fc_read(&c, h, buf.data(), kBulkCount);
                if (n < 0)
                    break;
                if (now() <= end)
                    mine += static_cast<size_t>(n);
                if (n == 0 && tk_fc_lseek(&c, h, 0) != 0)
                    break;
            }
            total += mine;
            tk_fc_disconnect(&c);
        });
    }
    for (std::thread &t : readers)
        t.join();
    stop = true;
    if (staller.joinable())
        staller.join();
    return static_cast<double>(total.load()) / kConcurrentSeconds / (1 << 20);
}

// Medians of both, and the median of the ratios of each round's pair (the
// pairs ran back to back, so their ratio is steadier than the medians' on
// a busy machine).
void report(const char *what, const char *unit, const std::vector<double> &ours,
            const std::vector<double> &plain)
{
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size(); i++)
        ratios.push_back(ours[i] / plain[i]);
    printf("%-34s %10.0f %-6s plain %10.0f %-6s ratio %.2f\n", what, median(ours), unit, median(plain),
           unit, median(ratios));
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    if (rounds < 1)
        rounds = 1;
    if (!bench_pin_cpu("access_bench"))
        return 1;
    if (const char *cpu = getenv("BENCH_CPU"))
        printf("every process on CPU %s\n", cpu);
    signal(SIGPIPE, SIG_IGN);

    Bench b;
    char dirTemplate[] = "/tmp/access_bench.XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        perror("access_bench: mkdtemp");
        return 1;
    }
    b.dir = dirTemplate;
    b.bulkPath = b.dir + "/bulk";
    {
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); i++)
            block[i] = static_cast<char>(i * 7 + 3);
        int fd = open(b.bulkPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (size_t done = 0; done < kBulkFileSize; done += block.size())
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                return 1;
        close(fd);
    }

    // The file access server, started as dorv starts it; its messages
    // (the stalled client's incomplete requests) are not shown.
    int listenSock = dorvAccess_bind(&b.accessPort);
    if (listenSock < 0)
        return 1;
    int savedErr = dup(2);
    int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 2);
    b.accessPid = dorvAccess_spawn(listenSock, "127.0.0.1:0", -1, {});
    dup2(savedErr, 2);
    close(savedErr);
    close(devNull);
    close(listenSock);

    int copyPort, readPort, statPort, readWorkPort, statWorkPort;
    std::string path = b.bulkPath;
    constexpr size_t readReply = DRV_REPLY_SIZE + kSmallCount;
    constexpr size_t statReply = DRV_REPLY_SIZE + DRV_STAT_SIZE;
    pid_t copyPid = plainServer(&copyPort, [path](int s) { serveCopy(s, path); });
    pid_t readPid = plainServer(&readPort, [path](int s) { servePingPong(s, readReply, PlainWork::none, path); });
    pid_t statPid = plainServer(&statPort, [path](int s) { servePingPong(s, statReply, PlainWork::none, path); });
    pid_t readWorkPid =
        plainServer(&readWorkPort, [path](int s) { servePingPong(s, readReply, PlainWork::read, path); });
    pid_t statWorkPid =
        plainServer(&statWorkPort, [path](int s) { servePingPong(s, statReply, PlainWork::fstat, path); });

    // One warm-up of each, so that the file is in the page cache.
    bulkAccess(b);
    bulkPlain(copyPort);

    std::vector<double> bulkA, bulkP, alone, withStall;
    Small reads, stats;
    for (int r = 0; r < rounds; r++) {
        bulkA.push_back(bulkAccess(b));
        bulkP.push_back(bulkPlain(copyPort));
        small(b, false, readPort, readWorkPort, readReply, &reads);
        small(b, true, statPort, statWorkPort, statReply, &stats);
        alone.push_back(concurrent(b, false));
        withStall.push_back(concurrent(b, true));
    }
    printf("access_bench: %d rounds, medians\n", rounds);
    report("bulk read, 1 MiB counts", "MiB/s", bulkA, bulkP);
    report("DRV_READ 4 KiB", "ops/s", reads.ours, reads.plain);
    report("DRV_FSTAT", "ops/s", stats.ours, stats.plain);
    report("DRV_READ 4 KiB, plain reads too", "ops/s", reads.ours, reads.plainWork);
    report("DRV_FSTAT, plain queries too", "ops/s", stats.ours, stats.plainWork);
    printf("%-34s DRV_READ %.2f  DRV_FSTAT %.2f  (%zu turns of %d each)\n",
           "small, median of the turns' ratios", median(reads.turns), median(stats.turns),
           reads.turns.size(), kSmallTurn);
    printf("%-34s DRV_READ %.2f  DRV_FSTAT %.2f\n", "  the same, plain does the file op",
           median(reads.turnsWork), median(stats.turnsWork));
    std::vector<double> stallRatios;
    for (size_t i = 0; i < alone.size(); i++)
        stallRatios.push_back(withStall[i] / alone[i]);
    printf("%-34s %10.0f MiB/s  with one stalled client %10.0f MiB/s  ratio %.2f\n",
           "8 concurrent readers, 1 MiB counts", median(alone), median(withStall), median(stallRatios));

    for (pid_t pid : {b.accessPid, copyPid, readPid, statPid, readWorkPid, statWorkPid}) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::string cmd = "rm -rf '" + b.dir + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
