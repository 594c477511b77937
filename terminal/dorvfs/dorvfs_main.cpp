// dorvfs: mounts the host's files on the terminal side. Run by (or under)
// the command that dorv launched with access "dorv", it finds the file
// access server the way dorvcp does (_KAV_DORV_HOST and _KAV_DORV_PORT on
// dorv's window, KAVZQ_DORV_WID) and the launch daemon for the rex calls
// (_KAV_DORVD_WID on the root window), then serves the mount until it is
// unmounted or dorv's run ends.
#define FUSE_USE_VERSION 31
#include "dorvfs.h"
#include "hostwin.h"
#include "toolinfo.h"
#include "zq.h"

#include <X11/Xatom.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <errno.h>
#include <fuse.h>
#include <limits.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

const char progname[] = "dorvfs";
const char usageText[] =
    "dorvfs [-f] [-d] [-l] [-r hostdir] [-c seconds] [-t seconds] [-o options] mountpoint";
const char helpText[] =
    "usage: dorvfs [-f] [-d] [-l] [-r hostdir] [-c seconds] [-t seconds] [-o options] mountpoint\n"
    "Mounts the host's files on mountpoint for the run of dorv -access dorv that\n"
    "started this command, until it is unmounted or the run ends.\n"
    "  -f          stay in the foreground\n"
    "  -d          stay in the foreground and report every request\n"
    "  -l          keep locks on this terminal alone (default: locks are refused)\n"
    "  -r hostdir  host directory shown at the root (default /)\n"
    "  -c seconds  how long attributes and listings are trusted (default 5)\n"
    "  -t seconds  longest silence of the host within one request (default 30)\n"
    "  -o options  mount options passed on to FUSE\n";

int usage(void)
{
    fprintf(stderr, "%s : usage error : %s\n", progname, usageText);
    return 1;
}

int fail(const char *what, const char *detail)
{
    fprintf(stderr, "%s: %s: %s\n", progname, what, detail);
    return 1;
}

bool parseSeconds(const char *text, double low, double high, double *value)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno != 0 || *end != '\0' || !(v >= low && v <= high))
        return false;
    *value = v;
    return true;
}

// True when addr (host order) is one of this machine's own: a socket
// binds to it.
bool isOwnAddress(uint32_t addr)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    bool own = bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return own;
}

// Fills dfsConfig's host part from the display and the environment.
int findHost(void)
{
    const char *displayName = nullptr;
    unsigned long wid = 0;
    const char *what = nullptr, *why = nullptr;
    if (!tk_tool_host_environment(&displayName, &wid, &dfsConfig.local, &what, &why))
        return fail(what, why);

    Display *display = XOpenDisplay(displayName);
    if (!display)
        return fail(displayName, "cannot open display");
    Window w = static_cast<Window>(wid);
    uint32_t port = 0;
    bool found = tk_tool_read_server(display, w, &dfsConfig.host, &port);
    unsigned long daemon = 0;
    if (ZqGetPropertyItem32(display, DefaultRootWindow(display), ZqAtom[ZQ_DORVD_WID], False,
                            XA_INTEGER, &daemon) < 1)
        daemon = 0;
    // The daemon's control socket is named after the display as this
    // connection sees it.
    dfsConfig.displayName = DisplayString(display);
    XCloseDisplay(display);
    if (!found || port == 0 || port > 0xFFFF)
        return fail("dorv window", "no file access server published");
    if (daemon == 0)
        return fail("display", "no launch daemon for the rex calls");
    dfsConfig.port = static_cast<int>(port);
    dfsConfig.hostWindow = w;
    dfsConfig.daemonWindow = static_cast<Window>(daemon);
    dfsConfig.hostIsLocal = isOwnAddress(dfsConfig.host);
    return 0;
}

// The host directory without a trailing slash ("/" stays).
bool setRoot(const char *dir)
{
    std::string r = dir;
    if (r.empty() || r[0] != '/')
        return false;
    while (r.size() > 1 && r.back() == '/')
        r.pop_back();
    dfsConfig.root = r;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && tk_tool_info_option(argv[1], progname, helpText))
        return 0;
    // One malloc arena for every thread. FUSE serves requests on a
    // changing set of worker threads; with an arena each, the cache's
    // entries, rebuilt every cache period by whichever thread lists a
    // tree, end up spread over many arenas that keep the freed space of
    // the large transient listings between them, and the mount grew by
    // megabytes with every listing of a large tree. The threads spend
    // their time waiting on the host, not in malloc.
    mallopt(M_ARENA_MAX, 1);
    bool foreground = false;
    std::string options;
    int opt;
    while ((opt = getopt(argc, argv, "fdlr:c:t:o:")) != -1) {
        double v = 0;
        switch (opt) {
        case 'f':
            foreground = true;
            break;
        case 'd':
            foreground = true;
            dfsConfig.debug = true;
            break;
        case 'l':
            dfsConfig.localLocks = true;
            break;
        case 'r':
            if (!setRoot(optarg))
                return usage();
            break;
        case 'c':
            if (!parseSeconds(optarg, 0, 3600, &v))
                return usage();
            dfsConfig.cacheSeconds = v;
            break;
        case 't':
            if (!parseSeconds(optarg, 1, 3600, &v))
                return usage();
            dfsConfig.timeoutMs = static_cast<int>(v * 1000);
            break;
        case 'o':
            if (!options.empty())
                options += ",";
            options += optarg;
            break;
        default:
            return usage();
        }
    }
    if (optind + 1 != argc)
        return usage();
    char mountpoint[PATH_MAX];
    if (!realpath(argv[optind], mountpoint))
        return fail(argv[optind], strerror(errno));
    dfsConfig.mountpoint = mountpoint;
    DfsCacheConfig cache;
    cache.seconds = dfsConfig.cacheSeconds;
    dfs_cache_setup(cache);

    if (findHost() != 0)
        return 1;
    // Fail here, not in the mount, when the server does not answer.
    TkFcConn probe;
    if (dfs_conn_open_private(&probe) != 0)
        return fail("file access server", strerror(errno ? errno : ECONNREFUSED));
    dfs_conn_close_private(&probe);

    // The limit of idle worker threads is given (FUSE's own limit of
    // worker threads, 10, so no fewer are kept than before): the library's
    // default, which stands for "no limit", draws "Ignoring invalid max
    // threads value" on every mount. A -o of the user's comes later and
    // wins.
    std::vector<std::string> args = {progname, dfsConfig.mountpoint, "-o",
                                     "fsname=dorvfs,subtype=dorvfs,max_idle_threads=10"};
    if (!options.empty())
        args.insert(args.end(), {"-o", options});
    if (foreground)
        args.push_back("-f");
    if (dfsConfig.debug)
        args.push_back("-d");
    std::vector<char *> fuseArgv;
    for (std::string &a : args)
        fuseArgv.push_back(a.data());
    fuseArgv.push_back(nullptr);
    return fuse_main(static_cast<int>(args.size()), fuseArgv.data(), dfs_operations(), nullptr);
}
