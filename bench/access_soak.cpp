// access_soak: many short file access connections against one server, to
// see that it keeps nothing behind. Half of the connections open a file,
// read it and close it; the other half open and read and then drop the
// connection without closing the handle. The server's resident memory and
// open descriptors are printed before and after; both should stay flat.
// Run by hand: access_soak [connections] (default 10000).
#include "access.h"
#include "fileclient.h"
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint32_t kLoopback = 0x7F000001;
constexpr int32_t kReadCount = 4096;

// One connection: open, read, and either close or drop. False when the
// server did not answer as it should.
bool oneConnection(int port, const std::string &path, bool closeHandle)
{
    TkFcConn c;
    if (tk_fc_connect(&c, kLoopback, port, kLoopback) != 0)
        return false;
    static char buf[kReadCount];
    int32_t h = tk_fc_open(&c, path.c_str(), DRV_O_RDONLY, 0, nullptr);
    bool ok = h >= 0 && tk_fc_read(&c, h, buf, kReadCount) == kReadCount;
    if (ok && closeHandle)
        ok = tk_fc_close(&c, h) == 0;
    tk_fc_disconnect(&c);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 10000;
    if (count < 2)
        count = 2;
    signal(SIGPIPE, SIG_IGN);

    char dirTemplate[] = "/tmp/access_soak.XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        perror("access_soak: mkdtemp");
        return 1;
    }
    std::string path = std::string(dirTemplate) + "/file";
    {
        static char block[64 * 1024];
        memset(block, 'x', sizeof block);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, block, sizeof block) != static_cast<ssize_t>(sizeof block))
            return 1;
        close(fd);
    }

    int port = 0;
    int listenSock = dorvAccess_bind(&port);
    if (listenSock < 0)
        return 1;
    pid_t server = dorvAccess_spawn(listenSock, "127.0.0.1:0", -1, {});
    close(listenSock);
    if (server <= 0)
        return 1;

    // A first round lets the server reach its working size; the figures
    // that matter are those after it and after all the rest.
    int warm = count / 10 > 0 ? count / 10 : 1;
    int failed = 0;
    for (int i = 0; i < warm; i++)
        failed += !oneConnection(port, path, i % 2 == 0);
    usleep(200000);
    bench_print_footprint("before", "server", server);
    for (int i = 0; i < count; i++)
        failed += !oneConnection(port, path, i % 2 == 0);
    // Dropped connections are noticed by the server's next pass.
    usleep(500000);
    bench_print_footprint("after", "server", server);
    printf("%d connections (half closing their handle, half dropping it), %d failed\n", count,
           failed);

    kill(server, SIGKILL);
    unlink(path.c_str());
    rmdir(dirTemplate);
    return failed == 0 ? 0 : 1;
}
