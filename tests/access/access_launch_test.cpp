// The launch of the file access server on a real X server: the host's
// address and the port published on the own window, the server reachable
// there by dorvcp from the display's address, and its end on stop.
#include <gtest/gtest.h>  // before the X headers, whose macros clash with it

#include "access.h"
#include "access_fixture.h"
#include "fileclient.h"
#include "proc.h"
#include "xserver.h"
#include "zq.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool readWord(Display *display, Window window, Atom atom, uint32_t *value)
{
    Atom type;
    int format;
    unsigned long nitems, after;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, window, atom, 0, 4, False, AnyPropertyType, &type, &format,
                           &nitems, &after, &data) != Success)
        return false;
    bool ok = data && type == XA_INTEGER && format == 32 && nitems == 1;
    if (ok)
        *value = static_cast<uint32_t>(reinterpret_cast<const long *>(data)[0]);
    if (data)
        XFree(data);
    return ok;
}

// The blocked-signal mask of a process as /proc shows it ("SigBlk:"), or
// an empty string.
std::string blockedSignals(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::string mask;
    if (FILE *f = fopen(path.c_str(), "r")) {
        char line[256];
        while (fgets(line, sizeof line, f))
            if (strncmp(line, "SigBlk:", 7) == 0)
                mask = line + 7;
        fclose(f);
    }
    return mask;
}

// The first IPv4 address of this host's own name, first octet most
// significant.
uint32_t ownAddress()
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

class AccessLaunchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const TestXServer &x = shared_xserver();
        ASSERT_GE(x.number, 0);
        displayName = x.tcp;
        display = XOpenDisplay(displayName.c_str());
        ASSERT_NE(display, nullptr);
        ZqInternAtoms(display);
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        serverPid = -1;
    }
    void TearDown() override
    {
        if (serverPid > 0) {
            kill(serverPid, SIGKILL);
            waitGone(serverPid, 10000);
        }
        serverPid = -1;
        if (watchFd >= 0)
            close(watchFd);
        watchFd = -1;
        if (display)
            XCloseDisplay(display);
    }
    std::string displayName;
    Display *display = nullptr;
    Window window = 0;
    pid_t serverPid = -1;
    int watchFd = -1;
};

TEST_F(AccessLaunchTest, PublishesHostAndPortAndStops)
{
    ASSERT_EQ(dorvAccess_start(display, window, displayName.c_str(), &serverPid, &watchFd), 0);
    XSync(display, False);
    ASSERT_GT(serverPid, 0);

    uint32_t host = 0;
    uint32_t port = 0;
    ASSERT_TRUE(readWord(display, window, ZqAtom[ZQ_DORV_HOST], &host));
    ASSERT_TRUE(readWord(display, window, ZqAtom[ZQ_DORV_PORT], &port));
    EXPECT_EQ(host, ownAddress());
    EXPECT_NE(port & 0x400, 0u);
    EXPECT_LE(port, 0xFFFFu);

    // The published address and port reach the server from the display's
    // address.
    uint32_t local = 0;
    ASSERT_EQ(tk_fc_display_address(displayName.c_str(), &local), 0);
    TkFcConn conn;
    ASSERT_EQ(tk_fc_connect(&conn, host, static_cast<int>(port), local), 0);
    EXPECT_EQ(tk_fc_byteorder(&conn), htonl(1) == 1 ? 1 : 0);
    tk_fc_disconnect(&conn);

    // The server blocks what its starter blocked, no more: signals are
    // held only while it is being made.
    EXPECT_NE(blockedSignals(serverPid), "");
    EXPECT_EQ(blockedSignals(serverPid), blockedSignals(getpid()));

    // The server is not a child of ours (a wait for any child never sees
    // it), yet the stop ends it.
    pid_t pid = serverPid;
    errno = 0;
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(dorvAccess_running(watchFd));
    dorvAccess_kill(pid, watchFd);
    EXPECT_TRUE(waitGone(pid, 10000)) << "server " << pid << " still runs";
    serverPid = -1;
    dorvAccess_kill(-1, -1);   // nothing runs: nothing happens
}

TEST_F(AccessLaunchTest, DorvcpCopiesHostFilesBothWays)
{
    ASSERT_EQ(dorvAccess_start(display, window, displayName.c_str(), &serverPid, &watchFd), 0);
    XSync(display, False);

    char dirTemplate[] = "/tmp/access_dorvcp.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    std::string dir = dirTemplate;
    std::string source = dir + "/source";
    std::string content;
    for (int i = 0; i < 20000; i++)
        content += "line " + std::to_string(i) + "\n";
    {
        int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    std::vector<std::string> env = test_env(displayName, {"KAVZQ_DORV_WID=" + std::to_string(window)});

    ProcResult out = proc_run({DORVCP_BIN, source}, env);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_TRUE(out.out == content) << "copied " << out.out.size() << " of " << content.size();

    std::string target = dir + "/target";
    ProcResult in = proc_run({"/bin/sh", "-c", std::string(DORVCP_BIN) + " -w '" + target + "' < '" + source + "'"}, env);
    EXPECT_EQ(in.status, 0) << in.err;
    ProcResult check = proc_run({"/bin/cat", target}, env);
    EXPECT_TRUE(check.out == content);

    ProcResult missing = proc_run({DORVCP_BIN, dir + "/missing"}, env);
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find(strerror(ENOENT)), std::string::npos) << missing.err;

    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}

// The server's lifeline: when the write end that dorv holds closes (as it
// does however dorv ends), the server ends by itself.
TEST_F(AccessLaunchTest, ServerEndsWithItsLifeline)
{
    ASSERT_EQ(dorvAccess_start(display, window, displayName.c_str(), &serverPid, &watchFd), 0);
    ASSERT_GT(serverPid, 0);
    ASSERT_GE(watchFd, 0);
    uint32_t local = 0;
    ASSERT_EQ(tk_fc_display_address(displayName.c_str(), &local), 0);
    uint32_t port = 0;
    XSync(display, False);
    ASSERT_TRUE(readWord(display, window, ZqAtom[ZQ_DORV_PORT], &port));
    TkFcConn conn;
    ASSERT_EQ(tk_fc_connect(&conn, local, static_cast<int>(port), local), 0);

    // Held open, the server runs on; closed, it ends.
    usleep(200000);
    EXPECT_FALSE(processGone(serverPid));
    close(watchFd);
    watchFd = -1;
    EXPECT_TRUE(waitGone(serverPid, 10000)) << "server " << serverPid << " still runs";
    EXPECT_TRUE(raw_at_eof(conn.sock));
    tk_fc_disconnect(&conn);
}

// A server that has ended is never signalled again, even when its id now
// names some other process.
TEST_F(AccessLaunchTest, EndedServerIsNotKilledAgain)
{
    ASSERT_EQ(dorvAccess_start(display, window, displayName.c_str(), &serverPid, &watchFd), 0);
    ASSERT_GT(serverPid, 0);
    EXPECT_TRUE(dorvAccess_running(watchFd));
    kill(serverPid, SIGKILL);
    ASSERT_TRUE(waitGone(serverPid, 10000));
    // Its lifeline tells at once (no reader left).
    EXPECT_FALSE(dorvAccess_running(watchFd));

    // Stand-in for a process that got the server's id meanwhile.
    pid_t unrelated = fork();
    ASSERT_GE(unrelated, 0);
    if (unrelated == 0) {
        pause();
        _exit(0);
    }
    dorvAccess_kill(unrelated, watchFd);
    usleep(200000);
    EXPECT_FALSE(processGone(unrelated)) << "a process that is not the server was killed";
    kill(unrelated, SIGKILL);
    waitpid(unrelated, nullptr, 0);
    serverPid = -1;
}

// With no descriptor to be had, binding fails at once with a report
// instead of trying ports forever.
TEST(AccessBind, NoSocketIsReportedNotRetried)
{
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(err[1], 2);
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
        int port = 0;
        _exit(dorvAccess_bind(&port) == -1 ? 0 : 1);
    }
    close(err[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(text.find("dorv access socket: "), std::string::npos) << text;
}

// A bound port has bit 10 set, and a second server gets a port of its own.
TEST(AccessBind, PortHasBitTenAndTakenPortsAreSkipped)
{
    int first = 0;
    int second = 0;
    int a = dorvAccess_bind(&first);
    ASSERT_GE(a, 0);
    // Same process id, same seed: the first draw is the port just taken.
    int b = dorvAccess_bind(&second);
    ASSERT_GE(b, 0);
    EXPECT_NE(first & 0x400, 0);
    EXPECT_NE(second & 0x400, 0);
    EXPECT_NE(first, second);
    close(a);
    close(b);
}

} // namespace
