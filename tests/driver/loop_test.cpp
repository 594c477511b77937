// dorv's supervision loop against the terminal stand-in: exit statuses,
// signal forwarding, host commands, and hostile traffic from the terminal
// side.
#include "loop_support.h"
#include "rex_peer.h"

#include "hostreq.h"

// A test's connection to an X server that the test stops: never closed
// (closing it would end this process through Xlib's handler), and held here
// so that the leak checker sees it is still in use.
Display *brokenConnection = nullptr;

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
    size_t sent = 0;
    for (int sig : {SIGTERM, SIGQUIT, SIGINT}) {
        proc_signal(&run.p, sig);
        EXPECT_TRUE(standin_wait_signals(run.w, ++sent)) << sig;
    }
    EXPECT_EQ(standin_signals(run.w), (std::vector<long>{15, 3, 2}));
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
    proc_signal(&run.p, SIGINT);
    usleep(1000000);
    EXPECT_TRUE(standin_signals(run.w).empty());
    proc_signal(&run.p, SIGTERM);
    EXPECT_TRUE(standin_wait_signals(run.w, 1));
    EXPECT_EQ(standin_signals(run.w), (std::vector<long>{15}));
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
    ASSERT_EQ(tk_hostreq_send(run.peer, run.w, sh, {"sh", "-c", script, "zero", "one two"},
                           {"A=1", "KAVZQ_ACCESS=10", "B=x=y"}, 5000),
              HOSTREQ_TAKEN);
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
    ASSERT_EQ(tk_hostreq_send(run.peer, run.w, sh,
                           {"sh", "-c", "exec /usr/bin/env > " + dir.path + "/env"}, {"Z=1"},
                           5000),
              HOSTREQ_TAKEN);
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
    ASSERT_EQ(tk_hostreq_send(run.peer, run.w, name, {"mytool", "arg"},
                           {"PATH=/nonexistent:" + dir.path + "/bin"}, 5000),
              HOSTREQ_TAKEN);
    ASSERT_TRUE(wait_for_file(dir.path + "/ran"));
    usleep(500000);   // a second start (from the HLCK deletion notice) would show here
    EXPECT_EQ(read_file(dir.path + "/ran"), tool + " arg\n");
    ProcResult r;
    EXPECT_EQ(finish(&run, 0, &r), 0);
}

// A host command request with no _KAV_DORV_HCMD at all, which no sound
// terminal writes: the vector, an empty environment and the trigger.
// True once dorv has taken it.
bool request_without_command(Display *d, Window w, const std::vector<std::string> &argv)
{
    std::string bytes;
    for (auto &s : argv)
        bytes += s + std::string(1, '\0');
    XDeleteProperty(d, w, ZqAtom[ZQ_DORV_HCMD]);
    XChangeProperty(d, w, ZqAtom[ZQ_DORV_HARG], XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(bytes.data()),
                    static_cast<int>(bytes.size()));
    XChangeProperty(d, w, ZqAtom[ZQ_DORV_HENV], XA_STRING, 8, PropModeReplace, nullptr, 0);
    static const unsigned char lock = 0;
    XChangeProperty(d, w, ZqAtom[ZQ_DORV_HLCK], XA_STRING, 8, PropModeReplace, &lock, 1);
    XSync(d, False);
    for (int waited = 0; waited < 5000; waited += 10) {
        unsigned char *data = nullptr;
        unsigned long n = 0;
        ZqGetPropertyData(d, w, ZqAtom[ZQ_DORV_HLCK], False, AnyPropertyType, &data, &n);
        if (data == nullptr)
            return true;
        XFree(data);
        usleep(10000);
    }
    return false;
}

TEST(HostCommands, MissingProgramLeavesNoProcessAndNoCommandStartsNothing)
{
    DorvRunning run;
    ASSERT_TRUE(start(&run, {dorv_bin(), "-display", shared_xserver().tcp, "cmd"}));
    ASSERT_EQ(tk_hostreq_send(run.peer, run.w, "/nonexistent/program", {"program"}, {}, 5000),
              HOSTREQ_TAKEN);
    ASSERT_TRUE(request_without_command(run.peer, run.w, {"sh"}));
    usleep(800000);
    EXPECT_TRUE(children_of(run.p.pid).empty());   // ended and collected, nothing else started
    ProcResult r;
    EXPECT_EQ(finish(&run, 0, &r), 0);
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
    Display *d = run.peer;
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
    // A server of its own: this one goes away. The stand-in cannot play
    // the terminal here: its connection would break with the server, and
    // Xlib ends the process whose connection breaks. The test's own
    // connection plays the launch daemon instead, just far enough to take
    // the launch message, and is not touched again once the server goes.
    TestXServer server;
    ASSERT_TRUE(xserver_start(&server));
    Display *d = XOpenDisplay(server.local.c_str());
    ASSERT_NE(d, nullptr);
    ZqInternAtoms(d);
    Window daemon = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    long id = static_cast<long>(daemon);
    XChangeProperty(d, DefaultRootWindow(d), ZqAtom[ZQ_DORVD_WID], XA_INTEGER, 32,
                    PropModeReplace, reinterpret_cast<unsigned char *>(&id), 1);
    XSync(d, False);
    Proc p;
    ASSERT_TRUE(proc_spawn(&p, {dorv_bin(), "-display", server.tcp, "-access", "dorv", "cmd"},
                           test_env("")));
    bool launched = false;
    Window host = 0;   // dorv's own window, named by the launch message
    for (int waited = 0; waited < 15000 && !launched; waited += 10) {
        XEvent e;
        while (!launched && XCheckTypedWindowEvent(d, daemon, ClientMessage, &e)) {
            launched = e.xclient.message_type == ZqAtom[ZQ_DORV_WID];
            host = static_cast<Window>(static_cast<unsigned long>(e.xclient.data.l[0]) & 0xFFFFFFFFul);
        }
        if (!launched) {
            usleep(10000);
            XSync(d, False);
        }
    }
    ASSERT_TRUE(launched) << "no launch";
    // By now the file access server listens on the port dorv published.
    unsigned long port = 0;
    ASSERT_EQ(ZqGetPropertyItem32(d, host, ZqAtom[ZQ_DORV_PORT], False, XA_INTEGER, &port), 1u);
    pid_t fileServer = listenerOnPort(static_cast<int>(port));
    ASSERT_GT(fileServer, 0) << "nothing listens on the published port";
    // The test's connection breaks too; it is not touched again, nor
    // closed (closing it would end this process through Xlib's handler),
    // so it is kept where the leak checker sees it is still held.
    brokenConnection = d;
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
        rex_peer_send(run.peer, &peer, request, carrier);
        std::vector<unsigned char> reply;
        ASSERT_TRUE(rex_peer_reply(run.peer, &peer, &reply, 5000)) << "not performed";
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
    send_message(run.peer, run.w, ZqAtom[ZQ_DORV_EXIT], 8, bytes);
    XFlush(run.peer);
    ProcResult r;
    proc_wait(&run.p, 10000, &r);
    EXPECT_EQ(r.status, 1);
}

} // namespace
