// The rex channel through the whole terminal stand-in: dorv launches a
// shell script on the terminal (the daemon runs in this process, in its own
// thread), and the script makes its calls on the host with dorvrex, which
// reaches the daemon's rex client through the control socket.
#include <gtest/gtest.h>

#include "dorvd.h"
#include "proc.h"
#include "xserver.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct StandIn : ::testing::Test {
    std::string top;   // removed at the end
    std::string dir;   // dorv's working directory, long enough for the reply property

    void SetUp() override
    {
        char tmpl[] = "/tmp/rexchan-standin-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top = tmpl;
        dir = top + "/a-working-directory-whose-name-needs-the-reply-property";
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_TRUE(dorvd_open(shared_xserver().local.c_str()));
        ASSERT_TRUE(dorvd_start_thread());
    }
    void TearDown() override
    {
        dorvd_stop_thread();
        dorvd_close();
        if (!top.empty())
            proc_run({"/bin/rm", "-rf", top}, test_env(""));
    }

    // Runs script on the terminal through dorv; the command's output goes
    // to the terminal, so the script writes what it wants checked to files
    // in the working directory.
    ProcResult run(const std::string &script)
    {
        std::vector<std::string> env = test_env("");
        env[0] = "PATH=" + std::string(TERMINAL_BIN_DIR) + ":" + env[0].substr(5);
        return proc_run({DORV_BIN, "-display", shared_xserver().tcp, "/bin/sh", "-c", script},
                        env, 60000, dir);
    }
};

TEST_F(StandIn, ATerminalScriptRunsCommandsAndProgramsOnTheHost)
{
    ProcResult r = run("cd " + top + " || exit 20\n"
                       "dorvrex system 'exit 3' > system.out\n"
                       "echo $? > system.status\n"
                       "dorvrex getcwd > cwd.out || exit 22\n"
                       "dorvrex forkexec /bin/sleep sleep 3 > fork.out || exit 23\n"
                       "pid=$(sed 's/^pid //' fork.out)\n"
                       "dorvrex waitpid $pid nohang > nohang.out || exit 24\n"
                       "dorvrex waitpid $pid > wait.out || exit 25\n"
                       "echo $pid > pid.out\n"
                       "dorvrex raw 02 > raw.out\n"
                       "echo $? > raw.status\n"
                       "exit 6\n");
    // The script's own status comes back as dorv's.
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_EQ(read_file(top + "/system.out"), "wait status 0x300 (exit 3)\n");
    EXPECT_EQ(read_file(top + "/system.status"), "3\n");
    EXPECT_EQ(read_file(top + "/cwd.out"), dir + "\n");
    std::string pid = read_file(top + "/pid.out");
    ASSERT_FALSE(pid.empty());
    pid.pop_back();
    EXPECT_EQ(read_file(top + "/nohang.out"), "pid 0 wait status 0x0 (exit 0)\n");
    EXPECT_EQ(read_file(top + "/wait.out"), "pid " + pid + " wait status 0x0 (exit 0)\n");
    EXPECT_EQ(read_file(top + "/raw.out"), "ff 00 00 00 5c\n");
    EXPECT_EQ(read_file(top + "/raw.status"), "1\n");
}

TEST_F(StandIn, AProgramThatCannotBeStartedReportsOnTheHost)
{
    ProcResult r = run("dorvrex forkexec /nonexistent/program program > /dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    // The child's message reaches dorv's standard error; its status (127)
    // is collected by dorv itself.
    EXPECT_NE(r.err.find("FATAL ERROR\n"), std::string::npos) << r.err;
}

} // namespace
