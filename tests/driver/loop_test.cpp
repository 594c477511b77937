// dorv's supervision loop against a fake daemon: exit statuses, signal
// forwarding, host commands, and hostile traffic from the terminal side.
#include "fake_daemon.h"

#include "loop_support.h"
#include "rex_peer.h"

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

// Two interrupts before the loop forwards one, and two during a forward:
// see loop_forward_test.cpp.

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

namespace {

TEST(Loop, NegativeTimeoutEndsWithTheFatalSelectReport)
{
    DorvRunning run;
    ASSERT_TRUE(start(&run, {dorv_bin(), "-display", shared_xserver().tcp, "-timeout", "-1", "cmd"}));
    ProcResult r;
    proc_wait(&run.p, 10000, &r);
    fake_close(&run.d);
    EXPECT_EQ(r.status, EINVAL);
    EXPECT_EQ(r.err, "\nFatal error!\nselect\n");
}

} // namespace

namespace {

void send_message(Display *d, Window w, Atom type, int format, const unsigned char bytes[20])
{
    XEvent e = {};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = type;
    e.xclient.format = format;
    if (format == 8)
        memcpy(e.xclient.data.b, bytes, 20);
    else
        for (int i = 0; i < 5; i++)
            e.xclient.data.l[i] = bytes[i * 4] << 24 | bytes[i * 4 + 1] << 16 | bytes[i * 4 + 2] << 8 | bytes[i * 4 + 3];
    XSendEvent(d, w, False, 0, &e);
}

void put_raw(Display *d, Window w, Atom property, Atom type, int format, const void *data, int n)
{
    XChangeProperty(d, w, property, type, format, PropModeReplace,
                    static_cast<const unsigned char *>(data), n);
}

TEST(Loop, HostileTrafficNeverStopsTheRun)
{
    DorvRunning run;
    ASSERT_TRUE(start(&run, {dorv_bin(), "-display", shared_xserver().tcp, "cmd"}));
    Display *d = run.d.display;
    Window w = run.w;
    unsigned char junk[20];
    for (int i = 0; i < 20; i++)
        junk[i] = static_cast<unsigned char>(0xF0 + i * 7);
    std::string big(200000, 'x');
    long words[3] = {-1, 0x7FFFFFFF, 0};
    const unsigned char lock = 0;

    // Rex traffic of every malformed kind, in events and in the property.
    for (int format : {8, 16, 32})
        send_message(d, w, 9, format, junk);
    unsigned char first[20] = {24, 1, 127, 0};   // announces 99 bytes, never completed
    send_message(d, w, 9, 8, first);
    unsigned char cont[20] = {8, 1, 100, 0};     // continuation with a length past its event
    send_message(d, w, 9, 8, cont);
    put_raw(d, w, ZqAtom[ZQ_REXD_REQ_DATA], XA_STRING, 8, "\x20\x01", 2);
    put_raw(d, w, ZqAtom[ZQ_REXD_REQ_DATA], XA_INTEGER, 32, words, 3);
    put_raw(d, w, ZqAtom[ZQ_REXD_REQ_DATA], XA_STRING, 8, big.data(), static_cast<int>(big.size()));
    // Messages of other types, including ours sent by someone else.
    send_message(d, w, ZqAtom[ZQ_DORV_KILL], 32, junk);
    send_message(d, w, ZqAtom[ZQ_DORV_WID], 32, junk);
    send_message(d, w, XInternAtom(d, "SOMETHING_ELSE", False), 8, junk);
    // Host command requests of the wrong forms.
    put_raw(d, w, ZqAtom[ZQ_DORV_HCMD], XA_INTEGER, 32, words, 3);
    put_raw(d, w, ZqAtom[ZQ_DORV_HARG], XA_STRING, 8, "true\0-x", 7);      // no final NUL
    put_raw(d, w, ZqAtom[ZQ_DORV_HENV], XA_STRING, 8, big.data(), static_cast<int>(big.size()));
    put_raw(d, w, ZqAtom[ZQ_DORV_HLCK], XA_INTEGER, 32, words, 1);
    XSync(d, False);
    usleep(300000);
    put_raw(d, w, ZqAtom[ZQ_DORV_HCMD], XA_STRING, 8, "/bin/true", 10);
    put_raw(d, w, ZqAtom[ZQ_DORV_HARG], XA_INTEGER, 32, words, 2);          // wrong type
    put_raw(d, w, ZqAtom[ZQ_DORV_HLCK], XA_STRING, 8, &lock, 1);
    XSync(d, False);
    usleep(500000);
    EXPECT_TRUE(children_of(run.p.pid).empty());

    ProcResult r;
    EXPECT_EQ(finish(&run, 5, &r), 5);
    EXPECT_EQ(r.out, "");
}

TEST(Loop, LosingTheXServerEndsTheRunWithStatusOneAndNoFileServerLeft)
{
    // A server of its own: this one goes away.
    TestXServer server;
    ASSERT_TRUE(xserver_start(&server));
    FakeDaemon d;
    ASSERT_TRUE(fake_open(&d, server.local));
    fake_publish(&d);
    Proc p;
    ASSERT_TRUE(proc_spawn(&p, {dorv_bin(), "-display", server.tcp, "-access", "dorv", "cmd"},
                           test_env("")));
    ASSERT_NE(fake_wait_launch(&d, 15000), 0u);
    // By now the file access server is dorv's only child.
    std::vector<std::string> children = children_of(p.pid);
    ASSERT_EQ(children.size(), 1u);
    pid_t fileServer = atoi(children[0].c_str());
    // The fake's connection breaks too; it is not touched again.
    xserver_stop(&server);
    ProcResult r;
    ASSERT_TRUE(proc_wait(&p, 10000, &r));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dorv: lost the connection to the terminal's X server " + server.tcp + "\n");
    EXPECT_EQ(r.out, "");
    bool gone = false;
    for (int waited = 0; waited < 5000 && !gone; waited += 50) {
        std::string stat = read_file("/proc/" + std::to_string(fileServer) + "/stat");
        size_t close = stat.rfind(')');
        gone = close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
        if (!gone)
            usleep(50000);
    }
    EXPECT_TRUE(gone) << "the file access server outlived dorv";
    if (!gone)
        kill(fileServer, SIGKILL);
}

TEST(Loop, RexRequestPropertyIsTakenWhateverItsFormat)
{
    DorvRunning run;
    RexPeer peer;
    ASSERT_TRUE(start_with_rex(&run, &peer, {dorv_bin(), "-display", shared_xserver().tcp, "cmd"}));
    // Long enough to go in the property: access to "/" spelt with 70
    // slashes.
    std::string root(70, '/');
    RexRequest access{};
    access.call = SYSCALL_ACCESS;
    access.str[0] = root.c_str();
    access.num[0] = F_OK;
    std::vector<unsigned char> request = rex_request(access);
    ASSERT_GT(request.size(), static_cast<size_t>(REX_EVENT_PACKET_MAX));
    for (RexCarrier carrier : {REX_IN_PROPERTY_8, REX_IN_PROPERTY_16, REX_IN_PROPERTY_32}) {
        SCOPED_TRACE("format " + std::to_string(carrier));
        rex_peer_send(&run.d, &peer, request, carrier);
        std::vector<unsigned char> reply;
        ASSERT_TRUE(rex_peer_reply(&run.d, &peer, &reply, 5000)) << "not performed";
        EXPECT_EQ(reply, (std::vector<unsigned char>{0}));
    }
    ProcResult r;
    EXPECT_EQ(finish(&run, 0, &r), 0);
}

TEST(Loop, ExitMessageOfAnotherFormatEndsTheRunWithStatusOne)
{
    DorvRunning run;
    ASSERT_TRUE(start(&run, {dorv_bin(), "-display", shared_xserver().tcp, "cmd"}));
    unsigned char bytes[20] = {3};
    send_message(run.d.display, run.w, ZqAtom[ZQ_DORV_EXIT], 8, bytes);
    XFlush(run.d.display);
    ProcResult r;
    proc_wait(&run.p, 10000, &r);
    fake_close(&run.d);
    EXPECT_EQ(r.status, 1);
}

} // namespace
