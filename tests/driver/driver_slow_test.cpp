// dorv's slow paths: giving up on a daemon that never appears.
#include <gtest/gtest.h>

#include "proc.h"
#include "xserver.h"

namespace {

TEST(DaemonLookupSlow, MissingDaemonIsFatalAfterNineAttempts)
{
    // No daemon is published on the local server. dorv must give up on its own and report on
    // standard error before proc_run's 40000 limit; timedOut being false shows that it did.
    ProcResult r = proc_run({DORV_BIN, "c"}, test_env(shared_xserver().local), 40000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.err,
              "\nFatal error!\nNo Dorvd window id property on the root window.\n"
              "Check to see that dorvd is running.\n"
              "For v6.1 servers, use the remote config. command \"start DORVD YES\".\n"
              "For earlier servers, use the remote config. command \"run_dorvd YES\".\n");
    EXPECT_EQ(r.out, "");
}

} // namespace
