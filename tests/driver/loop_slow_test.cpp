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

} // namespace
