// dorv end to end through the terminal stand-in: the daemon runs in this
// process (in its own thread), dorv and the launched command are real
// processes on a private X server.
#include <gtest/gtest.h>

#include "dorvd.h"
#include "proc.h"
#include "xserver.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string dorv = DORV_BIN;
const std::string toolDir = TERMINAL_BIN_DIR;

struct StandIn : ::testing::Test {
    void SetUp() override
    {
        DorvdOptions options;
        options.watchNewWindows = true;
        ASSERT_TRUE(dorvd_open(shared_xserver().local.c_str(), options));
        ASSERT_TRUE(dorvd_start_thread());
    }
    void TearDown() override
    {
        dorvd_stop_thread();
        dorvd_close();
    }
    // Runs dorv with a command on the terminal; returns its result.
    ProcResult run(const std::vector<std::string> &dorvArgs, int timeoutMs = 30000,
                   const std::vector<std::string> &extraEnv = {})
    {
        std::vector<std::string> argv{dorv, "-display", shared_xserver().tcp};
        argv.insert(argv.end(), dorvArgs.begin(), dorvArgs.end());
        std::vector<std::string> env = test_env("", extraEnv);
        env[0] = "PATH=" + toolDir + ":" + env[0].substr(5);
        return proc_run(argv, env, timeoutMs);
    }
};

TEST_F(StandIn, CommandStatusBecomesDorvsStatus)
{
    struct Case {
        std::string script;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"kill -9 $$", 137},
        {"kill -TERM $$", 143},
    };
    for (auto &c : cases) {
        ProcResult r = run({"/bin/sh", "-c", c.script});
        EXPECT_EQ(r.status, c.status) << c.script << "\n" << r.err;
        EXPECT_EQ(r.out, "") << c.script;
    }
}

TEST_F(StandIn, TerminalSeesTheLaunchInItsOrder)
{
    const std::vector<std::string> request{"_KAV_DORV_ENV", "_KAV_DORV_ARG", "_KAV_DORV_CMD",
                                           "_KAV_DORV_LCK", "_KAV_DORV_OPT", "rex notice 1",
                                           "_KAV_DORV_WID"};
    std::vector<std::string> withServer{"_KAV_DORV_HOST", "_KAV_DORV_PORT"};
    withServer.insert(withServer.end(), request.begin(), request.end());
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> log;
    } cases[] = {
        {{"-d"}, request},
        {{"-access", "dorv"}, withServer},
    };
    for (auto &c : cases) {
        dorvd_clear_records();
        // The daemon watches dorv's window from its creation on. To be sure
        // it has started watching before the first launch property is
        // written, it is found only after a pause: dorv creates its window,
        // then looks for the daemon every 2 seconds.
        dorvd_unpublish();
        std::vector<std::string> argv{dorv, "-display", shared_xserver().tcp};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"/bin/sh", "-c", "exit 0"});
        Proc p;
        ASSERT_TRUE(proc_spawn(&p, argv, test_env("")));
        usleep(1000000);
        dorvd_publish();
        ProcResult r;
        proc_wait(&p, 20000, &r);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(dorvd_launch_count(), 1);
        DorvdLaunch launch;
        ASSERT_TRUE(dorvd_get_launch(0, &launch));
        EXPECT_EQ(launch.cmd, "/bin/sh");
        EXPECT_EQ(launch.argv, (std::vector<std::string>{"/bin/sh", "-c", "exit 0"}));
        EXPECT_EQ(dorvd_log_for(launch.window), c.log);
    }
}

TEST_F(StandIn, CommandRunsWithThePublishedEnvironment)
{
    ProcResult r = run({"-zqenv", "GREETING=hello", "/bin/sh", "-c",
                        "test \"$GREETING\" = hello && test -n \"$KAVZQ_DORV_WID\" && "
                        "test \"$KAVZQ_ACCESS\" = 6 && test \"$DORV_VERSION\" = 2 || exit 9"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(StandIn, QuitSignalsReachTheCommand)
{
    struct Case {
        int sig;
        int status;
    } cases[] = {
        {SIGTERM, 42},   // trapped by the command
        {SIGINT, 130},   // not trapped: the command dies of it
        {SIGQUIT, 131},
    };
    char dir[] = "/tmp/dorve2eXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    for (auto &c : cases) {
        // The command says it is ready (its trap set) through a file: its
        // output goes to the terminal, not to dorv.
        std::string ready = std::string(dir) + "/ready" + std::to_string(c.sig);
        std::vector<std::string> argv{dorv, "-display", shared_xserver().tcp, "/bin/sh", "-c",
                                      "trap 'exit 42' TERM; : > " + ready +
                                          "; while :; do sleep 0.05; done"};
        Proc p;
        ASSERT_TRUE(proc_spawn(&p, argv, test_env("")));
        ASSERT_TRUE(dorvd_wait_for([&] { return access(ready.c_str(), F_OK) == 0; }, 10000));
        proc_signal(&p, c.sig);
        ProcResult r;
        proc_wait(&p, 10000, &r);
        EXPECT_EQ(r.status, c.status) << c.sig << "\n" << r.err;
        EXPECT_EQ(r.out, "");
    }
    std::system((std::string("rm -rf ") + dir).c_str());
}

// Distinct quit signals sent to dorv in a burst, closer together than a
// forward takes: repeats of one kind may merge, as the kernel merges them,
// but every kind reaches the command.
TEST_F(StandIn, EveryKindOfABurstOfQuitSignalsReachesTheCommand)
{
    char dir[] = "/tmp/dorve2eXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    std::string script = "for s in INT QUIT TERM; do trap \"echo $s >> " + d + "/got\" $s; done; : > " +
                         d + "/ready; while [ ! -e " + d + "/stop ]; do sleep 0.05; done";
    Proc p;
    ASSERT_TRUE(proc_spawn(&p, {dorv, "-display", shared_xserver().tcp, "/bin/sh", "-c", script},
                           test_env("")));
    ASSERT_TRUE(dorvd_wait_for([&] { return access((d + "/ready").c_str(), F_OK) == 0; }, 10000));
    const int kinds[] = {SIGINT, SIGQUIT, SIGTERM};
    for (int round = 0; round < 3; round++) {
        // 334, 333 and 333 of them, in an order that changes per round.
        for (int i = 0; i < 1000; i++)
            proc_signal(&p, kinds[(i + round) % 3]);
        auto got = [&] {
            std::string text;
            if (FILE *f = fopen((d + "/got").c_str(), "r")) {
                char line[64];
                while (fgets(line, sizeof line, f))
                    text += line;
                fclose(f);
            }
            return text;
        };
        bool all = dorvd_wait_for(
            [&] {
                std::string text = got();
                return text.find("INT\n") != std::string::npos &&
                       text.find("QUIT\n") != std::string::npos &&
                       text.find("TERM\n") != std::string::npos;
            },
            10000);
        EXPECT_TRUE(all) << "round " << round << ", the command saw:\n" << got();
        unlink((d + "/got").c_str());
        // Forwards still under way would land in the next round's file.
        DorvdLaunch launch;
        size_t forwarded = 0;
        dorvd_wait_for(
            [&] {
                size_t before = forwarded;
                usleep(300000);
                for (int i = 0; dorvd_get_launch(i, &launch); i++)
                    forwarded = launch.signals.size();
                return forwarded == before;
            },
            5000);
        unlink((d + "/got").c_str());
    }
    std::system(("touch " + d + "/stop").c_str());
    ProcResult r;
    proc_wait(&p, 10000, &r);
    EXPECT_EQ(r.status, 0) << r.err;
    std::system(("rm -rf " + d).c_str());
}

// One host that does not answer holds up nobody else: while a command's
// rex call waits for its stopped dorv, a second dorv's launch on the same
// display is served at once, and a rex call of its command too.
TEST_F(StandIn, AStoppedHostHoldsUpNoOtherSession)
{
    char dir[] = "/tmp/dorve2eXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string d = dir;
    std::vector<std::string> env = test_env("");
    env[0] = "PATH=" + toolDir + ":" + env[0].substr(5);
    Proc held;
    ASSERT_TRUE(proc_spawn(&held,
                           {dorv, "-display", shared_xserver().tcp, "/bin/sh", "-c",
                            ": > " + d + "/ready; while [ ! -e " + d + "/go ]; do sleep 0.05; done; "
                            ": > " + d + "/calling; dorvrex -t 60 getuid >/dev/null; exit 5"},
                           env));
    ASSERT_TRUE(dorvd_wait_for([&] { return access((d + "/ready").c_str(), F_OK) == 0; }, 10000));
    proc_signal(&held, SIGSTOP);
    std::system(("touch " + d + "/go").c_str());
    ASSERT_TRUE(dorvd_wait_for([&] { return access((d + "/calling").c_str(), F_OK) == 0; }, 10000));
    usleep(300000);   // the call is out and waits for the stopped host

    // The bound only keeps a broken run from hanging; a session that is
    // served independently takes a fraction of a second.
    ProcResult r = run({"/bin/sh", "-c", "dorvrex getuid >/dev/null && exit 7"}, 10000);
    EXPECT_FALSE(r.timedOut) << "the second launch waited for the stopped host";
    EXPECT_EQ(r.status, 7) << r.err;

    proc_signal(&held, SIGCONT);
    ProcResult first;
    proc_wait(&held, 20000, &first);
    EXPECT_EQ(first.status, 5) << first.err;
    std::system(("rm -rf " + d).c_str());
}

TEST_F(StandIn, CommandStartsAProgramOnTheHost)
{
    char dir[] = "/tmp/dorve2eXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string marker = std::string(dir) + "/started";
    ProcResult r = run({"/bin/sh", "-c",
                        "dorvhcmd -e MARK=" + marker + " /bin/sh sh -c 'echo \"$MARK\" > \"$MARK\"' "
                        "&& sleep 0.5"});
    EXPECT_EQ(r.status, 0) << r.err;
    FILE *f = fopen(marker.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char line[256] = {};
    EXPECT_NE(fgets(line, sizeof line, f), nullptr);
    fclose(f);
    EXPECT_EQ(std::string(line), marker + "\n");
    std::system((std::string("rm -rf ") + dir).c_str());
}

} // namespace

namespace {

TEST_F(StandIn, UnresolvableHostNameEndsTheDorvAccessLaunchAsAFailure)
{
    // A private host name that no resolver knows, in a UTS namespace of its own.
    if (system("unshare --uts true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no UTS namespaces here";
    ProcResult r = proc_run({"/usr/bin/unshare", "--uts", "/bin/sh", "-c",
                             "hostname no-such-host.invalid && exec \"$0\" \"$@\"", dorv,
                             "-display", shared_xserver().tcp, "-access", "dorv", "/bin/true"},
                            test_env(""));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("dorv host address entry null: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(dorvd_launch_count(), 0);   // nothing was launched
}

} // namespace
