// The terminal stand-in's launch daemon, driven in-process on a private X
// server. Each test plays the host: it creates its own window W on its own
// connection, writes the launch request there as a host program does and
// sends the launch message to the daemon window; the daemon runs the
// command and answers on W.
#include <gtest/gtest.h>

#include "dorvd.h"
#include "hostreq.h"
#include "hostwin.h"
#include "proc.h"
#include "xserver.h"
#include "zq.h"

#include <X11/Xatom.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A NUL-terminated list as /proc/PID/cmdline and environ hold it.
std::string nul_joined(const std::vector<std::string> &list)
{
    std::string out;
    for (const std::string &s : list) {
        out += s;
        out.push_back('\0');
    }
    return out;
}

// What a host program publishes, with every part replaceable.
struct Request {
    std::string cmd;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    long opt = 0;
};

struct HostFixture : ::testing::Test {
    Display *host = nullptr;   // the fake host's connection
    std::string dir;           // scratch directory for the commands' reports

    void SetUp() override
    {
        DorvdOptions options;
        options.watchNewWindows = true;
        ASSERT_TRUE(dorvd_open(shared_xserver().local.c_str(), options));
        host = tk_tool_open_display(shared_xserver().local.c_str());
        ASSERT_NE(host, nullptr);
        char tmpl[] = "/tmp/dorvd_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        dorvd_close();
        if (host)
            XCloseDisplay(host);
        std::string rm = "rm -rf '" + dir + "'";
        if (system(rm.c_str()) != 0) {
        }
    }

    // A new host window, watched by the daemon before anything is written.
    Window new_host_window()
    {
        Window w = ZqCreatePropWindow(host);
        XSync(host, False);
        EXPECT_TRUE(dorvd_wait_for([w] { return dorvd_watching(w); }, 5000));
        return w;
    }

    void put(Window w, int atom, Atom type, int format, const void *data, int n)
    {
        XChangeProperty(host, w, ZqAtom[atom], type, format, PropModeReplace,
                        static_cast<const unsigned char *>(data), n);
    }
    void put_bytes(Window w, int atom, const std::string &bytes)
    {
        put(w, atom, XA_STRING, 8, bytes.data(), static_cast<int>(bytes.size()));
    }
    void put_long(Window w, int atom, long value) { put(w, atom, XA_INTEGER, 32, &value, 1); }
    void put_list(Window w, int atom, const std::vector<std::string> &list)
    {
        std::vector<char *> strings;
        for (const std::string &s : list)
            strings.push_back(const_cast<char *>(s.c_str()));
        strings.push_back(nullptr);
        ZqSetPropertyStrListn(host, w, ZqAtom[atom], strings.data(), static_cast<int>(list.size()));
    }

    // The launch request in a host program's order, then the message.
    void publish(Window w, const Request &r)
    {
        put_list(w, ZQ_DORV_ENV, r.env);
        put_list(w, ZQ_DORV_ARG, r.argv);
        put_bytes(w, ZQ_DORV_CMD, std::string(r.cmd.c_str(), r.cmd.size() + 1));
        put_bytes(w, ZQ_DORV_LCK, std::string(1, '\0'));
        put_long(w, ZQ_DORV_OPT, r.opt);
    }
    void send_launch(Window w)
    {
        ZqSendClientMessageInt(host, dorvd_window(), ZqAtom[ZQ_DORV_WID], static_cast<long>(w));
        XFlush(host);
    }
    Window launch(const Request &r)
    {
        Window w = new_host_window();
        publish(w, r);
        send_launch(w);
        return w;
    }

    // The exit message sent to w, as the host receives it; -1000 if none.
    int wait_exit(Window w, int timeoutMs = 10000)
    {
        XEvent ev;
        bool got = dorvd_wait_for(
            [&] {
                XSync(host, False);
                return XCheckTypedWindowEvent(host, w, ClientMessage, &ev) &&
                       ev.xclient.message_type == ZqAtom[ZQ_DORV_EXIT];
            },
            timeoutMs);
        if (!got)
            return -1000;
        EXPECT_EQ(ev.xclient.format, 32);
        return static_cast<int>(ev.xclient.data.l[0]);
    }

    bool has_property(Window w, Atom property)
    {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char *data = nullptr;
        XGetWindowProperty(host, w, property, 0, 0, False, AnyPropertyType, &type, &format, &n,
                           &after, &data);
        if (data)
            XFree(data);
        return type != None;
    }

    DorvdLaunch launch_of(Window w)
    {
        DorvdLaunch rec;
        EXPECT_TRUE(dorvd_find_launch(w, &rec));
        return rec;
    }

    // A shell that reports its own argument vector and environment exactly
    // as the kernel handed them over, then exits with status.
    Request reporting_shell(int status = 0)
    {
        Request r;
        r.cmd = "/bin/sh";
        r.argv = {"shell-zero", "-c",
                  "/bin/cat /proc/$$/cmdline > " + dir + "/argv; /bin/cat /proc/$$/environ > " +
                      dir + "/env; exit " + std::to_string(status),
                  "zero", "two words", ""};
        r.env = {"A=1", "B=two words", "EMPTY=", "NOEQUALS"};
        r.opt = 0x25;
        return r;
    }
};

long read_long_property(Display *d, Window w, Atom property, Atom *type, int *format,
                        unsigned long *n)
{
    unsigned long after = 0;
    unsigned char *data = nullptr;
    XGetWindowProperty(d, w, property, 0, 16, False, AnyPropertyType, type, format, n, &after,
                       &data);
    long value = 0;
    if (data && *format == 32 && *n >= 1)
        memcpy(&value, data, sizeof value);
    if (data)
        XFree(data);
    return value;
}

TEST_F(HostFixture, PublishedPropertiesHaveTheirFormsAndCloseRemovesThem)
{
    dorvd_publish_wlo("10.1.2.3");
    Window root = DefaultRootWindow(host);
    Atom type;
    int format;
    unsigned long n;
    long v = read_long_property(host, root, ZqAtom[ZQ_DORVD_WID], &type, &format, &n);
    EXPECT_EQ(type, XA_INTEGER);
    EXPECT_EQ(format, 32);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(static_cast<Window>(v), dorvd_window());

    v = read_long_property(host, dorvd_window(), ZqAtom[ZQ_REXD_WID], &type, &format, &n);
    EXPECT_EQ(type, XA_INTEGER);
    EXPECT_EQ(format, 32);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(static_cast<Window>(v), dorvd_rex_window());
    EXPECT_NE(dorvd_rex_window(), dorvd_window());

    unsigned char *data = nullptr;
    unsigned long items = 0;
    ZqGetPropertyData(host, root, ZqAtom[ZQ_WLO_ADDRESS], False, XA_STRING, &data, &items, &format);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(format, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), items), "10.1.2.3");
    XFree(data);

    dorvd_close();
    XSync(host, False);
    EXPECT_FALSE(has_property(root, ZqAtom[ZQ_DORVD_WID]));
    EXPECT_FALSE(has_property(root, ZqAtom[ZQ_WLO_ADDRESS]));
}

TEST_F(HostFixture, CloseLeavesAnotherDaemonsRootEntryAlone)
{
    Window root = DefaultRootWindow(host);
    long other = 0x123456;
    XChangeProperty(host, root, ZqAtom[ZQ_DORVD_WID], XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&other), 1);
    XSync(host, False);
    dorvd_close();
    Atom type;
    int format;
    unsigned long n;
    EXPECT_EQ(read_long_property(host, root, ZqAtom[ZQ_DORVD_WID], &type, &format, &n), other);
    XDeleteProperty(host, root, ZqAtom[ZQ_DORVD_WID]);
    XSync(host, False);
}

TEST_F(HostFixture, AnotherLiveDaemonKeepsTheDisplay)
{
    dorvd_close();
    Window root = DefaultRootWindow(host);
    auto name_on_root = [&](Window w) {
        long id = static_cast<long>(w);
        XChangeProperty(host, root, ZqAtom[ZQ_DORVD_WID], XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(&id), 1);
        XSync(host, False);
    };
    auto named_on_root = [&] {
        Atom type;
        int format;
        unsigned long n;
        return static_cast<Window>(read_long_property(host, root, ZqAtom[ZQ_DORVD_WID], &type,
                                                      &format, &n));
    };
    // A daemon's window carries its rex window.
    Window other = ZqCreatePropWindow(host);
    put_long(other, ZQ_REXD_WID, static_cast<long>(ZqCreatePropWindow(host)));
    name_on_root(other);
    DorvdOptions options;
    EXPECT_FALSE(dorvd_open(shared_xserver().local.c_str(), options));
    EXPECT_FALSE(dorvd_is_open());
    EXPECT_EQ(named_on_root(), other);
    // Without publishing it opens, and publishing later is refused too.
    options.publish = false;
    ASSERT_TRUE(dorvd_open(shared_xserver().local.c_str(), options));
    EXPECT_FALSE(dorvd_publish());
    EXPECT_EQ(named_on_root(), other);
    dorvd_close();
    EXPECT_EQ(named_on_root(), other);

    // Its window gone, the property is free; so it is when it names a
    // window that is no daemon's (an id the server has given out again).
    options.publish = true;
    XDestroyWindow(host, other);
    XSync(host, False);
    ASSERT_TRUE(dorvd_open(shared_xserver().local.c_str(), options));
    EXPECT_EQ(named_on_root(), dorvd_window());
    dorvd_close();
    name_on_root(ZqCreatePropWindow(host));
    ASSERT_TRUE(dorvd_open(shared_xserver().local.c_str(), options));
    EXPECT_EQ(named_on_root(), dorvd_window());
}

TEST_F(HostFixture, CommandRunsWithExactlyThePublishedVectorAndEnvironment)
{
    Request r = reporting_shell();
    Window w = launch(r);
    EXPECT_EQ(wait_exit(w), 0);
    EXPECT_EQ(read_file(dir + "/argv"), nul_joined(r.argv));
    EXPECT_EQ(read_file(dir + "/env"), nul_joined(r.env));

    DorvdLaunch rec = launch_of(w);
    EXPECT_EQ(rec.cmd, r.cmd);
    EXPECT_EQ(rec.argv, r.argv);
    EXPECT_EQ(rec.env, r.env);
    EXPECT_TRUE(rec.hasLck);
    EXPECT_TRUE(rec.hasOpt);
    EXPECT_EQ(rec.opt, 0x25u);
    EXPECT_FALSE(rec.hasHost);
    EXPECT_FALSE(rec.hasPort);
    EXPECT_GT(rec.pid, 0);
    EXPECT_FALSE(rec.running);
    EXPECT_EQ(rec.exitStatus, 0);
}

TEST_F(HostFixture, CommandNameIsSearchedAlongThePublishedPath)
{
    // A file that is not executable, and a script without a #! line.
    std::ofstream(dir + "/plain") << "exit 8\n";
    std::ofstream(dir + "/script") << "exit 9\n";
    ASSERT_EQ(chmod((dir + "/script").c_str(), 0755), 0);

    // The daemon's own PATH finds sh; only the published one counts.
    struct Case {
        std::string cmd;
        std::vector<std::string> env;
        int status;
    } cases[] = {
        {"sh", {"PATH=/nonexistent:/bin"}, 7},
        {"sh", {"PATH=/nonexistent"}, 127},
        {"sh", {"X=1"}, 7},   // no PATH: the system's default path
        {"./no-such-program", {"PATH=/bin"}, 127},
        {"", {"PATH=/bin"}, 127},
        {dir + "/plain", {"PATH=/bin"}, 126},
        {"plain", {"PATH=" + dir}, 126},
        {dir + "/script", {"PATH=/bin"}, 9},
        {"script", {"PATH=/nonexistent:" + dir}, 9},
    };
    for (const Case &c : cases) {
        Request r;
        r.cmd = c.cmd;
        r.argv = {"sh", "-c", "exit 7"};
        r.env = c.env;
        Window w = launch(r);
        EXPECT_EQ(wait_exit(w), c.status) << c.cmd << " " << c.env[0];
    }
}

TEST_F(HostFixture, ExitStatusesReachTheHostAsAShellReportsThem)
{
    struct Case {
        const char *script;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -KILL $$", 128 + SIGKILL},
        {"kill -SEGV $$", 128 + SIGSEGV},
    };
    for (const Case &c : cases) {
        Request r;
        r.cmd = "/bin/sh";
        r.argv = {"sh", "-c", c.script};
        Window w = launch(r);
        EXPECT_EQ(wait_exit(w), c.status) << c.script;
        EXPECT_EQ(launch_of(w).exitStatus, c.status);
    }
}

TEST_F(HostFixture, ForwardedSignalIsDeliveredAndItsPropertyDeleted)
{
    // The daemon's own dispositions and mask must not reach the command:
    // ignore and block the three here, where the fork happens.
    struct sigaction ign, oldInt, oldQuit, oldTerm;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &oldInt);
    sigaction(SIGQUIT, &ign, &oldQuit);
    sigaction(SIGTERM, &ign, &oldTerm);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &oldMask);

    for (int sig : {SIGINT, SIGQUIT, SIGTERM}) {
        Request r;
        r.cmd = "/bin/sleep";
        r.argv = {"sleep", "100"};
        Window w = launch(r);
        ASSERT_TRUE(dorvd_wait_for([w] {
            DorvdLaunch rec;
            return dorvd_find_launch(w, &rec) && rec.running;
        }, 5000));
        put_long(w, ZQ_DORV_SIG, sig);
        XSync(host, False);
        EXPECT_TRUE(dorvd_wait_for([&] { return !has_property(w, ZqAtom[ZQ_DORV_SIG]); }, 5000));
        EXPECT_EQ(wait_exit(w), 128 + sig);
        EXPECT_EQ(launch_of(w).signals, std::vector<int>{sig});
    }

    // A signal already waiting when the launch message is handled goes to
    // the command straight after the fork.
    Request r;
    r.cmd = "/bin/sleep";
    r.argv = {"sleep", "100"};
    Window w = new_host_window();
    publish(w, r);
    put_long(w, ZQ_DORV_SIG, SIGINT);
    send_launch(w);
    EXPECT_EQ(wait_exit(w), 128 + SIGINT);
    EXPECT_FALSE(has_property(w, ZqAtom[ZQ_DORV_SIG]));

    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGQUIT, &oldQuit, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
}

TEST_F(HostFixture, SignalPropertiesOfOtherValuesOrFormsAreDeletedNotDelivered)
{
    Request r;
    r.cmd = "/bin/sleep";
    r.argv = {"sleep", "100"};
    Window w = launch(r);
    ASSERT_TRUE(dorvd_wait_for([w] {
        DorvdLaunch rec;
        return dorvd_find_launch(w, &rec) && rec.running;
    }, 5000));

    long two[2] = {15, 15};
    struct Case {
        Atom type;
        int format;
        std::string bytes;
        int n;
    } cases[] = {
        {XA_INTEGER, 32, std::string(reinterpret_cast<char *>(&two[0]), sizeof(long)), 1},  // 9 below
        {XA_INTEGER, 32, std::string(reinterpret_cast<char *>(two), sizeof two), 2},
        {XA_STRING, 8, "15", 2},
        {XA_INTEGER, 8, "\x0f", 1},
        {XA_INTEGER, 32, "", 0},
    };
    long nine = 9;
    cases[0].bytes.assign(reinterpret_cast<char *>(&nine), sizeof nine);
    for (const Case &c : cases) {
        XChangeProperty(host, w, ZqAtom[ZQ_DORV_SIG], c.type, c.format, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(c.bytes.data()), c.n);
        XSync(host, False);
        EXPECT_TRUE(dorvd_wait_for([&] { return !has_property(w, ZqAtom[ZQ_DORV_SIG]); }, 5000))
            << "format " << c.format << " items " << c.n;
    }
    DorvdLaunch rec = launch_of(w);
    EXPECT_TRUE(rec.running);
    EXPECT_TRUE(rec.signals.empty());
    EXPECT_EQ(rec.badSignals.size(), std::size(cases));

    // The command is still there for a proper one.
    put_long(w, ZQ_DORV_SIG, SIGTERM);
    XSync(host, False);
    EXPECT_EQ(wait_exit(w), 128 + SIGTERM);
}

TEST_F(HostFixture, SignalAfterTheCommandEndedIsStillDeleted)
{
    // A host forwarding a signal as its command ends waits for the
    // deletion before it can read the exit message. The daemon that keeps
    // no records must still know the window.
    dorvd_close();
    DorvdOptions options;
    options.watchNewWindows = true;
    options.keepRecords = false;
    ASSERT_TRUE(dorvd_open(shared_xserver().local.c_str(), options));
    Request r;
    r.cmd = "/bin/true";
    r.argv = {"true"};
    Window w = launch(r);
    EXPECT_EQ(wait_exit(w), 0);
    put_long(w, ZQ_DORV_SIG, SIGINT);
    XSync(host, False);
    EXPECT_TRUE(dorvd_wait_for([&] { return !has_property(w, ZqAtom[ZQ_DORV_SIG]); }, 5000));
    DorvdLaunch rec = launch_of(w);
    EXPECT_TRUE(rec.signals.empty());
    EXPECT_EQ(rec.badSignals, std::vector<long>{SIGINT});
    EXPECT_TRUE(dorvd_log().empty());
}

// Every command leads a process group of its own (a forwarded signal
// reaches all of it) and reads nothing from wherever the daemon was started.
TEST_F(HostFixture, CommandLeadsItsOwnGroupWithNoInput)
{
    Request r;
    r.cmd = "/bin/sh";
    r.argv = {"sh", "-c",
              "set -- $(cat /proc/$$/stat); echo $5 > " + dir + "/pgrp; readlink /proc/$$/fd/0 > " +
                  dir + "/stdin"};
    Window w = launch(r);
    EXPECT_EQ(wait_exit(w), 0);
    EXPECT_EQ(read_file(dir + "/pgrp"), std::to_string(launch_of(w).pid) + "\n");
    EXPECT_EQ(read_file(dir + "/stdin"), "/dev/null\n");
}

// A daemon that keeps no records starts the command from the request as
// read (the vectors exactly, the environment without its empty strings)
// and keeps no launch's vectors, however large: the command has its own
// copy.
TEST_F(HostFixture, DaemonWithoutRecordsKeepsNoVectors)
{
    dorvd_close();
    DorvdOptions options;
    options.watchNewWindows = true;
    options.keepRecords = false;
    ASSERT_TRUE(dorvd_open(shared_xserver().local.c_str(), options));
    Request r = reporting_shell(4);
    std::vector<std::string> handedOn = r.env;
    handedOn.push_back("B=" + std::string(5000, 'b'));
    r.env.insert(r.env.begin() + 1, "");
    r.env.push_back("B=" + std::string(5000, 'b'));
    r.env.push_back("");
    Window w = launch(r);
    EXPECT_EQ(wait_exit(w), 4);
    EXPECT_EQ(read_file(dir + "/argv"), nul_joined(r.argv));
    EXPECT_EQ(read_file(dir + "/env"), nul_joined(handedOn));
    DorvdLaunch rec = launch_of(w);
    EXPECT_EQ(rec.cmd, r.cmd);
    EXPECT_TRUE(rec.argv.empty());
    EXPECT_TRUE(rec.env.empty());
}

TEST_F(HostFixture, LogHoldsWhatTheHostSentInArrivalOrder)
{
    Window w = new_host_window();
    put_long(w, ZQ_DORV_HOST, 0x7F000001);
    put_long(w, ZQ_DORV_PORT, 0x4D2 | 0x400);
    Request r;
    r.cmd = "/bin/true";
    r.argv = {"true"};
    r.env = {"A=1", "B=2", "C=3"};
    r.opt = 3;
    publish(w, r);
    // The rex opening notice to the rex window, as a host sends it; the
    // event's window field carries nothing.
    XEvent ev;
    memset(&ev, 0, sizeof ev);
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = ZQ_REX_MESSAGE_TYPE;
    ev.xclient.format = 8;
    unsigned char notice[20] = {2, 1, 0, 0x5A,
                                static_cast<unsigned char>(w >> 24),
                                static_cast<unsigned char>(w >> 16),
                                static_cast<unsigned char>(w >> 8), static_cast<unsigned char>(w)};
    memcpy(ev.xclient.data.b, notice, sizeof notice);
    XSendEvent(host, dorvd_rex_window(), False, 0, &ev);
    // So is the launch message's.
    ev.xclient.window = None;
    ev.xclient.message_type = ZqAtom[ZQ_DORV_WID];
    ev.xclient.format = 32;
    memset(ev.xclient.data.l, 0, sizeof ev.xclient.data.l);
    ev.xclient.data.l[0] = static_cast<long>(w);
    XSendEvent(host, dorvd_window(), False, 0, &ev);
    XFlush(host);
    EXPECT_EQ(wait_exit(w), 0);

    std::vector<std::string> expected = {"_KAV_DORV_HOST", "_KAV_DORV_PORT", "_KAV_DORV_ENV",
                                         "_KAV_DORV_ARG",  "_KAV_DORV_CMD",  "_KAV_DORV_LCK",
                                         "_KAV_DORV_OPT",  "rex notice 1",   "_KAV_DORV_WID"};
    EXPECT_EQ(dorvd_log_for(w), expected);
    DorvdLaunch rec = launch_of(w);
    EXPECT_TRUE(rec.hasHost);
    EXPECT_EQ(rec.host, 0x7F000001u);
    EXPECT_TRUE(rec.hasPort);
    EXPECT_EQ(rec.port, 0x4D2u | 0x400u);
    EXPECT_EQ(rec.opt, 3u);
    EXPECT_EQ(rec.env, r.env);
}

TEST_F(HostFixture, MalformedRequestsNeverCrashTheDaemon)
{
    long two[2] = {1, 2};
    struct Case {
        const char *name;
        std::function<void(HostFixture *, Window)> spoil;   // applied after publishing
        int status;                                        // exit status sent to W
        std::vector<std::string> argv;                     // expected, if not empty
        std::vector<std::string> env;                      // expected
        bool hasOpt;
    } cases[] = {
        {"no ARG", [](HostFixture *f, Window w) { XDeleteProperty(f->host, w, ZqAtom[ZQ_DORV_ARG]); },
         0, {"/bin/true"}, {"A=1"}, true},
        {"ARG of type INTEGER", [](HostFixture *f, Window w) { f->put_long(w, ZQ_DORV_ARG, 7); },
         0, {"/bin/true"}, {"A=1"}, true},
        {"ARG of zero bytes", [](HostFixture *f, Window w) { f->put_bytes(w, ZQ_DORV_ARG, ""); },
         0, {"/bin/true"}, {"A=1"}, true},
        {"ARG without any NUL", [](HostFixture *f, Window w) { f->put_bytes(w, ZQ_DORV_ARG, "true"); },
         0, {"/bin/true"}, {"A=1"}, true},
        {"ENV without a final NUL",
         [](HostFixture *f, Window w) { f->put_bytes(w, ZQ_DORV_ENV, std::string("A=1\0B=2", 7)); },
         0, {"true", "x"}, {"A=1"}, true},
        {"ENV of format 32",
         [](HostFixture *f, Window w) { f->put(w, ZQ_DORV_ENV, XA_STRING, 32, "ABCDEFGH", 1); },
         0, {"true", "x"}, {}, true},
        {"ENV empty", [](HostFixture *f, Window w) { f->put_bytes(w, ZQ_DORV_ENV, ""); },
         0, {"true", "x"}, {}, true},
        {"OPT as STRING", [](HostFixture *f, Window w) { f->put_bytes(w, ZQ_DORV_OPT, "1"); },
         0, {"true", "x"}, {"A=1"}, false},
        {"OPT with two items",
         [two](HostFixture *f, Window w) { f->put(w, ZQ_DORV_OPT, XA_INTEGER, 32, two, 2); },
         0, {"true", "x"}, {"A=1"}, false},
        {"no CMD", [](HostFixture *f, Window w) { XDeleteProperty(f->host, w, ZqAtom[ZQ_DORV_CMD]); },
         127, {}, {"A=1"}, true},
        {"CMD of type INTEGER", [](HostFixture *f, Window w) { f->put_long(w, ZQ_DORV_CMD, 1); },
         127, {}, {"A=1"}, true},
        {"CMD without its NUL",
         [](HostFixture *f, Window w) { f->put_bytes(w, ZQ_DORV_CMD, "/bin/true"); },
         0, {"true", "x"}, {"A=1"}, true},
    };
    for (const Case &c : cases) {
        Request r;
        r.cmd = "/bin/true";
        r.argv = {"true", "x"};
        r.env = {"A=1"};
        Window w = new_host_window();
        publish(w, r);
        c.spoil(this, w);
        send_launch(w);
        EXPECT_EQ(wait_exit(w), c.status) << c.name;
        DorvdLaunch rec = launch_of(w);
        if (!c.argv.empty()) {
            EXPECT_EQ(rec.argv, c.argv) << c.name;
        }
        EXPECT_EQ(rec.env, c.env) << c.name;
        EXPECT_EQ(rec.hasOpt, c.hasOpt) << c.name;
    }
}

TEST_F(HostFixture, HugeEnvironmentIsReadWhole)
{
    Request r;
    r.cmd = "/bin/true";
    r.argv = {"true"};
    for (int i = 0; i < 3000; i++)
        r.env.push_back("VARIABLE_" + std::to_string(i) + "=" + std::string(40, 'v'));
    Window w = launch(r);
    EXPECT_EQ(wait_exit(w), 0);
    EXPECT_EQ(launch_of(w).env, r.env);
}

TEST_F(HostFixture, BadLaunchMessagesAreIgnored)
{
    // A window that is gone, the root window, and a message of format 8.
    Window gone = ZqCreatePropWindow(host);
    XDestroyWindow(host, gone);
    XSync(host, False);
    ZqSendClientMessageInt(host, dorvd_window(), ZqAtom[ZQ_DORV_WID], static_cast<long>(gone));
    ZqSendClientMessageInt(host, dorvd_window(), ZqAtom[ZQ_DORV_WID],
                           static_cast<long>(DefaultRootWindow(host)));
    const unsigned char zeros[20] = {};
    ZqSendClientBytes(host, dorvd_window(), ZqAtom[ZQ_DORV_WID], zeros);
    XFlush(host);

    // The daemon goes on serving the next host.
    Request r;
    r.cmd = "/bin/true";
    r.argv = {"true"};
    Window w = launch(r);
    EXPECT_EQ(wait_exit(w), 0);
    EXPECT_EQ(dorvd_launch_count(), 1);
    EXPECT_GE(dorvd_x_error_count(), 1);
}

// Launch messages sent together are read together: each command still
// gets its own host's vectors, and a window that is gone (or the root
// window) among them spoils none of the others.
TEST_F(HostFixture, LaunchMessagesSentTogetherEachRunTheirOwnRequest)
{
    Window gone = ZqCreatePropWindow(host);
    XDestroyWindow(host, gone);
    XSync(host, False);
    std::vector<Window> windows;
    for (int i = 0; i < 4; i++) {
        Request r;
        r.cmd = "/bin/sh";
        r.argv = {"sh", "-c",
                  "printf %s \"$V\" > " + dir + "/out" + std::to_string(i) + "; exit " +
                      std::to_string(10 + i)};
        r.env = {"V=value " + std::to_string(i)};
        Window w = new_host_window();
        publish(w, r);
        windows.push_back(w);
    }
    XSync(host, False);
    for (size_t i = 0; i < windows.size(); i++) {
        ZqSendClientMessageInt(host, dorvd_window(), ZqAtom[ZQ_DORV_WID],
                               static_cast<long>(windows[i]));
        if (i == 1) {
            ZqSendClientMessageInt(host, dorvd_window(), ZqAtom[ZQ_DORV_WID],
                                   static_cast<long>(gone));
            ZqSendClientMessageInt(host, dorvd_window(), ZqAtom[ZQ_DORV_WID],
                                   static_cast<long>(DefaultRootWindow(host)));
        }
    }
    XFlush(host);
    for (size_t i = 0; i < windows.size(); i++) {
        EXPECT_EQ(wait_exit(windows[i]), static_cast<int>(10 + i)) << i;
        EXPECT_EQ(read_file(dir + "/out" + std::to_string(i)), "value " + std::to_string(i)) << i;
        DorvdLaunch rec = launch_of(windows[i]);
        EXPECT_EQ(rec.env, std::vector<std::string>{"V=value " + std::to_string(i)}) << i;
    }
    EXPECT_EQ(dorvd_launch_count(), 4);
    EXPECT_GE(dorvd_x_error_count(), 1);
}

TEST_F(HostFixture, ConcurrentLaunchesAnswerTheirOwnHosts)
{
    std::vector<Window> windows;
    for (int i = 0; i < 3; i++) {
        Request r;
        r.cmd = "/bin/sh";
        r.argv = {"sh", "-c", "sleep 0.3; exit " + std::to_string(10 + i)};
        windows.push_back(launch(r));
    }
    // All three run at once before any ends.
    EXPECT_TRUE(dorvd_wait_for([&] {
        for (Window w : windows) {
            DorvdLaunch rec;
            if (!dorvd_find_launch(w, &rec) || !rec.running)
                return false;
        }
        return true;
    }, 5000));
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(wait_exit(windows[static_cast<size_t>(i)]), 10 + i);
}

TEST_F(HostFixture, PumpThreadServesWhileTheTestWaits)
{
    Window root = DefaultRootWindow(host);
    dorvd_close();
    DorvdOptions options;
    options.watchNewWindows = true;
    options.publish = false;
    ASSERT_TRUE(dorvd_open(shared_xserver().local.c_str(), options));
    XSync(host, False);
    EXPECT_FALSE(has_property(root, ZqAtom[ZQ_DORVD_WID]));
    ASSERT_TRUE(dorvd_start_thread());
    // Published late, from this thread, while the pump thread owns the
    // connection: visible to every client once the call returns.
    dorvd_publish();
    EXPECT_TRUE(has_property(root, ZqAtom[ZQ_DORVD_WID]));
    EXPECT_TRUE(has_property(dorvd_window(), ZqAtom[ZQ_REXD_WID]));
    for (int status : {4, 5}) {
        Request r;
        r.cmd = "/bin/sh";
        r.argv = {"sh", "-c", "exit " + std::to_string(status)};
        Window w = launch(r);
        EXPECT_EQ(wait_exit(w), status);
    }
    dorvd_unpublish();
    EXPECT_FALSE(has_property(root, ZqAtom[ZQ_DORVD_WID]));
    dorvd_stop_thread();
}

TEST_F(HostFixture, CloseKillsRunningCommandsAndTellsTheirHosts)
{
    Request r;
    r.cmd = "/bin/sleep";
    r.argv = {"sleep", "100"};
    Window w = launch(r);
    ASSERT_TRUE(dorvd_wait_for([w] {
        DorvdLaunch rec;
        return dorvd_find_launch(w, &rec) && rec.running;
    }, 5000));
    pid_t pid = launch_of(w).pid;
    dorvd_close();
    EXPECT_NE(kill(pid, 0), 0);
    EXPECT_EQ(wait_exit(w, 2000), 128 + SIGKILL);
}

// Held launches serve the tests that play the command themselves: nothing
// runs, signals are taken but reach no process (a pid of -1 must never
// become a kill of everything), and the host hears the status the test
// gives, once.
TEST_F(HostFixture, HeldLaunchRunsNothingUntilTheTestEndsIt)
{
    dorvd_close();
    DorvdOptions options;
    options.watchNewWindows = true;
    options.runCommands = false;
    ASSERT_TRUE(dorvd_open(shared_xserver().local.c_str(), options));
    Request r = reporting_shell(3);
    Window w = launch(r);
    ASSERT_TRUE(dorvd_wait_for([w] {
        DorvdLaunch rec;
        return dorvd_find_launch(w, &rec) && rec.running;
    }, 5000));
    put_long(w, ZQ_DORV_SIG, SIGTERM);
    XSync(host, False);
    EXPECT_TRUE(dorvd_wait_for([&] { return !has_property(w, ZqAtom[ZQ_DORV_SIG]); }, 5000));
    EXPECT_EQ(wait_exit(w, 500), -1000);   // no end of its own

    DorvdLaunch rec = launch_of(w);
    EXPECT_EQ(rec.pid, -1);
    EXPECT_TRUE(rec.running);
    EXPECT_EQ(rec.argv, r.argv);
    EXPECT_EQ(rec.signals, std::vector<int>{SIGTERM});
    EXPECT_FALSE(dorvd_end_launch(w + 1, 1));   // no launch there
    EXPECT_TRUE(dorvd_end_launch(w, 42));
    EXPECT_EQ(wait_exit(w), 42);
    EXPECT_FALSE(dorvd_end_launch(w, 43));      // told once
    EXPECT_EQ(wait_exit(w, 500), -1000);
    EXPECT_NE(access((dir + "/argv").c_str(), F_OK), 0);   // the command never ran
}

// --- host command requests -----------------------------------------------

// The host side of host command requests, on its own connection and
// thread: it notes every notice of the request properties and takes each
// request (after an optional delay) by deleting the lock, also one whose
// lock was already there when it started.
struct FakeHost {
    Display *display = nullptr;
    Window window = None;
    int delayMs = 0;
    std::vector<std::string> notices;   // atom names, consecutive repeats collapsed
    std::vector<std::string> cmds;      // HCMD of each request taken, in order
    std::vector<std::string> argv, env; // of the last request taken
    std::atomic<int> taken{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    void start(Window w, int delay)
    {
        display = tk_tool_open_display(shared_xserver().local.c_str());
        window = w;
        delayMs = delay;
        XSelectInput(display, w, PropertyChangeMask);
        XSync(display, False);
        thread = std::thread([this] { serve(); });
    }
    void finish()
    {
        stop = true;
        thread.join();
        XCloseDisplay(display);
    }
    bool wait_taken(int n)
    {
        for (int i = 0; i < 2000 && taken < n; i++)
            usleep(5000);
        return taken >= n;
    }
    std::string bytes(int atom)
    {
        unsigned char *data = nullptr;
        unsigned long n = 0;
        ZqGetPropertyData(display, window, ZqAtom[atom], False, AnyPropertyType, &data, &n);
        std::string s = data ? std::string(reinterpret_cast<char *>(data), n) : std::string();
        if (data)
            XFree(data);
        return s;
    }
    static std::vector<std::string> split(const std::string &s)
    {
        std::vector<std::string> out;
        size_t start = 0, nul;
        while ((nul = s.find('\0', start)) != std::string::npos) {
            out.push_back(s.substr(start, nul - start));
            start = nul + 1;
        }
        return out;
    }
    void take()
    {
        usleep(static_cast<useconds_t>(delayMs) * 1000);
        cmds.push_back(bytes(ZQ_DORV_HCMD));
        argv = split(bytes(ZQ_DORV_HARG));
        env = split(bytes(ZQ_DORV_HENV));
        XDeleteProperty(display, window, ZqAtom[ZQ_DORV_HLCK]);
        XSync(display, False);
        taken++;
    }
    bool lock_present()
    {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char *data = nullptr;
        XGetWindowProperty(display, window, ZqAtom[ZQ_DORV_HLCK], 0, 0, False, AnyPropertyType,
                           &type, &format, &n, &after, &data);
        if (data)
            XFree(data);
        return type != None;
    }
    void serve()
    {
        if (lock_present())
            take();
        // Once told to stop, it still notes every notice already sent.
        for (;;) {
            XSync(display, False);
            XEvent ev;
            if (!XCheckTypedWindowEvent(display, window, PropertyNotify, &ev)) {
                if (stop)
                    break;
                usleep(2000);
                continue;
            }
            char *name = XGetAtomName(display, ev.xproperty.atom);
            if (notices.empty() || notices.back() != name)
                notices.push_back(name);
            XFree(name);
            // The lock may have been taken already, when it was found at start.
            if (ev.xproperty.atom == ZqAtom[ZQ_DORV_HLCK] &&
                ev.xproperty.state == PropertyNewValue && lock_present())
                take();
        }
    }
};

struct HostReqFixture : ::testing::Test {
    Display *display = nullptr;   // the terminal side's connection
    Window w = None;              // the host window
    void SetUp() override
    {
        display = tk_tool_open_display(shared_xserver().local.c_str());
        ASSERT_NE(display, nullptr);
        ZqInternAtoms(display);
        w = ZqCreatePropWindow(display);
        XSync(display, False);
    }
    void TearDown() override
    {
        if (display) {
            XDestroyWindow(display, w);
            XCloseDisplay(display);
        }
    }
};

TEST_F(HostReqFixture, RequestIsWrittenInOrderAndWaitsForTheLockDeletion)
{
    FakeHost fake;
    fake.start(w, 300);
    EXPECT_EQ(tk_hostreq_send(display, w, "/bin/date", {"date", "-u"}, {"A=1", "B=2"}, 10000),
              HOSTREQ_TAKEN);
    // Taken means the lock was deleted, which the host did only after its delay.
    EXPECT_TRUE(fake.wait_taken(1));
    fake.finish();
    std::vector<std::string> order = {"_KAV_DORV_HCMD", "_KAV_DORV_HARG", "_KAV_DORV_HENV",
                                      "_KAV_DORV_HLCK"};
    EXPECT_EQ(fake.notices, order);
    EXPECT_EQ(fake.cmds, std::vector<std::string>{std::string("/bin/date\0", 10)});
    EXPECT_EQ(fake.argv, (std::vector<std::string>{"date", "-u"}));
    EXPECT_EQ(fake.env, (std::vector<std::string>{"A=1", "B=2"}));
}

TEST_F(HostReqFixture, NoNewRequestOverAPendingOne)
{
    // An earlier request that the host has not taken yet.
    XChangeProperty(display, w, ZqAtom[ZQ_DORV_HCMD], XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>("old"), 4);
    XChangeProperty(display, w, ZqAtom[ZQ_DORV_HLCK], XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(""), 1);
    XSync(display, False);

    // Nobody takes it: nothing is written.
    EXPECT_EQ(tk_hostreq_send(display, w, "new", {"new"}, {}, 200), HOSTREQ_BUSY);
    unsigned char *data = nullptr;
    unsigned long n = 0;
    ZqGetPropertyData(display, w, ZqAtom[ZQ_DORV_HCMD], False, XA_STRING, &data, &n);
    ASSERT_NE(data, nullptr);
    EXPECT_STREQ(reinterpret_cast<char *>(data), "old");
    XFree(data);

    // A host that takes the old one late: the new one follows it.
    FakeHost fake;
    fake.start(w, 300);
    EXPECT_EQ(tk_hostreq_send(display, w, "new", {"new"}, {}, 10000), HOSTREQ_TAKEN);
    EXPECT_TRUE(fake.wait_taken(2));
    fake.finish();
    EXPECT_EQ(fake.cmds, (std::vector<std::string>{std::string("old\0", 4),
                                                   std::string("new\0", 4)}));
}

TEST_F(HostReqFixture, UntakenRequestTimesOut)
{
    EXPECT_EQ(tk_hostreq_send(display, w, "/bin/true", {}, {}, 200), HOSTREQ_TIMEOUT);
    // An empty vector is written as one empty string.
    unsigned char *data = nullptr;
    unsigned long n = 0;
    ZqGetPropertyData(display, w, ZqAtom[ZQ_DORV_HARG], False, XA_STRING, &data, &n);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(n, 1u);
    XFree(data);
}

TEST_F(HostReqFixture, DorvhcmdSendsFromItsEnvironment)
{
    FakeHost fake;
    fake.start(w, 0);
    std::string name = shared_xserver().local;
    ProcResult r = proc_run({DORVHCMD_BIN, "-e", "A=1", "-e", "PATH=/bin", "date", "date", "-u"},
                            {"DISPLAY=" + name, "KAVZQ_DORV_WID=" + std::to_string(w),
                             std::string("XAUTHORITY=") + xserver_authority()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    fake.finish();
    EXPECT_EQ(fake.cmds, std::vector<std::string>{std::string("date\0", 5)});
    EXPECT_EQ(fake.argv, (std::vector<std::string>{"date", "-u"}));
    EXPECT_EQ(fake.env, (std::vector<std::string>{"A=1", "PATH=/bin"}));

    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> env;
        int status;
    } cases[] = {
        {{DORVHCMD_BIN}, {"DISPLAY=" + name, "KAVZQ_DORV_WID=1"}, 2},
        {{DORVHCMD_BIN, "-e", "NOEQUALS", "x"}, {"DISPLAY=" + name, "KAVZQ_DORV_WID=1"}, 2},
        {{DORVHCMD_BIN, "x"}, {"DISPLAY=" + name}, 1},
        {{DORVHCMD_BIN, "x"}, {"DISPLAY=" + name, "KAVZQ_DORV_WID=12abc"}, 1},
        {{DORVHCMD_BIN, "-t", "1", "x"}, {"DISPLAY=" + name, "KAVZQ_DORV_WID=1"}, 1},
    };
    for (const Case &c : cases) {
        ProcResult rc = proc_run(c.argv, c.env);
        EXPECT_EQ(rc.status, c.status) << rc.err;
        EXPECT_NE(rc.err, "");
    }
}

// --- the dorvd program ------------------------------------------------------

// The daemon window named on d's root window, once it names one other than
// before; None after timeoutMs.
Window wait_daemon(Display *d, Window before = None, int timeoutMs = 5000)
{
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        unsigned long item = 0;
        if (ZqGetPropertyItem32(d, DefaultRootWindow(d), ZqAtom[ZQ_DORVD_WID], False, XA_INTEGER,
                                &item) == 1 &&
            item != before)
            return static_cast<Window>(item);
        usleep(10000);
    }
    return None;
}

// Launches cmd as a host would, on a window of d's, and returns the status
// the daemon reports; -1000 if none came.
int launch_on(Display *d, Window daemon, const std::string &cmd,
              const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    Window w = ZqCreatePropWindow(d);
    std::vector<char *> a, e;
    for (const std::string &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    for (const std::string &s : env)
        e.push_back(const_cast<char *>(s.c_str()));
    ZqSetPropertyStrListn(d, w, ZqAtom[ZQ_DORV_ENV], e.data(), static_cast<int>(e.size()));
    ZqSetPropertyStrListn(d, w, ZqAtom[ZQ_DORV_ARG], a.data(), static_cast<int>(a.size()));
    XChangeProperty(d, w, ZqAtom[ZQ_DORV_CMD], XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(cmd.c_str()),
                    static_cast<int>(cmd.size() + 1));
    ZqSendClientMessageInt(d, daemon, ZqAtom[ZQ_DORV_WID], static_cast<long>(w));
    XFlush(d);
    int status = -1000;
    for (int waited = 0; waited < 10000 && status == -1000; waited += 10) {
        XEvent ev;
        XSync(d, False);
        if (XCheckTypedWindowEvent(d, w, ClientMessage, &ev) &&
            ev.xclient.message_type == ZqAtom[ZQ_DORV_EXIT])
            status = static_cast<int>(ev.xclient.data.l[0]);
        else
            usleep(10000);
    }
    XDestroyWindow(d, w);
    XSync(d, False);
    return status;
}

// Waits until the server has noticed that w's client is gone.
bool wait_window_gone(Display *d, Window w, int timeoutMs = 5000)
{
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        Window root, parent, *children = nullptr;
        unsigned int n = 0;
        bool found = false;
        if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
            for (unsigned int i = 0; i < n; i++)
                found = found || children[i] == w;
            if (children)
                XFree(children);
        }
        if (!found)
            return true;
        usleep(10000);
    }
    return false;
}

TEST(DorvdProgram, ASecondDaemonIsRefusedWhileTheFirstLives)
{
    std::string name = shared_xserver().local;
    Display *d = tk_tool_open_display(name.c_str());
    ASSERT_NE(d, nullptr);
    ZqInternAtoms(d);
    XDeleteProperty(d, DefaultRootWindow(d), ZqAtom[ZQ_DORVD_WID]);
    XSync(d, False);
    Proc first;
    ASSERT_TRUE(proc_spawn(&first, {DORVD_BIN, "-display", name}, test_env("")));
    Window daemon = wait_daemon(d);
    ASSERT_NE(daemon, None);

    ProcResult second = proc_run({DORVD_BIN, "-display", name}, test_env(""), 10000);
    EXPECT_EQ(second.status, 1);
    char text[64];
    snprintf(text, sizeof text, "another dorvd (window 0x%lx)", daemon);
    EXPECT_NE(second.err.find(text), std::string::npos) << second.err;
    // The first one still owns the display and serves it.
    EXPECT_EQ(wait_daemon(d, None, 10), daemon);
    EXPECT_EQ(launch_on(d, daemon, "/bin/sh", {"sh", "-c", "exit 5"}, {}), 5);

    // Killed, it leaves its entry behind; the next daemon takes it over.
    proc_signal(&first, SIGKILL);
    ProcResult r;
    proc_wait(&first, 10000, &r);
    EXPECT_TRUE(wait_window_gone(d, daemon));
    // The server may give the new daemon's window the very id of the old
    // one: it says which window it has once it has published.
    Proc third;
    ASSERT_TRUE(proc_spawn(&third, {DORVD_BIN, "-display", name, "-v"}, test_env("")));
    ASSERT_TRUE(proc_read_until(&third, ", rex window", 10000)) << third.err;
    size_t at = third.err.find("dorvd: window 0x");
    ASSERT_NE(at, std::string::npos) << third.err;
    Window next = strtoul(third.err.c_str() + at + 16, nullptr, 16);
    EXPECT_EQ(wait_daemon(d, None, 10), next);
    EXPECT_EQ(launch_on(d, next, "/bin/sh", {"sh", "-c", "exit 6"}, {}), 6);
    proc_signal(&third, SIGTERM);
    ASSERT_TRUE(proc_wait(&third, 10000, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("another dorvd"), std::string::npos) << r.err;
    XCloseDisplay(d);
}

// dorvd stopped while a command runs: the host hears that its command was
// killed (137), and is given time to say goodbye on the rex channel before
// the daemon's windows go. In the later rounds the host is slow: it is
// held while the daemon stops, as a loaded host or a slow link would be.
TEST(DorvdProgram, StoppedWhileACommandRunsTheHostGets137)
{
    std::string name = shared_xserver().local;
    Display *d = tk_tool_open_display(name.c_str());
    ASSERT_NE(d, nullptr);
    ZqInternAtoms(d);
    XDeleteProperty(d, DefaultRootWindow(d), ZqAtom[ZQ_DORVD_WID]);
    XSync(d, False);
    XCloseDisplay(d);
    for (int heldMs : {0, 300, 1000}) {
        SCOPED_TRACE("host held " + std::to_string(heldMs) + " ms");
        Proc daemon;
        ASSERT_TRUE(proc_spawn(&daemon, {DORVD_BIN, "-display", name, "-v"}, test_env("")));
        ASSERT_TRUE(proc_read_until(&daemon, ", rex window", 10000)) << daemon.err;
        Proc host;
        ASSERT_TRUE(proc_spawn(&host, {DORV_BIN, "-display", shared_xserver().tcp, "/bin/sleep",
                                       "100"},
                               test_env("")));
        ASSERT_TRUE(proc_read_until(&daemon, "launched /bin/sleep", 15000)) << daemon.err;
        if (heldMs > 0)
            proc_signal(&host, SIGSTOP);
        proc_signal(&daemon, SIGTERM);
        if (heldMs > 0) {
            usleep(heldMs * 1000);
            proc_signal(&host, SIGCONT);
        }
        ProcResult h, r;
        EXPECT_TRUE(proc_wait(&host, 15000, &h));
        EXPECT_EQ(h.status, 128 + SIGKILL) << h.err;
        EXPECT_EQ(h.err, "");
        EXPECT_TRUE(proc_wait(&daemon, 15000, &r));
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find("status 137"), std::string::npos) << r.err;
    }
}

TEST(DorvdProgram, SaysWhyACommandCannotRun)
{
    char tmpl[] = "/tmp/dorvd_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::ofstream(dir + "/plain") << "exit 8\n";   // not executable

    std::string name = shared_xserver().local;
    Display *d = tk_tool_open_display(name.c_str());
    ASSERT_NE(d, nullptr);
    ZqInternAtoms(d);
    XDeleteProperty(d, DefaultRootWindow(d), ZqAtom[ZQ_DORVD_WID]);
    XSync(d, False);
    Proc p;
    ASSERT_TRUE(proc_spawn(&p, {DORVD_BIN, "-display", name}, test_env("")));
    Window daemon = wait_daemon(d);
    ASSERT_NE(daemon, None);

    // The host still learns what a shell would report; the words are for
    // whoever watches the terminal.
    struct Case {
        std::string cmd;
        std::string path;
        int status;
        std::string said;
    } cases[] = {
        {"nosuchcommand", "PATH=/nonexistent:/bin", 127, "command not found"},
        {"/no/such/command", "PATH=/bin", 127, "command not found"},
        {dir + "/plain", "PATH=/bin", 126, "Permission denied"},
        {"plain", "PATH=/nonexistent:" + dir, 126, "Permission denied"},
        {dir + "/plain/below", "PATH=/bin", 127, "Not a directory"},
        {"sh", "PATH=/bin", 5, ""},   // a command that runs says nothing
    };
    std::string expected;
    for (const Case &c : cases) {
        EXPECT_EQ(launch_on(d, daemon, c.cmd, {"sh", "-c", "exit 5"}, {c.path}), c.status)
            << c.cmd;
        if (!c.said.empty())
            expected += "dorvd: " + c.cmd + ": " + c.said + "\n";
    }
    proc_signal(&p, SIGTERM);
    ProcResult r;
    ASSERT_TRUE(proc_wait(&p, 10000, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, expected);
    XCloseDisplay(d);
    std::string rm = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
}


// Processes of process group pgid that are still alive (not zombies).
int live_in_group(pid_t pgid)
{
    int live = 0;
    DIR *proc = opendir("/proc");
    if (!proc)
        return -1;
    while (struct dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        // A process that ends while its stat is read makes the read fail
        // (ESRCH): it counts as gone, and the read must not throw.
        std::string stat;
        if (FILE *f = fopen((std::string("/proc/") + e->d_name + "/stat").c_str(), "r")) {
            char line[1024];
            if (fgets(line, sizeof line, f) != nullptr)
                stat = line;
            fclose(f);
        }
        size_t close = stat.rfind(')');
        char state = 0;
        int ppid = 0, pgrp = 0;
        if (close != std::string::npos &&
            sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
            pgrp == pgid && state != 'Z')
            live++;
    }
    closedir(proc);
    return live;
}

// The terminal's X server goes away while a command runs: dorvd hangs the
// command up (SIGHUP to its process group), and kills a group that
// ignores the hangup once the grace period has passed. Nothing launched on
// the lost terminal is left running.
TEST(DorvdProgram, LostXServerHangsUpTheCommands)
{
    struct Case {
        const char *what;
        std::string prologue;   // run by the command before it waits
    } cases[] = {
        {"ends on the hangup", ""},
        {"ignores the hangup", "trap '' HUP; "},
    };
    char tmpl[] = "/tmp/dorvd_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestXServer server;
        ASSERT_TRUE(xserver_start(&server));
        Proc daemon;
        ASSERT_TRUE(proc_spawn(&daemon, {DORVD_BIN, "-display", server.local, "-v"}, test_env("")));
        ASSERT_TRUE(proc_read_until(&daemon, ", rex window", 10000)) << daemon.err;
        std::string pidFile = dir + "/group";
        unlink(pidFile.c_str());
        // A command with a child of its own in its group.
        Proc host;
        ASSERT_TRUE(proc_spawn(&host,
                               {DORV_BIN, "-display", server.tcp, "/bin/sh", "-c",
                                c.prologue + "sleep 1000 & echo $$ > " + pidFile + ".new && mv " +
                                    pidFile + ".new " + pidFile + "; wait"},
                               test_env("")));
        pid_t group = 0;
        for (int waited = 0; waited < 15000 && group <= 0; waited += 20) {
            std::ifstream f(pidFile);
            f >> group;
            usleep(20000);
        }
        ASSERT_GT(group, 0) << daemon.err;
        usleep(200000);   // the trap is set, the child started
        EXPECT_EQ(live_in_group(group), 2);

        kill(server.pid, SIGKILL);
        // The grace period is 2 s; the bound only keeps a broken run from
        // hanging the test.
        bool gone = false;
        for (int waited = 0; waited < 10000 && !gone; waited += 50) {
            gone = live_in_group(group) == 0;
            if (!gone)
                usleep(50000);
        }
        EXPECT_TRUE(gone) << live_in_group(group) << " left in the command's group";
        if (!gone)
            kill(-group, SIGKILL);
        ProcResult r;
        EXPECT_TRUE(proc_wait(&daemon, 10000, &r));
        EXPECT_NE(r.err.find("hanging up"), std::string::npos) << r.err;
        proc_wait(&host, 10000, &r);
        xserver_stop(&server);
    }
    std::string rm = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
}

TEST(DorvdProgram, ServesADisplayUntilTerminated)
{
    std::string name = shared_xserver().local;
    Display *d = tk_tool_open_display(name.c_str());
    ASSERT_NE(d, nullptr);
    ZqInternAtoms(d);
    Window root = DefaultRootWindow(d);
    XDeleteProperty(d, root, ZqAtom[ZQ_DORVD_WID]);
    XSync(d, False);

    Proc p;
    ASSERT_TRUE(proc_spawn(&p, {DORVD_BIN, "-display", name, "-v"}, test_env("")));
    Window daemon = None;
    for (int i = 0; i < 500 && daemon == None; i++) {
        unsigned char *data = nullptr;
        unsigned long n = 0;
        ZqGetPropertyData(d, root, ZqAtom[ZQ_DORVD_WID], False, XA_INTEGER, &data, &n);
        if (data && n == 1) {
            long v;
            memcpy(&v, data, sizeof v);
            daemon = static_cast<Window>(v);
        }
        if (data)
            XFree(data);
        if (daemon == None)
            usleep(10000);
    }
    ASSERT_NE(daemon, None);

    Window w = ZqCreatePropWindow(d);
    char arg0[] = "sh", arg1[] = "-c", arg2[] = "exit 5";
    char *argv[] = {arg0, arg1, arg2};
    ZqSetPropertyStrListn(d, w, ZqAtom[ZQ_DORV_ENV], nullptr, 0);
    ZqSetPropertyStrListn(d, w, ZqAtom[ZQ_DORV_ARG], argv, 3);
    XChangeProperty(d, w, ZqAtom[ZQ_DORV_CMD], XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>("/bin/sh"), 8);
    ZqSendClientMessageInt(d, daemon, ZqAtom[ZQ_DORV_WID], static_cast<long>(w));
    XFlush(d);
    XEvent ev;
    bool got = false;
    for (int i = 0; i < 1000 && !got; i++) {
        XSync(d, False);
        got = XCheckTypedWindowEvent(d, w, ClientMessage, &ev);
        if (!got)
            usleep(10000);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(ev.xclient.message_type, ZqAtom[ZQ_DORV_EXIT]);
    EXPECT_EQ(ev.xclient.data.l[0], 5);

    proc_signal(&p, SIGTERM);
    ProcResult r;
    ASSERT_TRUE(proc_wait(&p, 10000, &r));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("launched /bin/sh"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("status 5"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    XSync(d, False);
    unsigned char *data = nullptr;
    unsigned long n = 0;
    ZqGetPropertyData(d, root, ZqAtom[ZQ_DORVD_WID], False, XA_INTEGER, &data, &n);
    EXPECT_EQ(data, nullptr);
    XDestroyWindow(d, w);
    XCloseDisplay(d);

    ProcResult bad = proc_run({DORVD_BIN, "-bogus"}, test_env(""));
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("usage: dorvd"), std::string::npos);
}

} // namespace
