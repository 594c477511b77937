// The terminal stand-in's rex client against a host program that runs the
// real framing and channel code (with the stand-in call service) in a child
// process on its own X connection, as dorv would; and dorvrex through the
// control socket of the stand-in, which runs in this process.
#include <gtest/gtest.h>

#include "dorvd.h"
#include "fake_sys.h"
#include "proc.h"
#include "rex.h"
#include "rexclient.h"
#include "rexctl.h"
#include "xserver.h"
#include "zq.h"

#include <X11/Xatom.h>

#include <csignal>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void write_window(int fd, Window w)
{
    unsigned long v = w;
    ssize_t n = write(fd, &v, sizeof v);
    (void)n;
}

// The next window reported on fd, or 0 after timeoutMs.
Window read_window(int fd, int timeoutMs = 20000)
{
    unsigned long v = 0;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1 || read(fd, &v, sizeof v) != static_cast<ssize_t>(sizeof v))
        return 0;
    return v;
}

void end_child(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGCONT);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

const char *displayName()
{
    return shared_xserver().local.c_str();
}

// The host program's side, as the supervision loop drives the channel: rex
// events and the request property go to rex_recv_pkt; the exit message
// ends the run with notice 6.
[[noreturn]] void run_host(Window daemonWin, int reportFd)
{
    Display *d = XOpenDisplay(displayName());
    if (d == nullptr)
        _exit(3);
    ZqInternAtoms(d);
    Window own = ZqCreatePropWindow(d);
    XSelectInput(d, own, PropertyChangeMask);
    dorvCtx = {d, daemonWin, own, 0, 0};
    rex_send_AuthInfo();
    write_window(reportFd, own);
    close(reportFd);
    for (;;) {
        XEvent e;
        XNextEvent(d, &e);
        if (e.type == ClientMessage && e.xclient.message_type == 9) {
            rex_recv_pkt(reinterpret_cast<unsigned char *>(e.xclient.data.b), 20);
        } else if (e.type == ClientMessage && e.xclient.message_type == ZqAtom[ZQ_DORV_EXIT]) {
            rex_send_dorvExit();
            XDestroyWindow(d, own);
            XSync(d, True);
            _exit(0);
        } else if (e.type == PropertyNotify && e.xproperty.atom == ZqAtom[ZQ_REXD_REQ_DATA] &&
                   e.xproperty.state == PropertyNewValue) {
            Atom type;
            int format;
            unsigned long n, after;
            unsigned char *data = nullptr;
            XGetWindowProperty(d, own, ZqAtom[ZQ_REXD_REQ_DATA], 0, 1024, False,
                               AnyPropertyType, &type, &format, &n, &after, &data);
            if (data != nullptr) {
                if (format == 8)
                    rex_recv_pkt(data, static_cast<int>(n));
                XFree(data);
            }
        }
    }
}

pid_t fork_host(Window daemonWin, Window *hostWin)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        run_host(daemonWin, fds[1]);
    }
    close(fds[1]);
    *hostWin = read_window(fds[0]);
    close(fds[0]);
    return pid;
}

void send_exit(Display *d, Window hostWin)
{
    ZqSendClientMessageInt(d, hostWin, XInternAtom(d, "_KAV_DORV_EXIT", False), 0);
    XSync(d, False);
}

// A request of the given length that asks the stand-in service for a reply
// of replyLength bytes (see fake_sys.h).
Bytes sized_request(int length, int replyLength)
{
    Bytes r(static_cast<size_t>(length));
    for (int i = 0; i < length; i++)
        r[static_cast<size_t>(i)] = static_cast<unsigned char>((i * 13 + 5) & 0xFF);
    r[0] = 0xE1;
    r[1] = static_cast<unsigned char>(replyLength >> 8);
    r[2] = static_cast<unsigned char>(replyLength & 0xFF);
    return r;
}

// The stand-in without its pump thread: the test pumps it itself, or not
// at all while a call waits, and may use its connection (term) directly.
struct Client : ::testing::Test {
    Display *term = nullptr;
    Window rexWin = 0, daemonWin = 0, hostWin = 0;
    pid_t hostPid = -1;

    void SetUp() override
    {
        ASSERT_TRUE(dorvd_open(displayName()));
        term = dorvd_display();
        daemonWin = dorvd_window();
        rexWin = dorvd_rex_window();
        hostPid = fork_host(daemonWin, &hostWin);
        ASSERT_GT(hostPid, 0);
        ASSERT_NE(hostWin, 0u);
        ASSERT_TRUE(pump_until_open());
    }
    void TearDown() override
    {
        end_child(hostPid);
        dorvd_close();
    }

    // Hands the daemon's events to the client until the host's channel is
    // open (notice 1 arrived).
    bool pump_until_open()
    {
        return dorvd_wait_for([this] { return tk_rex_channel_open(hostWin); }, 10000);
    }

    int call(const Bytes &request, Bytes *reply, int cap = 512, int timeoutMs = 10000)
    {
        reply->assign(600, 0xEE);
        int n = tk_rex_call(hostWin, request.data(), static_cast<int>(request.size()),
                          reply->data(), cap, timeoutMs);
        if (n >= 0)
            reply->resize(static_cast<size_t>(n));
        return n;
    }
};

TEST_F(Client, RequestsAndRepliesOfEveryFramingArriveWhole)
{
    struct Case {
        int request, reply;
    };
    // Requests: one event, first plus continuations, the request property
    // (also beyond the 1024 bytes of the host's assembly memory). Replies:
    // one event, several, the reply property up to 512 bytes.
    const Case cases[] = {
        {3, 1},    {16, 16},  {17, 17},  {33, 64},   {64, 65},  {65, 5},
        {99, 99},  {300, 512}, {3000, 40}, {4000, 300}, {3, 512},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("request " + std::to_string(c.request) + " reply " +
                     std::to_string(c.reply));
        Bytes request = sized_request(c.request, c.reply);
        Bytes reply;
        ASSERT_EQ(call(request, &reply), c.reply);
        EXPECT_EQ(reply, fake_reply(request));
    }
}

TEST_F(Client, SequenceIsFollowedAcrossManyCallsAndItsWrap)
{
    // More than 255 calls: the byte wraps on the host whatever it started
    // at, and each call only works if the client carries the right one.
    for (int i = 0; i < 300; i++) {
        Bytes request = {static_cast<unsigned char>(i & 0x7F)};
        Bytes reply;
        ASSERT_EQ(call(request, &reply), 2) << "call " << i;
        EXPECT_EQ(reply, fake_reply(request));
    }
}

TEST_F(Client, ErrorRepliesAndShortCapsArePassedOn)
{
    Bytes reply;
    ASSERT_EQ(call({0xE0, 0x26}, &reply), 5);
    EXPECT_EQ(reply, (Bytes{0xFF, 0, 0, 0, 0x26}));
    Bytes request = sized_request(3, 40);
    ASSERT_EQ(call(request, &reply, 4), 4);
    Bytes whole = fake_reply(request);
    EXPECT_EQ(reply, Bytes(whole.begin(), whole.begin() + 4));
}

TEST_F(Client, OtherEventsStayQueuedForTheDaemon)
{
    ZqSendClientMessageInt(term, rexWin, XA_STRING, 1234);
    XSync(term, False);
    Bytes reply;
    ASSERT_EQ(call({0x10}, &reply), 2);
    XEvent got;
    ASSERT_TRUE(XCheckTypedEvent(term, ClientMessage, &got));
    EXPECT_EQ(got.xclient.message_type, XA_STRING);
    EXPECT_EQ(got.xclient.data.l[0], 1234);
    // tk_rex_handle_event leaves it alone too.
    EXPECT_FALSE(tk_rex_handle_event(&got));
}

TEST_F(Client, UnknownHostsAndBadRequestsGetNoCall)
{
    Bytes reply(16);
    EXPECT_EQ(tk_rex_call(hostWin + 1, reply.data(), 1, reply.data(), 16, 100), -1);
    EXPECT_EQ(tk_rex_call(hostWin, reply.data(), 0, reply.data(), 16, 100), -1);
    Bytes huge(5000, 1);
    EXPECT_EQ(tk_rex_call(hostWin, huge.data(), 5000, reply.data(), 16, 100), -1);
}

TEST_F(Client, ACallAfterOneThatGaveUpStillGetsItsReply)
{
    // The host is held while a call times out; its late reply moves the
    // sequence on. The next call goes out with the old byte while the host
    // is still held, so the host drops it when it runs again: the late
    // reply must make the client send it again with the new byte.
    kill(hostPid, SIGSTOP);
    Bytes reply;
    EXPECT_EQ(call({0x01}, &reply, 512, 200), -1);
    pid_t waker = fork();
    if (waker == 0) {
        usleep(300000);
        kill(hostPid, SIGCONT);
        _exit(0);
    }
    Bytes request = sized_request(3, 30);
    EXPECT_EQ(call(request, &reply), 30);
    EXPECT_EQ(reply, fake_reply(request));
    waitpid(waker, nullptr, 0);
    ASSERT_EQ(call({0x02}, &reply), 2);
}

// Calls that do not wait: a second host answers while the first is
// stopped, and two calls to one host are answered in turn, each with its
// own reply.
TEST_F(Client, CallsToOneHostWaitForItAloneAndInTurn)
{
    Window otherWin = 0;
    pid_t otherPid = fork_host(daemonWin, &otherWin);
    ASSERT_GT(otherPid, 0);
    ASSERT_TRUE(dorvd_wait_for([&] { return tk_rex_channel_open(otherWin); }, 10000));
    kill(hostPid, SIGSTOP);
    Bytes first = sized_request(3, 20), second = sized_request(40, 30), other = sized_request(5, 10);
    int a = tk_rex_begin(hostWin, first.data(), static_cast<int>(first.size()));
    int b = tk_rex_begin(hostWin, second.data(), static_cast<int>(second.size()));
    int c = tk_rex_begin(otherWin, other.data(), static_cast<int>(other.size()));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    ASSERT_GE(c, 0);
    Bytes reply(600);
    int n = TK_REX_WAITING;
    ASSERT_TRUE(dorvd_wait_for([&] { return (n = tk_rex_finish(c, reply.data(), 512)) != TK_REX_WAITING; }, 10000))
        << "the other host's call waited for the stopped one";
    ASSERT_EQ(n, 10);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + n), fake_reply(other));
    EXPECT_EQ(tk_rex_finish(a, reply.data(), 512), TK_REX_WAITING);
    EXPECT_EQ(tk_rex_finish(b, reply.data(), 512), TK_REX_WAITING);

    kill(hostPid, SIGCONT);
    const struct {
        int call;
        const Bytes *request;
    } turns[] = {{a, &first}, {b, &second}};
    for (const auto &t : turns) {
        n = TK_REX_WAITING;
        ASSERT_TRUE(dorvd_wait_for([&] { return (n = tk_rex_finish(t.call, reply.data(), 512)) != TK_REX_WAITING; }, 10000));
        ASSERT_EQ(n, static_cast<int>(fake_reply(*t.request).size()));
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + n), fake_reply(*t.request));
    }
    end_child(otherPid);
}

TEST_F(Client, Notice6EndsTheChannel)
{
    send_exit(term, hostWin);
    int status = 0;
    ASSERT_EQ(waitpid(hostPid, &status, 0), hostPid);
    hostPid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    XSync(term, False);
    dorvd_pump(0);
    EXPECT_FALSE(tk_rex_channel_open(hostWin));
    Bytes reply;
    EXPECT_EQ(call({0x01}, &reply, 512, 100), -1);
}

// --- dorvrex through a daemon's control socket ---

// The stand-in on its pump thread, started once the host child is forked:
// a child forked while a thread runs could inherit a lock that thread held.
struct Dorvrex : ::testing::Test {
    pid_t hostPid = -1;
    Window daemonWin = 0, hostWin = 0;

    void SetUp() override
    {
        // displayName() starts the shared server on first use: here, before
        // any fork.
        ASSERT_TRUE(dorvd_open(displayName()));
        daemonWin = dorvd_window();
        hostPid = fork_host(daemonWin, &hostWin);
        ASSERT_NE(hostWin, 0u);
        ASSERT_TRUE(dorvd_start_thread());
    }
    void TearDown() override
    {
        end_child(hostPid);
        dorvd_close();
    }

    ProcResult run(const std::vector<std::string> &args, Window host)
    {
        std::vector<std::string> argv = {DORVREX_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return proc_run(argv,
                        test_env(shared_xserver().tcp,
                                 {"KAVZQ_DORV_WID=" + std::to_string(static_cast<unsigned long>(host))}),
                        30000);
    }
};

std::string hex(const Bytes &b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(t, sizeof t, i ? " %02x" : "%02x", b[i]);
        s += t;
    }
    return s;
}

TEST_F(Dorvrex, MakesOneCallAndReportsItsOutcome)
{
    Bytes long100 = sized_request(100, 300);
    std::string long100hex;
    for (unsigned char b : long100) {
        char t[3];
        snprintf(t, sizeof t, "%02x", b);
        long100hex += t;
    }
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{"raw", "01 02 03"}, 0, "00 01 02 03\n"},
        {{"raw", "01", "0203"}, 0, "00 01 02 03\n"},
        {{"raw", "e0", "26"}, 1, "ff 00 00 00 26\n"},
        {{"raw", long100hex}, 0, hex(fake_reply(long100)) + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1].substr(0, 20) : ""));
        ProcResult r = run(c.args, hostWin);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(Dorvrex, BuildsTheRequestOfEachNamedCall)
{
    // The stand-in service echoes; -v shows the request as sent.
    struct Case {
        std::vector<std::string> args;
        std::string request;
    };
    const std::vector<Case> cases = {
        {{"system", "exit 3"}, "00 65 78 69 74 20 33 00"},
        {{"getcwd"}, "0c 00 00 01 fe"},
        {{"getcwd", "20"}, "0c 00 00 00 14"},
        {{"mkdir", "/tmp/d", "755"}, "11 2f 74 6d 70 2f 64 00 00 00 01 ed"},
        {{"getuid"}, "13"},
        {{"forkexec", "/bin/sh", "sh", "-c"}, "01 2f 62 69 6e 2f 73 68 00 00 00 00 02 73 68 00 2d 63 00"},
        {{"forkexecvp", "true"}, "16 74 72 75 65 00 00 00 00 00"},
        {{"waitpid", "-1", "nohang"}, "0d ff ff ff ff 00 00 00 01"},
        {{"sigchldignore", "1"}, "14 00 00 00 01"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = {"-v"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ProcResult r = run(args, hostWin);
        // system exits with the wait status in its reply, here echoed bytes.
        if (c.args[0] != "system") {
            EXPECT_EQ(r.status, 0) << r.err;
        }
        EXPECT_NE(r.err.find("request: " + c.request + "\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("reply: 00 " + c.request + "\n"), std::string::npos) << r.err;
    }
}

TEST_F(Dorvrex, UsageErrorsAndMissingRepliesExitWith2)
{
    const std::vector<std::vector<std::string>> usage = {
        {}, {"nosuchcall"}, {"mkdir", "/tmp/x", "9z"}, {"raw", "abc"}, {"raw", "zz"},
        {"system"}, {"-t", "0", "getuid"}, {"waitpid", "x"},
    };
    for (const auto &args : usage) {
        ProcResult r = run(args, hostWin);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(r.out, "");
    }
    // A window the daemon has no channel with: no reply.
    ProcResult r = run({"-t", "1", "getuid"}, hostWin + 1);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no reply"), std::string::npos) << r.err;
    // No host window at all.
    r = proc_run({DORVREX_BIN, "getuid"}, test_env(shared_xserver().tcp), 30000);
    EXPECT_EQ(r.status, 2);
}

} // namespace

namespace {

TEST_F(Dorvrex, TheControlSocketServesOnlyTheDaemonsUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to become another user";
    const unsigned char request[] = {0x10};
    // Another user: the daemon closes the connection without a call. The
    // pump thread is held while the child is forked.
    dorvd_stop_thread();
    pid_t other = fork();
    if (other == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        unsigned char reply[16];
        int n = tk_rexctl_call_display(displayName(), daemonWin, hostWin, request, 1, reply,
                                    sizeof reply, 5000);
        _exit(n == -1 ? 0 : 1);
    }
    ASSERT_TRUE(dorvd_start_thread());
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The same call from the daemon's own user is served.
    unsigned char reply[16];
    EXPECT_EQ(tk_rexctl_call_display(displayName(), daemonWin, hostWin, request, 1, reply,
                                  sizeof reply, 5000),
              2);
}

} // namespace
