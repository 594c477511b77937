// dorv with access "dorv" whose terminal stops answering: at the idle
// limit dorv ends with status 1 and takes its file access server with it.
#include "access_e2e.h"

namespace {

TEST(AccessEndToEndSlow, ServerEndsAtTheIdleLimit)
{
    // A server of its own, since it is frozen.
    TestXServer x;
    ASSERT_TRUE(xserver_start(&x));
    ServedRun run;
    // -timeout 1: periods of 6 seconds, the end after 11 of them. The
    // command is let go once the X server runs again.
    servedRun(x, {"-timeout", "1"}, [&x](const ServedRun &) { kill(x.pid, SIGSTOP); }, &run,
              [&x, &run]() {
                  kill(x.pid, SIGCONT);
                  writeWhole(run.dir + "/go", "");
              });
    EXPECT_EQ(run.result.status, 1) << run.result.err;
    ASSERT_GT(run.server, 0);
    bool gone = waitGone(run.server, 10000);
    EXPECT_TRUE(gone) << "server " << run.server << " still runs";
    if (!gone)
        kill(run.server, SIGKILL);
    xserver_stop(&x);
    removeRunDir(run);
}

} // namespace
