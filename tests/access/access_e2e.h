// Runs of dorv with access "dorv" against the fake terminal daemon: the
// published server is used from the display's address, then the run is
// ended and the server looked for.
#pragma once

#include <gtest/gtest.h>  // before the X headers, whose macros clash with it

#include "../driver/fake_daemon.h"
#include "fileclient.h"
#include "proc.h"
#include "xserver.h"
#include "zq.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

// The first IPv4 address of this host's own name, first octet most
// significant, as dorv publishes it.
inline uint32_t ownAddress()
{
    char name[65] = {};
    gethostname(name, 64);
    struct hostent *entry = gethostbyname(name);
    if (!entry || entry->h_addrtype != AF_INET)
        return 0;
    uint32_t address;
    memcpy(&address, entry->h_addr_list[0], 4);
    return ntohl(address);
}

// Processes whose parent is pid, from /proc.
inline std::vector<pid_t> childrenOf(pid_t pid)
{
    std::vector<pid_t> children;
    DIR *proc = opendir("/proc");
    if (!proc)
        return children;
    while (struct dirent *entry = readdir(proc)) {
        char *end = nullptr;
        long id = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || id <= 0)
            continue;
        std::string path = std::string("/proc/") + entry->d_name + "/stat";
        FILE *f = fopen(path.c_str(), "r");
        if (!f)
            continue;
        char line[1024] = {};
        bool got = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        // "pid (comm) state ppid ...": comm may hold blanks, so read after
        // its last ')'.
        const char *close = got ? strrchr(line, ')') : nullptr;
        char state = 0;
        int parent = 0;
        if (close && sscanf(close + 1, " %c %d", &state, &parent) == 2 && parent == pid)
            children.push_back(static_cast<pid_t>(id));
    }
    closedir(proc);
    return children;
}

// True when pid no longer runs: no such process, or only its exit status
// is left.
inline bool processGone(pid_t pid)
{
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
    return close && (close[2] == 'Z' || close[2] == 'X');
}

// Waits up to limitMs for pid to end; the limit only keeps a broken run
// from hanging the test.
inline bool waitGone(pid_t pid, int limitMs)
{
    for (int waited = 0; waited < limitMs; waited += 20) {
        if (processGone(pid))
            return true;
        usleep(20000);
    }
    return processGone(pid);
}

inline std::string writeTempFile(const std::string &content)
{
    char name[] = "/tmp/access_e2e.XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        return "";
    bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    return written ? name : "";
}

// One run of dorv with access "dorv": the launch, the published server
// used from the terminal's address, then the end of the run by endRun;
// afterRun, if given, follows the end of dorv.
struct ServedRun {
    pid_t server = -1;
    int port = 0;
    ProcResult result;
};

inline void servedRun(const TestXServer &x, const std::vector<std::string> &options,
                      const std::function<void(FakeDaemon *, Window)> &endRun, ServedRun *run,
                      const std::function<void()> &afterRun = {})
{
    std::string file = writeTempFile("host file contents\n");
    ASSERT_FALSE(file.empty());
    FakeDaemon d;
    ASSERT_TRUE(fake_open(&d, x.local));
    fake_publish(&d);
    std::vector<std::string> argv = {DORV_BIN, "-display", x.tcp, "-access", "dorv"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("/bin/true");
    Proc p;
    ASSERT_TRUE(proc_spawn(&p, argv, test_env(x.tcp)));
    // A failed assertion below returns early: dorv and the daemon go too.
    struct Cleanup {
        Proc *p;
        FakeDaemon *d;
        const std::function<void()> *afterRun;
        ~Cleanup()
        {
            if (p->pid > 0) {
                for (pid_t child : childrenOf(p->pid))
                    kill(child, SIGKILL);
                ProcResult ignored;
                proc_signal(p, SIGKILL);
                proc_wait(p, 5000, &ignored);
                if (*afterRun)
                    (*afterRun)();
            }
            fake_close(d);
        }
    } cleanup{&p, &d, &afterRun};
    Window own = fake_wait_launch(&d, 15000);
    ASSERT_NE(own, 0u) << "no launch message";

    bool havePort = false;
    bool haveHost = false;
    long host = fake_int(&d, own, ZQ_DORV_HOST, &haveHost);
    long port = fake_int(&d, own, ZQ_DORV_PORT, &havePort);
    ASSERT_TRUE(haveHost && havePort);
    EXPECT_EQ(static_cast<uint32_t>(host), ownAddress());
    EXPECT_NE(port & 0x400, 0);
    run->port = static_cast<int>(port);

    std::vector<pid_t> children = childrenOf(p.pid);
    ASSERT_EQ(children.size(), 1u) << "the file access server is dorv's only child";
    run->server = children[0];

    // The terminal reads the host file through the published port.
    uint32_t local = 0;
    ASSERT_EQ(fc_display_address(x.tcp.c_str(), &local), 0);
    FcConn conn;
    ASSERT_EQ(fc_connect(&conn, static_cast<uint32_t>(host), run->port, local), 0);
    int32_t h = fc_open(&conn, file.c_str(), FC_O_RDONLY, 0, nullptr);
    ASSERT_GE(h, 0);
    char buf[64];
    int32_t n = fc_read(&conn, h, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "host file contents\n");

    endRun(&d, own);
    proc_wait(&p, 120000, &run->result);
    if (afterRun)
        afterRun();

    // The connection that was still open ends with the server.
    EXPECT_EQ(fc_byteorder(&conn), FC_ERR_LINK);
    fc_disconnect(&conn);
    unlink(file.c_str());
}
