// Forwarding quit signals to the terminal, and what the loop keeps doing
// around a forward: every signal reaches the terminal promptly whenever it
// arrives, signals during a forward are forwarded next, and signals that
// arrive while the loop is busy are forwarded once per kind, in the order
// the kinds first came. The
// stand-in takes the signals, except where a forward must stay open while
// something else happens: there its pump is held and the test's own
// connection plays the terminal's part.
#include "bytes.h"
#include "loop_support.h"
#include "rex_peer.h"

#include <random>
#include <sys/wait.h>

namespace {

TEST(Forward, ASignalAtAnyMomentReachesTheTerminalWithinASecond)
{
    // No idle period: a signal the loop missed would wait for the next
    // input, which never comes.
    DorvRunning run;
    ASSERT_TRUE(start(&run, {dorv_bin(), "-display", shared_xserver().tcp, "-timeout", "0", "cmd"}));
    std::mt19937 rng(20240607);
    std::uniform_int_distribution<int> delay(0, 600);
    const int signals[] = {SIGINT, SIGQUIT, SIGTERM};
    for (int i = 0; i < 300; i++) {
        // Mostly wake the loop first, so that the signal often lands while
        // it finishes that event and turns to wait again.
        if (i % 4 != 3) {
            ZqSendClientMessageInt(run.peer, run.w, ZqAtom[ZQ_DORV_KILL], 0);
            XFlush(run.peer);
        }
        usleep(static_cast<useconds_t>(delay(rng)));
        int sig = signals[i % 3];
        proc_signal(&run.p, sig);
        size_t taken = static_cast<size_t>(i) + 1;
        ASSERT_TRUE(standin_wait_signals(run.w, taken, 1000)) << "signal " << i << " was not forwarded";
        std::vector<long> seen = standin_signals(run.w);
        ASSERT_EQ(seen.size(), taken) << "signal " << i;
        EXPECT_EQ(seen.back(), sig) << "signal " << i;
    }
    ProcResult r;
    EXPECT_EQ(finish(&run, 0, &r), 0);
    EXPECT_EQ(r.out, "");
}

TEST(Forward, TwoSignalsDuringOneForwardAreBothForwardedInOrder)
{
    DorvRunning run;
    ASSERT_TRUE(start(&run, {dorv_bin(), "-display", shared_xserver().tcp, "cmd"}));
    standin_hold(&run);
    proc_signal(&run.p, SIGINT);
    long value = 0;
    ASSERT_TRUE(next_signal(run.peer, run.w, 2000, &value));
    EXPECT_EQ(value, SIGINT);
    // dorv now waits for the terminal to take the first; a second arrives.
    proc_signal(&run.p, SIGTERM);
    usleep(300000);
    take_signal(run.peer, run.w);
    ASSERT_TRUE(next_signal(run.peer, run.w, 2000, &value)) << "the second signal was lost";
    EXPECT_EQ(value, SIGTERM);
    take_signal(run.peer, run.w);
    EXPECT_FALSE(next_signal(run.peer, run.w, 500, &value)) << "forwarded again: " << value;
    standin_resume();
    ProcResult r;
    EXPECT_EQ(finish(&run, 0, &r), 0);
}

TEST(Forward, SignalsWhileTheLoopIsBusyAreForwardedOncePerKindInOrder)
{
    // A remote waitpid holds the loop for a second; SIGTERM, SIGINT and
    // their repeats arrive meanwhile. When the call ends each kind is
    // forwarded once, SIGTERM first: a later SIGINT must not make the
    // command miss the request to terminate.
    DorvRunning run;
    RexPeer peer;
    ASSERT_TRUE(start_with_rex(&run, &peer, {dorv_bin(), "-display", shared_xserver().tcp, "cmd"}));
    const char *const sleepArgs[] = {"sleep", "1"};
    RexRequest fork{};
    fork.call = SYSCALL_FORKEXEC;
    fork.str[0] = "/bin/sleep";
    fork.argc = 2;
    fork.argv = sleepArgs;
    rex_peer_send(run.peer, &peer, rex_request(fork));
    std::vector<unsigned char> reply;
    ASSERT_TRUE(rex_peer_reply(run.peer, &peer, &reply, 5000));
    ASSERT_EQ(reply.size(), 9u);
    ASSERT_EQ(reply[0], 0);
    RexRequest wait{};
    wait.call = SYSCALL_WAITPID;
    wait.num[0] = static_cast<int32_t>(ZqGetBE32(reply.data() + 1));
    rex_peer_send(run.peer, &peer, rex_request(wait));
    usleep(200000);
    const int burst[] = {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGINT};
    for (int sig : burst) {
        proc_signal(&run.p, sig);
        usleep(50000);
    }
    ASSERT_TRUE(rex_peer_reply(run.peer, &peer, &reply, 10000));
    EXPECT_EQ(reply[0], 0);
    ASSERT_TRUE(standin_wait_signals(run.w, 2, 2000));
    usleep(700000);   // a third forward would show by now
    EXPECT_EQ(standin_signals(run.w), (std::vector<long>{SIGTERM, SIGINT}));
    ProcResult r;
    EXPECT_EQ(finish(&run, 0, &r), 0);
}

TEST(Forward, AHostCommandRequestedDuringAForwardIsStartedOnce)
{
    TempDir dir;
    DorvRunning run;
    ASSERT_TRUE(start(&run, {dorv_bin(), "-display", shared_xserver().tcp, "cmd"}));
    standin_hold(&run);
    proc_signal(&run.p, SIGINT);
    long value = 0;
    ASSERT_TRUE(next_signal(run.peer, run.w, 2000, &value));
    // While dorv waits for the signal to be taken, the terminal asks for a
    // host command.
    Display *d = run.peer;
    std::string sh = "/bin/sh";
    std::string args = std::string("sh") + '\0' + "-c" + '\0' + "echo ran >> " + dir.path + "/ran" + '\0';
    XChangeProperty(d, run.w, ZqAtom[ZQ_DORV_HCMD], XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(sh.c_str()), static_cast<int>(sh.size() + 1));
    XChangeProperty(d, run.w, ZqAtom[ZQ_DORV_HARG], XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(args.data()), static_cast<int>(args.size()));
    XChangeProperty(d, run.w, ZqAtom[ZQ_DORV_HENV], XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>("A=1"), 4);
    static const unsigned char lock = 0;
    XChangeProperty(d, run.w, ZqAtom[ZQ_DORV_HLCK], XA_STRING, 8, PropModeReplace, &lock, 1);
    XSync(d, False);
    usleep(300000);
    take_signal(run.peer, run.w);
    standin_resume();
    ASSERT_TRUE(wait_for_file(dir.path + "/ran")) << "the request was lost";
    usleep(500000);   // a second start would show here
    EXPECT_EQ(read_file(dir.path + "/ran"), "ran\n");
    unsigned char *data = nullptr;
    unsigned long n = 0;
    ZqGetPropertyData(d, run.w, ZqAtom[ZQ_DORV_HLCK], False, AnyPropertyType, &data, &n);
    EXPECT_EQ(data, nullptr) << "the request was not taken";
    if (data != nullptr)
        XFree(data);
    ProcResult r;
    EXPECT_EQ(finish(&run, 0, &r), 0);
}

} // namespace
