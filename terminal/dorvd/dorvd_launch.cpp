// The launches the daemon follows: a launch message starts the command the
// host asked for, a forwarded signal is delivered to it, and when it ends
// (or the daemon closes) the host is sent its exit status.
#include "dorvd_int.h"
#include "toolinfo.h"

#include "zq.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How long a pump waits at most while a running command has no pidfd.
constexpr int kReapPollMs = 20;
// Ended launches remembered when records are not kept.
constexpr size_t kKeepFinished = 64;

// A launch whose command the daemon runs (not one held for a test).
bool has_process(const DorvdLaunch &rec)
{
    return rec.pid > 0;
}

void close_pidfd(DorvdFollowed *l)
{
    if (l->pidfd >= 0)
        close(l->pidfd);
    l->pidfd = -1;
}

// Tells the host how its command ended (records mutex held).
void send_exit(DorvdFollowed *l, int status)
{
    Display *dpy = dorvdConn.dpy;
    ZqSendClientMessageInt(dpy, l->rec.window, ZqAtom[ZQ_DORV_EXIT], status);
    XFlush(dpy);
    l->rec.running = false;
    l->rec.exitSent = true;
    l->rec.exitStatus = status;
    if (dorvdConn.options.verbose)
        fprintf(stderr, "dorvd: window 0x%lx: command %d ended, status %d\n", l->rec.window,
                static_cast<int>(l->rec.pid), status);
}

void trim_finished()
{
    if (!dorvdConn.options.keepRecords)
        dorvd_forget_finished(kKeepFinished);
}

} // namespace

namespace {

// A value of _KAV_DORV_SIG on host window w, as read: delivered to the
// command of w's latest launch when it is a quit signal and the command
// runs, recorded either way, and deleted.
void take_signal_value(Window w, const DorvdSignalRead &s)
{
    if (!s.present)
        return;
    std::lock_guard<std::mutex> lock(dorvdRecordsMutex);
    int index = dorvd_latest_launch(w);
    if (index < 0)
        return;
    // Present but of a form we do not take: it is still deleted, since the
    // host waits for that and nothing else.
    DorvdLaunch &rec = dorvdLaunches[static_cast<size_t>(index)].rec;
    int sig = s.value;
    if (s.wellFormed && rec.running && (sig == SIGINT || sig == SIGQUIT || sig == SIGTERM)) {
        dorvd_exec_signal(rec.pid, sig);
        rec.signals.push_back(sig);
        if (dorvdConn.options.verbose)
            fprintf(stderr, "dorvd: window 0x%lx: signal %d to command %d\n", w, sig,
                    static_cast<int>(rec.pid));
    } else {
        rec.badSignals.push_back(s.wellFormed ? sig : -1);
    }
    XDeleteProperty(dorvdConn.dpy, w, ZqAtom[ZQ_DORV_SIG]);
    XFlush(dorvdConn.dpy);
}

} // namespace

void dorvd_take_signal(Window w)
{
    {
        std::lock_guard<std::mutex> lock(dorvdRecordsMutex);
        if (dorvd_latest_launch(w) < 0)
            return;
    }
    take_signal_value(w, dorvd_read_signal(w));
}

namespace {

// Starts the command of a request as read (or holds it for the test) and
// follows it.
void start_launch(DorvdRequest *q)
{
    const DorvdConn &c = dorvdConn;
    Window w = q->rec.window;
    if (!q->read) {
        if (c.options.verbose)
            fprintf(stderr, "dorvd: launch message names no window (0x%lx)\n", w);
        return;
    }
    DorvdFollowed launch;
    launch.rec = std::move(q->rec);
    DorvdLaunch &rec = launch.rec;
    // A host that published no argument vector (or one without a single
    // whole string) still names its command: it runs with the command name
    // as the only argument rather than with none at all (as recorded).
    if (c.options.keepRecords && rec.argv.empty() && rec.hasCmd)
        rec.argv.push_back(rec.cmd);

    bool started = false;
    int failStatus = 127;
    if (rec.hasCmd && !c.options.runCommands) {
        // Held for the test, which plays the command and ends it with
        // dorvd_end_launch.
        rec.running = true;
        started = true;
    } else if (rec.hasCmd) {
        started = dorvd_exec_start(&rec, q->line, &launch.pidfd, &failStatus);
    }
    // A command that could not be started has been reported already.
    if (c.options.verbose) {
        if (started)
            fprintf(stderr, "dorvd: window 0x%lx: launched %s as %d\n", w,
                    dorvd_printable(rec.cmd).c_str(), static_cast<int>(rec.pid));
        else if (!rec.hasCmd)
            fprintf(stderr, "dorvd: window 0x%lx: launch request without a command\n", w);
    }
    // The command has its own copy of what it was started with.
    dorvd_command_line_free(&q->line);
    {
        std::lock_guard<std::mutex> lock(dorvdRecordsMutex);
        dorvdLaunches.push_back(std::move(launch));
        // A command that cannot even be started has ended as a shell would
        // report it, and the host must hear of it.
        if (!started) {
            send_exit(&dorvdLaunches.back(), failStatus);
            trim_finished();
        }
    }
    take_signal_value(w, q->sig);
}

} // namespace

void dorvd_take_launches(const std::vector<Window> &windows)
{
    const DorvdConn &c = dorvdConn;
    std::vector<DorvdRequest> requests;
    requests.reserve(windows.size());
    for (Window w : windows) {
        dorvd_log_add(w, "_KAV_DORV_WID");
        if (w == None || w == c.root || w == c.win || w == c.rexWin)
            continue;
        // Selected before the reads go out: a signal forwarded after them
        // notifies us, one forwarded before is among them.
        XSelectInput(c.dpy, w, PropertyChangeMask);
        requests.emplace_back();
        requests.back().rec.window = w;
    }
    // One round trip for all of them: many hosts starting at once wait for
    // one read, not for one read each in turn.
    dorvd_read_requests(&requests);
    for (DorvdRequest &q : requests)
        start_launch(&q);
}

void dorvd_reap()
{
    std::lock_guard<std::mutex> lock(dorvdRecordsMutex);
    // Only commands that have ended are waited for: one look at all their
    // process descriptors says which. A command without a descriptor (a
    // system that has none) is asked about directly.
    std::vector<struct pollfd> fds;
    std::vector<DorvdFollowed *> owners;
    std::vector<DorvdFollowed *> ended;
    for (DorvdFollowed &l : dorvdLaunches) {
        if (!l.rec.running || !has_process(l.rec))
            continue;
        if (l.pidfd >= 0) {
            fds.push_back({l.pidfd, POLLIN, 0});
            owners.push_back(&l);
        } else {
            ended.push_back(&l);
        }
    }
    if (!fds.empty() && poll(fds.data(), fds.size(), 0) > 0)
        for (size_t i = 0; i < fds.size(); i++)
            if (fds[i].revents != 0)
                ended.push_back(owners[i]);
    bool any = false;
    for (DorvdFollowed *l : ended) {
        int status = 0;
        pid_t r = waitpid(l->rec.pid, &status, WNOHANG);
        if (r == 0 || (r < 0 && errno == EINTR))
            continue;
        // r < 0 otherwise: someone else in this process collected it; the
        // status is lost, and the host still has to learn that it ended.
        int code = r == l->rec.pid ? tk_tool_shell_status(status) : 255;
        close_pidfd(l);
        send_exit(l, code);
        any = true;
    }
    if (any)
        trim_finished();
}

int dorvd_launch_fds(std::vector<struct pollfd> *fds, int timeoutMs)
{
    std::lock_guard<std::mutex> lock(dorvdRecordsMutex);
    for (const DorvdFollowed &l : dorvdLaunches) {
        if (!l.rec.running || !has_process(l.rec))
            continue;
        if (l.pidfd >= 0)
            fds->push_back({l.pidfd, POLLIN, 0});
        else if (timeoutMs < 0 || timeoutMs > kReapPollMs)
            timeoutMs = kReapPollMs;
    }
    return timeoutMs;
}

std::vector<Window> dorvd_end_all_launches()
{
    std::vector<Window> told;
    std::lock_guard<std::mutex> lock(dorvdRecordsMutex);
    for (DorvdFollowed &l : dorvdLaunches) {
        if (!l.rec.running)
            continue;
        int code = 128 + SIGKILL;
        if (has_process(l.rec)) {
            dorvd_exec_signal(l.rec.pid, SIGKILL);
            int status = 0;
            pid_t r;
            do
                r = waitpid(l.rec.pid, &status, 0);
            while (r < 0 && errno == EINTR);
            if (r == l.rec.pid)
                code = tk_tool_shell_status(status);
        }
        close_pidfd(&l);
        send_exit(&l, code);
        told.push_back(l.rec.window);
    }
    return told;
}

bool dorvd_end_launch(Window w, int status)
{
    if (!dorvdConn.dpy)
        return false;
    bool ended = false;
    dorvd_on_connection([w, status, &ended] {
        std::lock_guard<std::mutex> lock(dorvdRecordsMutex);
        int index = dorvd_latest_launch(w);
        if (index < 0)
            return;
        DorvdFollowed &l = dorvdLaunches[static_cast<size_t>(index)];
        if (!l.rec.running || has_process(l.rec))
            return;
        send_exit(&l, status);
        trim_finished();
        ended = true;
    });
    return ended;
}

// The terminal's X server is gone: no host can be told anything any more,
// and a command left running would have no one to report to. Hung up as
// a terminal hangs up its session: SIGHUP to each command's process group,
// and SIGKILL to the groups still there after graceMs. Runs on the pump's
// thread, the only one that changes the launches, from inside the X
// library's report of the lost connection: the records mutex may be held
// further up this very thread, so it is not taken.
void dorvd_hang_up_all(int graceMs)
{
    std::vector<pid_t> groups;
    for (const DorvdFollowed &l : dorvdLaunches)
        if (l.rec.running && has_process(l.rec))
            groups.push_back(l.rec.pid);
    for (pid_t group : groups)
        dorvd_exec_signal(group, SIGHUP);
    for (int waited = 0;; waited += 20) {
        bool left = false;
        for (pid_t group : groups) {
            // Our own child stays in its group as a zombie until collected.
            waitpid(group, nullptr, WNOHANG);
            left = left || kill(-group, 0) == 0;
        }
        if (!left)
            return;
        if (waited >= graceMs)
            break;
        usleep(20000);
    }
    for (pid_t group : groups)
        if (kill(-group, 0) == 0)
            kill(-group, SIGKILL);
    if (dorvdConn.options.verbose)
        fprintf(stderr, "dorvd: commands still there after the hangup were killed\n");
}
