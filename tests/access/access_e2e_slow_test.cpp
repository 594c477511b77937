// dorv with access "dorv" whose terminal stops answering: dorv reaches the
// X server through a relaying proxy that stops relaying, while the
// stand-in's daemon, connected directly, runs on. At the idle limit, and
// not before, dorv ends with status 1 and takes its file access server
// with it. This takes over a minute: -timeout 1 makes idle periods of 6
// seconds, and the run ends after 11 of them.
#include "access_e2e.h"
#include "xproxy.h"

namespace {

TEST(AccessEndToEndSlow, RunAndServerEndAtTheIdleLimitWhenTheTerminalStopsAnswering)
{
    const TestXServer &x = shared_xserver();
    XProxy proxy;
    ASSERT_TRUE(xproxy_start(&proxy, x.number, None));
    ServedRun run;
    run.display = proxy.name;
    bool runningBeforeTheLimit = false;
    // The command is let go once the proxy relays again.
    servedRun(
        x, {"-timeout", "1"},
        [&](const ServedRun &r) {
            xproxy_pause(&proxy, true);
            sleep(30);   // 5 periods: well inside the limit
            runningBeforeTheLimit = !processGone(r.dorv);
        },
        &run,
        [&]() {
            xproxy_pause(&proxy, false);
            writeWhole(run.dir + "/go", "");
        });
    EXPECT_TRUE(runningBeforeTheLimit);
    EXPECT_EQ(run.result.status, 1) << run.result.err;
    EXPECT_EQ(run.result.out, "");
    ASSERT_GT(run.server, 0);
    bool gone = waitGone(run.server, 10000);
    EXPECT_TRUE(gone) << "server " << run.server << " still runs";
    if (!gone)
        kill(run.server, SIGKILL);
    xproxy_stop(&proxy);
    removeRunDir(run);
}

} // namespace
