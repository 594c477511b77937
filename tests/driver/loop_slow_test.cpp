// The keepalive, watched through a relaying proxy in front of the X server.
// These take tens of seconds: the shortest idle period is 6 seconds
// (-timeout 1). The idle limit itself is checked end to end with access
// "dorv" (tests/access/access_e2e_slow_test.cpp), where the file access
// server must end with the run too.
#include "loop_support.h"

#include <sys/wait.h>

namespace {

bool still_running(pid_t pid)
{
    return waitpid(pid, nullptr, WNOHANG) == 0;
}

TEST(Keepalive, GoesOutEachIdlePeriodAndComesBack)
{
    intern_atoms();
    XProxy proxy;
    ASSERT_TRUE(xproxy_start(&proxy, shared_xserver().number, ZqAtom[ZQ_DORV_SIG]));
    DorvRunning run;
    ASSERT_TRUE(start(&run, {dorv_bin(), "-display", proxy.name, "-timeout", "1", "cmd"}));
    // One keepalive after the first idle period; it comes back, the idle
    // count starts again, and the next one follows a period later.
    EXPECT_EQ(xproxy_count(&proxy, 1, 9000), 1);
    EXPECT_EQ(xproxy_count(&proxy, 1, 9000), 1);
    EXPECT_TRUE(still_running(run.p.pid));
    ProcResult r;
    EXPECT_EQ(finish(&run, 0, &r), 0);
    EXPECT_EQ(r.out, "");
    xproxy_stop(&proxy);
}

TEST(Keepalive, NoneWithTimeoutZero)
{
    intern_atoms();
    XProxy proxy;
    ASSERT_TRUE(xproxy_start(&proxy, shared_xserver().number, ZqAtom[ZQ_DORV_SIG]));
    DorvRunning run;
    ASSERT_TRUE(start(&run, {dorv_bin(), "-display", proxy.name, "-timeout", "0", "cmd"}));
    EXPECT_EQ(xproxy_count(&proxy, 1, 8000), 0);
    ProcResult r;
    EXPECT_EQ(finish(&run, 0, &r), 0);
    xproxy_stop(&proxy);
}

TEST(Forward, ASignalNeverTakenHoldsTheLoopForOnePeriodOnly)
{
    // The terminal's X server relays, but nothing there takes the signal.
    // After one period (6 seconds) dorv is back in its loop: it forwards a
    // later signal and acts on the exit message.
    DorvRunning run;
    ASSERT_TRUE(start(&run, {dorv_bin(), "-display", shared_xserver().tcp, "-timeout", "1", "cmd"}));
    // The stand-in takes every signal; held, it plays a daemon that has
    // stopped taking them, and the test's connection watches instead.
    standin_hold(&run);
    proc_signal(&run.p, SIGINT);
    long value = 0;
    ASSERT_TRUE(next_signal(run.peer, run.w, 2000, &value));
    EXPECT_EQ(value, SIGINT);
    sleep(8);
    proc_signal(&run.p, SIGTERM);
    ASSERT_TRUE(next_signal(run.peer, run.w, 5000, &value)) << "dorv still waits for the first signal";
    EXPECT_EQ(value, SIGTERM);
    take_signal(run.peer, run.w);
    standin_resume();
    ProcResult r;
    EXPECT_EQ(finish(&run, 7, &r), 7);
    EXPECT_EQ(r.out, "");
}

} // namespace
