// dorv with access "dorv" against a terminal stand-in that only publishes
// its window and answers the launch: the file access server's address and
// port reach the terminal, serve a host file to a connection from the
// display's address, and the server is gone once dorv has ended.
#include "access_e2e.h"

namespace {

TEST(AccessEndToEnd, PublishedServerServesAndEndsWithTheExitMessage)
{
    ServedRun run;
    servedRun(shared_xserver(), {}, [](FakeDaemon *d, Window own) { fake_send_exit(d, own, 5); },
              &run);
    ASSERT_GT(run.server, 0);
    EXPECT_EQ(run.result.status, 5) << run.result.err;
    EXPECT_EQ(run.result.out, "");
    bool gone = waitGone(run.server, 10000);
    EXPECT_TRUE(gone) << "server " << run.server << " still runs";
    if (!gone)
        kill(run.server, SIGKILL);

    FcConn conn;
    EXPECT_NE(fc_connect(&conn, 0x7F000001, run.port, 0x7F000001), 0);
}

} // namespace
