// Runs of dorv with access "dorv" through the terminal stand-in, whose
// daemon runs in the test process: the command copies a host file with
// dorvcp through the published server, then the run is ended and the
// server looked for.
#pragma once

#include <gtest/gtest.h>  // before the X headers, whose macros clash with it

#include "access_fixture.h"
#include "dorvd.h"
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

inline std::string readWhole(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

inline bool writeWhole(const std::string &path, const std::string &content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    return written;
}

// One run of dorv with access "dorv". The command, run by the daemon on
// the "terminal", copies a host file with dorvcp into out, runs moreScript
// (shell text, if given) and then waits for the file go before it exits
// with status 7. endRun ends the run (for instance by creating go);
// afterRun, if given, follows the end of dorv. dorv uses the display
// dorvDisplay when given (a proxy in front of x, say), else x's.
struct ServedRun {
    std::string display;     // dorv's display if set (a proxy, say); else the server's
    std::string dir;         // scratch directory: source, out, go
    pid_t dorv = -1;
    pid_t server = -1;       // the file access server
    uint32_t host = 0;       // as the terminal read them
    uint32_t port = 0;
    ProcResult result;       // dorv's
};

inline void servedRun(const TestXServer &x, const std::vector<std::string> &options,
                      const std::function<void(const ServedRun &)> &endRun, ServedRun *run,
                      const std::function<void()> &afterRun = {}, const std::string &moreScript = "",
                      const std::string &dorvDisplay = "")
{
    char dirTemplate[] = "/tmp/access_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    run->dir = dirTemplate;
    const std::string source = run->dir + "/source";
    const std::string out = run->dir + "/out";
    const std::string content = "host file contents\n";
    ASSERT_TRUE(writeWhole(source, content));

    ASSERT_TRUE(dorvd_open(x.local.c_str()));
    ASSERT_TRUE(dorvd_start_thread());
    std::string script = std::string(DORVCP_BIN) + " '" + source + "' > '" + out + "'; " +
                         (moreScript.empty() ? "" : moreScript + "; ") + "while [ ! -e '" + run->dir +
                         "/go' ]; do sleep 0.05; done; exit 7";
    const std::string display =
        !dorvDisplay.empty() ? dorvDisplay : !run->display.empty() ? run->display : x.tcp;
    std::vector<std::string> argv = {DORV_BIN, "-display", display, "-access", "dorv"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"/bin/sh", "-c", script});
    Proc p;
    ASSERT_TRUE(proc_spawn(&p, argv, test_env(display)));
    run->dorv = p.pid;

    // A failed assertion below returns early: dorv, its server and the
    // daemon go too.
    struct Cleanup {
        Proc *p;
        const ServedRun *run;
        const std::function<void()> *afterRun;
        ~Cleanup()
        {
            if (p->pid > 0) {
                for (pid_t child : childrenOf(p->pid))
                    kill(child, SIGKILL);
                if (run->server > 0 && !processGone(run->server))
                    kill(run->server, SIGKILL);
                ProcResult ignored;
                proc_signal(p, SIGKILL);
                proc_wait(p, 5000, &ignored);
                if (*afterRun)
                    (*afterRun)();
            }
            dorvd_close();
        }
    } cleanup{&p, run, &afterRun};

    DorvdLaunch rec;
    ASSERT_TRUE(dorvd_wait_for([&] { return dorvd_get_launch(0, &rec) && rec.pid > 0; }, 15000))
        << "no launch";
    ASSERT_TRUE(rec.hasHost && rec.hasPort);
    run->host = rec.host;
    run->port = rec.port;
    run->server = listenerOnPort(static_cast<int>(rec.port));
    ASSERT_GT(run->server, 0) << "nothing listens on the published port";
    // The server is not dorv's child: a wait of dorv's for any child must
    // not wait for it.
    EXPECT_EQ(childrenOf(p.pid).size(), 0u) << "dorv has children";

    // The command has read the host file through the published server.
    EXPECT_TRUE(dorvd_wait_for([&] { return readWhole(out) == content; }, 15000))
        << "copied: \"" << readWhole(out) << "\"";

    endRun(*run);
    proc_wait(&p, 120000, &run->result);
    if (afterRun)
        afterRun();
}

inline void removeRunDir(const ServedRun &run)
{
    if (!run.dir.empty()) {
        std::string cmd = "rm -rf '" + run.dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
}
