// dorv with access "dorv" and the terminal stand-in: the published address
// and port reach the server from the display's address, the command reads
// a host file through it, and the server is gone once the exit message
// has ended dorv.
#include "access_e2e.h"
#include "xproxy.h"

#include <algorithm>

namespace {

TEST(AccessEndToEnd, PublishedServerServesAndEndsWithTheExitMessage)
{
    ServedRun run;
    servedRun(shared_xserver(), {},
              [](const ServedRun &r) { writeWhole(r.dir + "/go", ""); }, &run);
    EXPECT_EQ(run.host, ownAddress());
    EXPECT_NE(run.port & 0x400, 0u);
    EXPECT_LE(run.port, 0xFFFFu);
    EXPECT_EQ(run.result.status, 7) << run.result.err;
    EXPECT_EQ(run.result.out, "");
    ASSERT_GT(run.server, 0);
    bool gone = waitGone(run.server, 10000);
    EXPECT_TRUE(gone) << "server " << run.server << " still runs";
    if (!gone)
        kill(run.server, SIGKILL);
    TkFcConn conn;
    EXPECT_NE(tk_fc_connect(&conn, 0x7F000001, static_cast<int>(run.port), 0x7F000001), 0);
    removeRunDir(run);
}

// However dorv ends, its server ends with it: killed outright, or when
// its X server goes away (the connection to a relaying proxy in front of
// the X server breaks, while the terminal's daemon keeps its own).
TEST(AccessEndToEnd, ServerEndsWhenDorvIsKilled)
{
    ServedRun run;
    servedRun(shared_xserver(), {}, [](const ServedRun &r) { kill(r.dorv, SIGKILL); }, &run,
              [&run] { writeWhole(run.dir + "/go", ""); });
    EXPECT_EQ(run.result.status, 128 + SIGKILL);
    ASSERT_GT(run.server, 0);
    bool gone = waitGone(run.server, 10000);
    EXPECT_TRUE(gone) << "server " << run.server << " outlives dorv";
    if (!gone)
        kill(run.server, SIGKILL);
    removeRunDir(run);
}

TEST(AccessEndToEnd, ServerEndsWhenDorvLosesItsXServer)
{
    XProxy proxy;
    ASSERT_TRUE(xproxy_start(&proxy, shared_xserver().number, 0));
    ServedRun run;
    servedRun(shared_xserver(), {}, [&proxy](const ServedRun &) { xproxy_stop(&proxy); }, &run,
              [&run] { writeWhole(run.dir + "/go", ""); }, "", proxy.name);
    EXPECT_EQ(run.result.status, 1) << run.result.err;
    ASSERT_GT(run.server, 0);
    bool gone = waitGone(run.server, 10000);
    EXPECT_TRUE(gone) << "server " << run.server << " outlives dorv";
    if (!gone)
        kill(run.server, SIGKILL);
    xproxy_stop(&proxy);
    removeRunDir(run);
}

// A wait for any child that the terminal asks of dorv does not wait for
// dorv's own file access server: with no program started, it fails at
// once with ECHILD (10 on the terminal), as it does without the server.
TEST(AccessEndToEnd, WaitForAnyChildDoesNotSeeTheServer)
{
    // The command records dorvrex's answer and its exit status, one line
    // each, in report.
    const std::string report = "/tmp/access_e2e_waitpid." + std::to_string(getpid());
    unlink(report.c_str());
    const std::string wait = std::string(DORVREX_BIN) + " -t 20 waitpid -1 0 > " + report +
                             " 2>&1; echo $? >> " + report;
    auto lines = [&] {
        std::string text = readWhole(report);
        return std::count(text.begin(), text.end(), '\n');
    };
    std::string answer;
    ServedRun run;
    servedRun(shared_xserver(), {},
              [&](const ServedRun &r) {
                  dorvd_wait_for([&] { return lines() >= 2; }, 30000);
                  answer = readWhole(report);
                  writeWhole(r.dir + "/go", "");
              },
              &run, {}, wait);
    EXPECT_EQ(answer, "dorvrex: waitpid -1: No child processes\n1\n");
    EXPECT_EQ(run.result.status, 7) << run.result.err;
    unlink(report.c_str());
    removeRunDir(run);
}

} // namespace
