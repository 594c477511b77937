// dorv's supervision loop against a fake daemon: exit statuses, signal
// forwarding, host commands, and hostile traffic from the terminal side.
#include "fake_daemon.h"

#include "loop_support.h"

namespace {

TEST(Loop, ExitStatusesPassThroughAndTheWindowGoes)
{
    for (long status : {0L, 3L, 137L, 255L}) {
        DorvRunning run;
        ASSERT_TRUE(start(&run, {dorv_bin(), "-display", shared_xserver().tcp, "cmd"}));
        Window w = run.w;
        Display *peer = XOpenDisplay(shared_xserver().local.c_str());
        ProcResult r;
        EXPECT_EQ(finish(&run, status, &r), status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(window_exists(peer, w));
        XCloseDisplay(peer);
    }
}

TEST(Loop, QuitSignalsAreForwarded)
{
    DorvRunning run;
    ASSERT_TRUE(start(&run, {dorv_bin(), "-display", shared_xserver().tcp, "cmd"}));
    SigWatch seen;
    for (int sig : {SIGTERM, SIGQUIT, SIGINT}) {
        proc_signal(&run.p, sig);
        fake_serve_signals(&run.d, run.w, 700, &seen);
    }
    EXPECT_EQ(seen.values, (std::vector<long>{15, 3, 2}));
    ProcResult r;
    EXPECT_EQ(finish(&run, 0, &r), 0);
    EXPECT_EQ(r.out, "");
}

TEST(Loop, TwoInterruptsBeforeForwardingAreForwardedOnce)
{
    XProxy proxy;
    FakeDaemon probe;
    ASSERT_TRUE(fake_open(&probe, shared_xserver().local));   // interns the atoms
    fake_close(&probe);
    ASSERT_TRUE(xproxy_start(&proxy, shared_xserver().number, ZqAtom[ZQ_DORV_SIG]));
    DorvRunning run;
    ASSERT_TRUE(start(&run, {dorv_bin(), "-display", proxy.name, "cmd"}));
    xproxy_pause(&proxy, true);
    usleep(200000);
    proc_signal(&run.p, SIGINT);
    usleep(100000);
    proc_signal(&run.p, SIGINT);
    usleep(300000);
    xproxy_pause(&proxy, false);
    SigWatch seen;
    fake_serve_signals(&run.d, run.w, 2000, &seen);
    EXPECT_EQ(seen.values, (std::vector<long>{2}));
    ProcResult r;
    EXPECT_EQ(finish(&run, 0, &r), 0);
    xproxy_stop(&proxy);
}

TEST(Loop, InterruptInheritedAsIgnoredIsNotForwarded)
{
    DorvRunning run;
    // The shell ignores SIGINT and hands that on to dorv through exec.
    ASSERT_TRUE(start(&run, {"/bin/sh", "-c", "trap '' INT; exec \"$0\" \"$@\"", dorv_bin(),
                             "-display", shared_xserver().tcp, "cmd"}));
    SigWatch seen;
    proc_signal(&run.p, SIGINT);
    fake_serve_signals(&run.d, run.w, 1000, &seen);
    EXPECT_TRUE(seen.values.empty());
    proc_signal(&run.p, SIGTERM);
    fake_serve_signals(&run.d, run.w, 1000, &seen);
    EXPECT_EQ(seen.values, (std::vector<long>{15}));
    ProcResult r;
    EXPECT_EQ(finish(&run, 0, &r), 0);
}

TEST(HostCommands, StartWithExactlyTheRequestedVectorAndEnvironment)
{
    TempDir dir;
    DorvRunning run;
    ASSERT_TRUE(start(&run, {dorv_bin(), "-display", shared_xserver().tcp, "cmd"}));
    std::string sh = "/bin/sh";
    std::string script = "printf '%s\\n' \"$0\" \"$@\" > " + dir.path + "/args; exec /usr/bin/env > " +
                         dir.path + "/env";
    ASSERT_TRUE(fake_host_command(&run.d, run.w, &sh, {"sh", "-c", script, "zero", "one two"},
                                  {"A=1", "KAVZQ_ACCESS=10", "B=x=y"}));
    ASSERT_TRUE(wait_for_file(dir.path + "/env"));
    EXPECT_EQ(read_file(dir.path + "/args"), "zero\none two\n");
    // The user had no access setting: the terminal's entry is removed.
    EXPECT_EQ(env_lines(dir.path + "/env"), (std::vector<std::string>{"A=1", "B=x=y"}));
    ProcResult r;
    EXPECT_EQ(finish(&run, 0, &r), 0);
    EXPECT_EQ(r.out, "");
}

TEST(HostCommands, UserAccessSettingIsGivenBack)
{
    TempDir dir;
    DorvRunning run;
    ASSERT_TRUE(start(&run, {dorv_bin(), "-display", shared_xserver().tcp, "cmd"},
                      test_env("", {"KAVZQ_ACCESS=tftp"})));
    std::string sh = "/bin/sh";
    ASSERT_TRUE(fake_host_command(&run.d, run.w, &sh,
                                  {"sh", "-c", "exec /usr/bin/env > " + dir.path + "/env"},
                                  {"Z=1"}));
    ASSERT_TRUE(wait_for_file(dir.path + "/env"));
    EXPECT_EQ(env_lines(dir.path + "/env"), (std::vector<std::string>{"Z=1", "KAVZQ_ACCESS=tftp"}));
    ProcResult r;
    EXPECT_EQ(finish(&run, 0, &r), 0);
}

TEST(HostCommands, BareNameIsSearchedAlongTheRequestedPath)
{
    TempDir dir;
    std::string tool = dir.path + "/bin/mytool";
    mkdir((dir.path + "/bin").c_str(), 0755);
    {
        std::ofstream f(tool);
        f << "#!/bin/sh\necho \"$0 $1\" >> " << dir.path << "/ran\n";
    }
    chmod(tool.c_str(), 0755);
    DorvRunning run;
    ASSERT_TRUE(start(&run, {dorv_bin(), "-display", shared_xserver().tcp, "cmd"}));
    std::string name = "mytool";
    ASSERT_TRUE(fake_host_command(&run.d, run.w, &name, {"mytool", "arg"},
                                  {"PATH=/nonexistent:" + dir.path + "/bin"}));
    ASSERT_TRUE(wait_for_file(dir.path + "/ran"));
    usleep(500000);   // a second start (from the HLCK deletion notice) would show here
    EXPECT_EQ(read_file(dir.path + "/ran"), tool + " arg\n");
    ProcResult r;
    EXPECT_EQ(finish(&run, 0, &r), 0);
}

TEST(HostCommands, MissingProgramLeavesNoProcessAndNoCommandStartsNothing)
{
    DorvRunning run;
    ASSERT_TRUE(start(&run, {dorv_bin(), "-display", shared_xserver().tcp, "cmd"}));
    std::string missing = "/nonexistent/program";
    ASSERT_TRUE(fake_host_command(&run.d, run.w, &missing, {"program"}, {}));
    ASSERT_TRUE(fake_host_command(&run.d, run.w, nullptr, {"sh"}, {}));   // no HCMD at all
    usleep(800000);
    EXPECT_TRUE(children_of(run.p.pid).empty());   // ended and collected, nothing else started
    fake_send_exit(&run.d, run.w, 0);
    ProcResult r;
    proc_wait(&run.p, 10000, &r);
    fake_close(&run.d);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("/nonexistent/program"), std::string::npos) << r.err;
}

} // namespace
