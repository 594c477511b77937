// Many sessions on one X server. Starts a private Xvfb with its client
// limit raised (-maxclients), one stand-in daemon (dorvd), and N dorv
// sessions at once, each started with posix_spawn (no shell) and each
// running scale_session. Prints how long it took until every command was
// running, what the sessions cost while they wait (CPU of all dorv
// processes, of the daemon and of Xvfb over an idle period; proportional
// memory per dorv), and, once the commands are let go, how many sessions
// ended with status 0. Run by hand (bench/scale_run.sh runs it):
//   scale_bench [sessions, 1000] [idle seconds, 10] [maxclients, 2048] [dorv program]
//
// How a session says its command runs: the daemon is started with two
// pipes on descriptors 3 and 4, which it does not use and which every
// command it starts inherits. scale_session writes one byte to 3 when it
// runs, then reads 4 until this program closes the writing end, and ends.
// A byte on a pipe costs the command one system call and this program one
// read for many sessions, where a file per session would cost both a
// directory scan.
#include "xserver.h"

#include <X11/Xlib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

double now_s()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Starts argv[0] with the given environment; fds lists pairs (from, to)
// to place in the child; err, if not negative, becomes its standard error.
// -1 when it could not be started (said on stderr).
pid_t spawn(const std::vector<std::string> &argv, char *const envp[],
            const std::vector<std::pair<int, int>> &fds, int err)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&actions, err, 2);
    for (const auto &[from, to] : fds)
        posix_spawn_file_actions_adddup2(&actions, from, to);
    pid_t pid = -1;
    int r = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0) {
        fprintf(stderr, "scale_bench: cannot start %s: %s\n", args[0], strerror(r));
        return -1;
    }
    return pid;
}

// Nanoseconds a process has run on a CPU so far (the scheduler's own
// account, exact where clock ticks would round a short start-up to 0); 0
// when it is gone.
long long cpu_ns(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/schedstat", static_cast<int>(pid));
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return 0;
    long long ns = 0;
    if (fscanf(f, "%lld", &ns) != 1)
        ns = 0;
    fclose(f);
    return ns;
}

long long pss_kib(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", static_cast<int>(pid));
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return 0;
    char line[256];
    long long kib = 0;
    while (fgets(line, sizeof line, f) != nullptr)
        if (sscanf(line, "Pss: %lld kB", &kib) == 1)
            break;
    fclose(f);
    return kib;
}

// Starts Xvfb on a display of its choosing; the display name, or empty.
std::string start_xvfb(int maxClients, pid_t *pid)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return "";
    std::string limit = std::to_string(maxClients);
    std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-auth",
                                     xserver_authority(), "-listen", "tcp", "-nolisten", "unix",
                                     "-nolisten", "local", "-noreset", "-maxclients", limit};
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    *pid = spawn(argv, environ, {{fds[1], 3}}, devnull);
    close(devnull);
    close(fds[1]);
    std::string number;
    struct pollfd p = {fds[0], POLLIN, 0};
    char c;
    while (*pid > 0 && poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        number.push_back(c);
    close(fds[0]);
    return number.empty() ? "" : "127.0.0.1:" + number;
}

struct Run {
    pid_t xvfb = -1;
    pid_t daemon = -1;
    std::vector<pid_t> sessions;
};

void stop(Run *run)
{
    for (pid_t pid : run->sessions)
        if (pid > 0)
            kill(pid, SIGKILL);
    for (pid_t pid : run->sessions)
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    run->sessions.clear();
    for (pid_t pid : {run->daemon, run->xvfb})
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
}

// Prints the first lines the sessions wrote on their standard error.
void show_errors(FILE *errors)
{
    fflush(errors);
    rewind(errors);
    char line[512];
    for (int i = 0; i < 5 && fgets(line, sizeof line, errors) != nullptr; i++)
        printf("  dorv said: %s", line);
}

// True once a daemon has published its window on the display's root.
bool daemon_serving(const std::string &display, int timeoutMs)
{
    Display *dpy = XOpenDisplay(display.c_str());
    if (dpy == nullptr)
        return false;
    Atom wid = XInternAtom(dpy, "_KAV_DORVD_WID", False);
    bool serving = false;
    for (int waited = 0; !serving && waited < timeoutMs; waited += 20) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char *data = nullptr;
        serving = XGetWindowProperty(dpy, DefaultRootWindow(dpy), wid, 0, 1, False,
                                     AnyPropertyType, &type, &format, &items, &after,
                                     &data) == Success &&
                  items > 0;
        if (data != nullptr)
            XFree(data);
        if (!serving)
            usleep(20000);
    }
    XCloseDisplay(dpy);
    return serving;
}

double load()
{
    double one = -1;
    if (FILE *f = fopen("/proc/loadavg", "r")) {
        if (fscanf(f, "%lf", &one) != 1)
            one = -1;
        fclose(f);
    }
    return one;
}

} // namespace

int main(int argc, char **argv)
{
    int n = argc > 1 ? atoi(argv[1]) : 1000;
    int idle = argc > 2 ? atoi(argv[2]) : 10;
    int maxClients = argc > 3 ? atoi(argv[3]) : 2048;
    const std::string dorvProgram = argc > 4 ? argv[4] : DORV_BIN;
    if (n < 1 || idle < 0 || maxClients < 1) {
        fprintf(stderr, "usage: scale_bench [sessions] [idle seconds] [maxclients] [dorv program]\n");
        return 2;
    }
    // Every session holds a connection in Xvfb and a process descriptor
    // in the daemon; the children inherit the raised limit.
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    signal(SIGPIPE, SIG_IGN);
    if (xserver_authority() == nullptr) {
        fprintf(stderr, "scale_bench: cannot write an authority file\n");
        return 1;
    }
    Run run;
    std::string display = start_xvfb(maxClients, &run.xvfb);
    if (display.empty()) {
        fprintf(stderr, "scale_bench: Xvfb did not start\n");
        stop(&run);
        return 1;
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/tmp", "DISPLAY=" + display,
                                    std::string("XAUTHORITY=") + xserver_authority()};
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int up[2], go[2];
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
        stop(&run);
        return 1;
    }
    FILE *errors = tmpfile();
    if (errors == nullptr) {
        stop(&run);
        return 1;
    }
    run.daemon = spawn({DORVD_BIN, "-display", display}, envp.data(), {{up[1], 3}, {go[0], 4}},
                       fileno(errors));
    close(up[1]);
    close(go[0]);
    if (!daemon_serving(display, 5000)) {
        fprintf(stderr, "scale_bench: the daemon did not start\n");
        show_errors(errors);
        stop(&run);
        return 1;
    }

    printf("scale_bench: %d sessions on %s (maxclients %d), load %.2f\ndorv: %s\n", n,
           display.c_str(), maxClients, load(), dorvProgram.c_str());
    fflush(stdout);
    long long xStart = cpu_ns(run.xvfb), sStart = cpu_ns(run.daemon);
    struct rusage selfStart;
    getrusage(RUSAGE_SELF, &selfStart);
    double start = now_s();
    run.sessions.reserve(n);
    for (int i = 0; i < n; i++) {
        pid_t pid = spawn({dorvProgram, "-display", display, SESSION_BIN}, envp.data(), {},
                          fileno(errors));
        if (pid < 0)
            break;
        run.sessions.push_back(pid);
    }
    double spawned = now_s();
    int started = 0;
    int ended = 0;   // sessions that ended before every command ran
    while (started < n && started + ended < static_cast<int>(run.sessions.size())) {
        struct pollfd p = {up[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[4096];
            ssize_t got = read(up[0], buffer, sizeof buffer);
            if (got > 0)
                started += static_cast<int>(got);
        }
        for (pid_t &pid : run.sessions) {
            int status;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                ended++;
            }
        }
        if (now_s() - start > 600)
            break;
    }
    double allUp = now_s();
    if (started < n) {
        printf("only %d of %d commands started (%d sessions ended early) in %.2f s\n", started, n,
               ended, allUp - start);
        show_errors(errors);
        stop(&run);
        return 1;
    }
    printf("all %d commands running %.2f s after the first dorv was started (all dorv processes "
           "started after %.2f s)\n",
           n, allUp - start, spawned - start);
    // Where the time went: the CPU that each party spent until then.
    auto sum = [&run]() {
        long long total = 0;
        for (pid_t pid : run.sessions)
            total += cpu_ns(pid);
        return total;
    };
    struct rusage self;
    getrusage(RUSAGE_SELF, &self);
    auto seconds = [](const struct timeval &tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    double selfCpu = seconds(self.ru_utime) + seconds(self.ru_stime) -
                     seconds(selfStart.ru_utime) - seconds(selfStart.ru_stime);
    double dorvCpu = static_cast<double>(sum()) / 1e9;
    double daemonCpu = static_cast<double>(cpu_ns(run.daemon) - sStart) / 1e9;
    double xvfbCpu = static_cast<double>(cpu_ns(run.xvfb) - xStart) / 1e9;
    printf("CPU until then: all dorv %.2f s, the daemon %.2f s, Xvfb %.2f s, this program %.2f s\n",
           dorvCpu, daemonCpu, xvfbCpu, selfCpu);
    // The least wall time that CPU allows on the CPUs this program may use
    // (the commands' own start-up not counted): a run that takes about
    // this long is bound by CPU, not by waiting.
    cpu_set_t usable;
    int cpus = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
    printf("that CPU on %d CPUs takes at least %.2f s; per session start: dorv %.2f ms, all %.2f ms\n",
           cpus, (dorvCpu + daemonCpu + xvfbCpu + selfCpu) / cpus, 1e3 * dorvCpu / n,
           1e3 * (dorvCpu + daemonCpu + xvfbCpu + selfCpu) / n);
    fflush(stdout);

    long long d0 = sum(), s0 = cpu_ns(run.daemon), x0 = cpu_ns(run.xvfb);
    sleep(static_cast<unsigned>(idle));
    long long d1 = sum(), s1 = cpu_ns(run.daemon), x1 = cpu_ns(run.xvfb);
    long long pss = 0;
    for (pid_t pid : run.sessions)
        pss += pss_kib(pid);
    printf("idle %d s: CPU of all dorv %.2f s, of the daemon %.2f s, of Xvfb %.2f s\n", idle,
           static_cast<double>(d1 - d0) / 1e9, static_cast<double>(s1 - s0) / 1e9,
           static_cast<double>(x1 - x0) / 1e9);
    printf("memory: %lld kB PSS per dorv\n", pss / n);

    // Let every command go: each reads the end of its pipe and ends.
    double letGo = now_s();
    close(go[1]);
    int ok = 0;
    for (pid_t &pid : run.sessions) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            ok++;
        pid = -1;
    }
    printf("%d of %d sessions ended with status 0, %.2f s after the commands were let go\n", ok, n,
           now_s() - letGo);
    show_errors(errors);
    printf("load %.2f\n", load());
    stop(&run);
    return ok == n ? 0 : 1;
}
