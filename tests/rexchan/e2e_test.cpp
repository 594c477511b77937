// The rex channel end to end: the real dorv, with its supervision loop and
// call service, serves dorvrex through a daemon's rex client and control
// socket. The daemon is the stand-in, in this process, holding the launch
// instead of running the command; the calls are made by running dorvrex
// with the host window that dorv announced.
#include <gtest/gtest.h>

#include "dorvd.h"
#include "proc.h"
#include "xserver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string &display()
{
    return shared_xserver().tcp;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits for a file that a program started on the host writes.
bool wait_for_file(const std::string &path, int timeoutMs)
{
    struct stat st;
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (stat(path.c_str(), &st) == 0 && st.st_size > 0)
            return true;
        usleep(20000);
    }
    return false;
}

struct HostRun : ::testing::Test {
    bool daemonOpen = false;
    Window hostWin = 0;
    Proc dorv;
    std::string top;   // removed at the end
    std::string dir;   // dorv's working directory, long enough for the reply property

    void SetUp() override
    {
        char tmpl[] = "/tmp/rexchan-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        dir = top + "/a-working-directory-whose-name-needs-the-reply-property";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        DorvdOptions options;
        options.runCommands = false;
        daemonOpen = dorvd_open(display().c_str(), options);
        ASSERT_TRUE(daemonOpen);
        ASSERT_TRUE(dorvd_start_thread());
        ASSERT_TRUE(proc_spawn(&dorv, {DORV_BIN, "-display", display(), "true"},
                               test_env(display()), dir));
        DorvdLaunch launch;
        ASSERT_TRUE(dorvd_wait_for([&launch] { return dorvd_get_launch(0, &launch); }, 20000))
            << dorv.err;
        hostWin = launch.window;
        ASSERT_NE(hostWin, 0u) << dorv.err;
    }

    void TearDown() override
    {
        if (dorv.pid > 0) {
            send_exit(0);
            ProcResult r;
            proc_wait(&dorv, 10000, &r);
        }
        if (daemonOpen)
            dorvd_close();
        if (!top.empty())
            proc_run({"/bin/rm", "-rf", top}, test_env(""));
    }

    // The held command ends: the daemon's exit message makes dorv end with
    // status.
    void send_exit(int status) { EXPECT_TRUE(dorvd_end_launch(hostWin, status)); }

    ProcResult rex(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv = {DORVREX_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return proc_run(argv,
                        test_env(display(), {"KAVZQ_DORV_WID=" + std::to_string(hostWin)}),
                        30000);
    }
};

TEST_F(HostRun, SystemRepliesWithTheWaitStatus)
{
    // The last command is longer than 64 bytes: it travels in the request
    // property.
    std::string padded = "test -n '" + std::string(70, 'x') + "' && exit 4";
    // dorvrex exits with the command's status, as a shell reports it.
    struct Case {
        std::string command, out;
        int status;
    };
    const Case cases[] = {
        {"exit 3", "wait status 0x300 (exit 3)\n", 3},
        {"true", "wait status 0x0 (exit 0)\n", 0},
        {"kill -9 $$", "wait status 0x9 (signal 9)\n", 137},
        {padded, "wait status 0x400 (exit 4)\n", 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        ProcResult r = rex({"system", c.command});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(HostRun, ForkexecStartsTheProgramWithoutWaiting)
{
    ProcResult r = rex({"forkexec", "/bin/sh", "sh", "-c", "echo $$ > started"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.rfind("pid ", 0), 0u) << r.out;
    std::string pid = r.out.substr(4, r.out.size() - 5);
    ASSERT_TRUE(wait_for_file(dir + "/started", 10000));
    EXPECT_EQ(read_file(dir + "/started"), pid + "\n");

    // FORKEXECVP searches PATH for a name without a slash.
    r = rex({"forkexecvp", "sh", "sh", "-c", "echo vp > searched"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(wait_for_file(dir + "/searched", 10000));
}

TEST_F(HostRun, AChildWhoseExecFailsSaysSo)
{
    // FORKEXEC does not search PATH: "sh" alone is not found. The reply is
    // still a success with the child's pid; the child reports on dorv's
    // standard error.
    ProcResult r = rex({"forkexec", "sh", "sh", "-c", "exit 0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("pid ", 0), 0u) << r.out;
    EXPECT_TRUE(proc_read_until(&dorv, "FATAL ERROR\n", 10000)) << dorv.err;
}

TEST_F(HostRun, WaitpidWithAndWithoutNoHang)
{
    ProcResult r = rex({"forkexec", "/bin/sleep", "sleep", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string pid = r.out.substr(4, r.out.size() - 5);
    r = rex({"waitpid", pid, "nohang"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pid 0 wait status 0x0 (exit 0)\n");
    r = rex({"waitpid", pid});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "pid " + pid + " wait status 0x0 (exit 0)\n");
    // Nothing left to wait for: ECHILD, code 10, told by its text.
    r = rex({"waitpid", pid});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dorvrex: waitpid " + pid + ": " + strerror(ECHILD) + "\n");
}

TEST_F(HostRun, FileAndUserCalls)
{
    // The working directory's reply is longer than 64 bytes: it comes in
    // the reply property after notice 7.
    ProcResult r = rex({"getcwd"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, dir + "\n");
    ASSERT_GT(dir.size() + 2, 64u);

    r = rex({"mkdir", "made", "750"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
    struct stat st;
    ASSERT_EQ(stat((dir + "/made").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    r = rex({"mkdir", "made", "750"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dorvrex: mkdir made: " + std::string(strerror(EEXIST)) + "\n");

    r = rex({"getuid"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "uid " + std::to_string(getuid()) + "\n");

    // A call the host does not serve.
    r = rex({"raw", "02"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "ff 00 00 00 5c\n");
}

TEST_F(HostRun, TheExitNoticeClosesTheChannel)
{
    ASSERT_EQ(rex({"getuid"}).status, 0);
    send_exit(7);
    ProcResult d;
    proc_wait(&dorv, 10000, &d);
    EXPECT_EQ(d.status, 7) << d.err;
    ProcResult r = rex({"-t", "2", "getuid"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no reply"), std::string::npos) << r.err;
}

} // namespace
