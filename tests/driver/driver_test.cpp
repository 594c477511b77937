// dorv's start-up seen from outside: its texts and exit statuses, the
// launch request it publishes for the terminal (environment, command
// vector, option bits), and the daemon lookup.
#include "standin.h"

#include "proc.h"
#include "xserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// This is the program under test. It is used as argv[0] and as the name inside the usage texts.
const std::string dorv = DORV_BIN;

std::string usage_text()
{
    // The program name appears twice: as the message prefix and in the synopsis. Spacing and line
    // breaks must match byte for byte, because standard error is compared with EXPECT_EQ.
    return dorv + " : usage : " + dorv +
           " [-display \"name:0.0\"] \n                    [-version]\n                    "
           "[-access \"tftp\"|\"nfs\"|\"nfs/tftp\"|\"dap\"|\"wlo\"|\"dorv\"] \n                 "
           "   [-zqenv \"name=value [name=value]\"] \n                    [-timeout minutes] "
           "command [arg...]\n";
}

std::string usage_error(const std::string &what)
{
    // A usage error is one line, "prog : usage error : what", followed by the full usage text.
    return dorv + " : usage error : " + what + "\n" + usage_text();
}

std::vector<std::string> args(std::initializer_list<std::string> rest)
{
    // argv[0] is always the program, followed by the given words in order.
    std::vector<std::string> v{dorv};
    v.insert(v.end(), rest);
    return v;
}

TEST(CommandLine, TextsAndStatusesWithoutADisplay)
{
    // test_env("") gives no display. -version still wins after unknown options or a non-numeric
    // timeout, but an earlier bad -zqenv is a usage error. An option without its value names what
    // is missing. An unknown option followed by a command prints only the usage text, with status
    // 1.
    struct Case {
        std::vector<std::string> argv;
        std::string err;
        int status;
    } cases[] = {
        {args({"-v"}), "DORV version is 2.1.2\n", 0},
        {args({"-version", "-x"}), "DORV version is 2.1.2\n", 0},
        {args({"-d", "-n", "-timeout", "x", "-version"}), "DORV version is 2.1.2\n", 0},
        {args({"-zqenv", "A=1 B", "-version"}), usage_error("Missing '=' in zqenv argument"), 1},
        {args({"-x", "cmd"}), usage_text(), 1},
        {args({"-display"}), usage_error("Missing display argument"), 1},
        {args({"-access"}), usage_error("Missing access argument"), 1},
        {args({"-timeout"}), usage_error("Missing 'timeout' argument"), 1},
        {args({"-zqenv"}), usage_error("Missing zqenv argument"), 1},
        {args({"-console", "-Display", "x", "cmd"}), usage_text(), 1},
    };
    for (auto &c : cases) {
        ProcResult r = proc_run(c.argv, test_env(""));
        // argv[1] labels the failing case.
        EXPECT_EQ(r.status, c.status) << c.argv[1];
        EXPECT_EQ(r.err, c.err) << c.argv[1];
        EXPECT_EQ(r.out, "");
    }
}

TEST(CommandLine, MissingCommandOpensTheDisplayFirst)
{
    // No display name: nothing to connect to, so no system error follows
    // the message (errno then holds whatever the library left).
    ProcResult r = proc_run({dorv}, test_env(""));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot open display\n");

    // With a usable display and -d but no command, the failure is the usage error, not a display
    // error.
    r = proc_run({dorv, "-d"}, test_env(shared_xserver().local));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage_error("Missing command"));
    EXPECT_EQ(r.out, "");

    // Display names of any length are only ever handed to the X library;
    // a host name that resolves to nothing has no system error either.
    for (size_t length : {300u, 5000u, 100000u}) {
        std::string name(length, 'h');
        name += ":0.0";
        // Names from 300 to 100000 characters plus ":0.0" must give exactly the plain message and
        // exit status 1.
        r = proc_run(args({"-display", name, "cmd"}), test_env(""));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Cannot open display\n") << r.err.substr(0, 200);
    }

    // -display takes the next word whatever it is.
    r = proc_run(args({"-display", "-access", "dorv", "cmd"}), test_env(shared_xserver().local));
    // "-access" becomes the display name. It cannot be opened even though the environment names a
    // usable server.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Cannot open display\n") << r.err;
}

// Why a display could not be opened: the system's reason after the
// message when the connection itself failed, none when the server turned
// the client away (the library says what the server answered, and errno
// holds only what its clean-up left).
TEST(CommandLine, CannotOpenDisplayGivesTheCauseOrNone)
{
    // A port that refuses: a listening socket closed again leaves it free.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    // Binding to port 0 lets the kernel choose a free loopback port. getsockname reads that port
    // back, and closing the socket leaves nothing listening there, so a connect is refused.
    ASSERT_GE(probe, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    close(probe);
    int port = ntohs(addr.sin_port);
    if (port <= 6000)
        GTEST_SKIP() << "the free port is below the X server range";
    std::string refused = "127.0.0.1:" + std::to_string(port - 6000);

    // noCookie is the local server's environment with XAUTHORITY pointed at /dev/null, so the
    // server turns the client away.
    std::vector<std::string> noCookie = test_env(shared_xserver().local);
    for (std::string &e : noCookie)
        if (e.rfind("XAUTHORITY=", 0) == 0)
            e = "XAUTHORITY=/dev/null";
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> env;
        std::string tail;   // how standard error ends
        bool exact;         // or all of it
    } cases[] = {
        {args({"-display", refused, "cmd"}), test_env(""),
         std::string("Cannot open display\n: ") + strerror(ECONNREFUSED) + "\n", true},
        {args({"cmd"}), noCookie, "\nCannot open display\n", false},
    };
    // The refused-port case must match all of standard error: the message, then ": " and the
    // ECONNREFUSED text. The rejected-cookie case only checks that the output ends in the message
    // and is longer than it, because the library's own text comes first.
    for (const Case &c : cases) {
        ProcResult r = proc_run(c.argv, c.env);
        EXPECT_EQ(r.status, 1) << c.argv.back();
        if (c.exact)
            EXPECT_EQ(r.err, c.tail);
        else
            EXPECT_TRUE(r.err.size() > c.tail.size() &&
                        r.err.compare(r.err.size() - c.tail.size(), c.tail.size(), c.tail) == 0)
                << r.err;
    }
}

// One launch against the stand-in: what the terminal receives.
struct Launch {
    // own is dorv's window from the launch message, or 0 if none arrived. opt stays -1 unless it
    // is read.
    Window own = 0;
    std::map<std::string, std::string> env;
    std::vector<std::string> arg;
    std::vector<std::string> cmd;
    long opt = -1;
    ProcResult result;
};

Launch launch(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              long exitStatus = 3)
{
    Launch l;
    EXPECT_TRUE(standin_open());
    Display *peer = XOpenDisplay(shared_xserver().local.c_str());
    EXPECT_NE(peer, nullptr);
    Proc p;
    // The test server's cookie, in whatever environment the case gives.
    std::vector<std::string> withCookie = env;
    // The cookie is appended last, after whatever environment the case gives.
    withCookie.push_back(std::string("XAUTHORITY=") + xserver_authority());
    EXPECT_TRUE(proc_spawn(&p, argv, withCookie));
    l.own = standin_wait_launch(15000);
    EXPECT_NE(l.own, 0u) << "no launch message";
    // If no launch arrived or the peer failed to open, nothing is read or ended. proc_wait still
    // bounds the wait at 15 s.
    if (l.own != 0 && peer != nullptr) {
        l.env = published_env(peer, l.own);
        l.arg = published_list(peer, l.own, ZQ_DORV_ARG);
        l.cmd = published_list(peer, l.own, ZQ_DORV_CMD);
        l.opt = published_int(peer, l.own, ZQ_DORV_OPT);
        EXPECT_TRUE(dorvd_end_launch(l.own, static_cast<int>(exitStatus)));
    }
    proc_wait(&p, 15000, &l.result);
    if (peer != nullptr)
        XCloseDisplay(peer);
    standin_close();
    return l;
}

std::string hostname()
{
    char name[256] = {};
    // Passing one byte less than the buffer keeps a terminating NUL even when the name is
    // truncated.
    gethostname(name, sizeof name - 1);
    return name;
}

std::string cwd()
{
    char dir[PATH_MAX];
    // An empty string is returned if getcwd fails.
    return getcwd(dir, sizeof dir) ? dir : "";
}

TEST(Launch, RequestCarriesCommandOptionsAndEnvironment)
{
    const std::string tcp = shared_xserver().tcp;
    // The -zqenv value is split on runs of spaces and tabs, and each entry at its first '=':
    // "A=x=y" gives A=x=y, "B=" gives an empty B, and "C=3" gives C=3.
    Launch l = launch(args({"-display", tcp, "-zqenv", "A=x=y  B=\tC=3", "-console", "-d", "-n",
                            "-timeout", "2", "/bin/echo", "hi", "-v"}),
                      {"PATH=/usr/bin:/bin", "HOME=/h"});
    EXPECT_EQ(l.result.status, 3);
    EXPECT_EQ(l.result.out, "");
    EXPECT_EQ(l.result.err, "");
    EXPECT_EQ(l.opt, 15);
    EXPECT_EQ(l.arg, (std::vector<std::string>{"/bin/echo", "hi", "-v"}));
    EXPECT_EQ(l.cmd, (std::vector<std::string>{"/bin/echo"}));
    // The published environment is exactly this map. It holds the given variables, DISPLAY from
    // -display, the -zqenv entries, and the variables dorv adds. KAVZQ_DORV_WID is dorv's own
    // window in decimal, and XAUTHORITY comes from launch.
    std::map<std::string, std::string> expected = {
        {"PATH", "/usr/bin:/bin"},
        {"HOME", "/h"},
        {"DISPLAY", tcp},
        {"A", "x=y"},
        {"B", ""},
        {"C", "3"},
        {"KAVZQ_DORV_WID", std::to_string(static_cast<int>(l.own))},
        {"KAVZQ_ACCESS", "6"},   // inferred from host:display
        {"DORV_VERSION", "2"},
        {"KAVZQ_HOST", hostname()},
        {"KAVZQ_HOST_ADDRESS", "127.0.0.1"},
        {"KAVZQ_HOST_TYPE", "unix"},
        {"KAVZQ_CWD", cwd()},
        {"XAUTHORITY", xserver_authority()},
    };
    EXPECT_EQ(l.env, expected);
}

TEST(Launch, EnvironmentVariants)
{
    const std::string tcp = shared_xserver().tcp;
    const std::string absent = "<absent>";
    // Only the names listed in expect are checked, each against a value or against being absent.
    struct Case {
        const char *what;
        std::vector<std::string> argv;
        std::vector<std::string> env;
        std::map<std::string, std::string> expect;   // value or <absent>
    } cases[] = {
        {"wlo", args({"-access", "wlo", "c"}), {"DISPLAY=" + tcp},
         {{"KAVZQ_ACCESS", "8"}, {"KAVZQ_HOST", absent}, {"KAVZQ_HOST_ADDRESS", absent}}},
        {"dap", args({"-access", "dap", "c"}), {"DISPLAY=" + tcp},
         {{"KAVZQ_ACCESS", "5"}, {"KAVZQ_HOST", hostname()}, {"KAVZQ_HOST_ADDRESS", absent}}},
        {"user setting", args({"c"}), {"DISPLAY=" + tcp, "KAVZQ_ACCESS=tftp"},
         {{"KAVZQ_ACCESS", "2"}}},
        {"-access wins", args({"-access", "nfs", "c"}), {"DISPLAY=" + tcp, "KAVZQ_ACCESS=tftp"},
         {{"KAVZQ_ACCESS", "1"}}},
        {"bad name", args({"-access", "NFS", "c"}), {"DISPLAY=" + tcp}, {{"KAVZQ_ACCESS", "0"}}},
        {"nohome", args({"-nohome", "c"}), {"DISPLAY=" + tcp},
         {{"KAVZQ_HOST", absent}, {"KAVZQ_HOST_ADDRESS", "127.0.0.1"}}},
        {"kept", args({"c"}),
         {"DISPLAY=" + tcp, "KAVZQ_HOST=h1", "KAVZQ_HOST_ADDRESS=1.2.3.4", "KAVZQ_CWD=/w",
          "KAVZQ_HOST_TYPE=vms"},
         {{"KAVZQ_HOST", "h1"}, {"KAVZQ_HOST_ADDRESS", "1.2.3.4"}, {"KAVZQ_CWD", "/w"},
          {"KAVZQ_HOST_TYPE", "vms"}}},
        {"nt", args({"c"}),
         {"DISPLAY=" + tcp, "KAVZQ_HOST_TYPE=nt", "HOME=C:\\home\\me", "KAVZQ_HOME=D:\\x",
          "KAVZQ_CWD=E:\\w"},
         {{"HOME", "/C/home/me"}, {"KAVZQ_HOME", "/D/x"}, {"KAVZQ_CWD", "/E/w"}}},
        {"NT is not nt", args({"c"}),
         {"DISPLAY=" + tcp, "KAVZQ_HOST_TYPE=NT", "HOME=C:\\home\\me"},
         {{"HOME", "C:\\home\\me"}, {"KAVZQ_HOST_TYPE", "NT"}}},
        {"screen suffix", args({"-display", tcp + ".0", "c"}), {},
         {{"DISPLAY", tcp + ".0"}, {"KAVZQ_ACCESS", "6"}}},
        {"zqenv display after -display", args({"-display", tcp, "-zqenv", "DISPLAY=b:0", "c"}), {},
         {{"DISPLAY", "b:0"}}},
        {"zqenv display alone", args({"-zqenv", "DISPLAY=" + tcp, "c"}), {"DISPLAY=nowhere:9"},
         {{"DISPLAY", tcp}}},
        {"no HOME", args({"c"}), {"DISPLAY=" + tcp}, {{"HOME", getpwuid(getuid())->pw_dir}}},
    };
    for (auto &c : cases) {
        // Every case ends its launch with status 0, and dorv must exit with that same status.
        Launch l = launch(c.argv, c.env, 0);
        EXPECT_EQ(l.result.status, 0) << c.what << "\n" << l.result.err;
        EXPECT_EQ(l.result.out, "") << c.what;
        for (auto &[name, value] : c.expect) {
            auto it = l.env.find(name);
            if (value == absent)
                EXPECT_EQ(it, l.env.end()) << c.what << ": " << name << "=" << it->second;
            else
                EXPECT_EQ(it == l.env.end() ? absent : it->second, value) << c.what << ": " << name;
        }
    }
}

TEST(Launch, BadAccessNameIsReportedAndTheLaunchGoesOn)
{
    Launch l = launch(args({"-access", "NFS", "c"}), test_env(shared_xserver().tcp), 7);
    EXPECT_EQ(l.result.status, 7);
    EXPECT_EQ(l.result.err, "bad access setting \"NFS\", legal values are \"tftp\" \"nfs\" "
                            "\"nfs/tftp\" \"dap\" \"wlo\" \"dorv\" \n");
}

// The stand-in, unpublished at first, and a connection of the test's own
// for root properties no daemon would write; both end with the test.
struct DaemonLookup : ::testing::Test {
    // peer is the test's own connection to the local server, used to write root-window properties
    // directly.
    Display *peer = nullptr;
    Proc p;

    void SetUp() override
    {
        ASSERT_TRUE(standin_open(false));
        peer = XOpenDisplay(shared_xserver().local.c_str());
        ASSERT_NE(peer, nullptr);
    }
    void TearDown() override
    {
        // p.pid is set only when a test spawned dorv. In that case it is waited for with a zero
        // timeout before the connections close.
        if (p.pid > 0) {
            ProcResult r;
            proc_wait(&p, 0, &r);
        }
        if (peer != nullptr)
            XCloseDisplay(peer);
        standin_close();
    }
};

TEST_F(DaemonLookup, PropertyThatAppearsLateIsFound)
{
    // First a property of the wrong type: it counts as absent.
    long junk = 5;
    XChangeProperty(peer, DefaultRootWindow(peer), ZqAtom[ZQ_DORVD_WID], XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char *>(&junk), 1);
    XSync(peer, False);
    // dorv starts while only the wrong-type property exists, and the real one appears 3 s later.
    // Finding the daemon therefore depends on dorv looking again.
    ASSERT_TRUE(proc_spawn(&p, args({"c"}), test_env(shared_xserver().local)));
    sleep(3);
    dorvd_publish();
    Window own = standin_wait_launch(10000);
    ASSERT_NE(own, 0u);
    EXPECT_TRUE(dorvd_end_launch(own, 0));
    ProcResult r;
    proc_wait(&p, 10000, &r);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(DaemonLookup, SeveralItemsNameTheDaemonByTheFirst)
{
    dorvd_publish();
    long ids[2] = {static_cast<long>(dorvd_window()), 12345};
    XChangeProperty(peer, DefaultRootWindow(peer), ZqAtom[ZQ_DORVD_WID], XA_INTEGER, 32,
                    PropModeReplace, reinterpret_cast<unsigned char *>(ids), 2);
    XSync(peer, False);
    ASSERT_TRUE(proc_spawn(&p, args({"c"}), test_env(shared_xserver().local)));
    Window own = standin_wait_launch(10000);
    ASSERT_NE(own, 0u);
    EXPECT_TRUE(dorvd_end_launch(own, 4));
    ProcResult r;
    proc_wait(&p, 10000, &r);
    EXPECT_EQ(r.status, 4);
}

TEST(Program, NeedsOnlyTheX11AndCLibraries)
{
#ifdef DORV_SANITIZED
    GTEST_SKIP() << "the sanitizer build links the checkers' run-time libraries; "
                    "the ordinary build is the one checked";
#endif
#ifdef DORV_STATIC_X11
    // With X11 linked statically only libc is needed; otherwise libX11 and libc, in that order.
    EXPECT_EQ(needed_libraries(DORV_BIN), std::vector<std::string>{"libc.so.6"});
#else
    EXPECT_EQ(needed_libraries(DORV_BIN), (std::vector<std::string>{"libX11.so.6", "libc.so.6"}));
#endif
}

} // namespace
