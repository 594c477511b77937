// The launch daemon of the terminal stand-in. It publishes its window on the
// root window, takes launch messages from hosts, reads the launch request
// from the host's window, runs the command locally, delivers forwarded
// signals to it and reports its exit status back to the host. Rex traffic
// at its rex window is handed to the rex client.
//
// Everything a host writes is outside input: every property is read with its
// type, format and length checked, and a host window that has gone away
// costs an X error that is counted, never one that ends the process.
#include "dorvd.h"

#include "rexclient.h"
#include "rexctl.h"
#include "zq.h"

#include <X11/Xatom.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A launch and what the daemon needs to follow its command.
struct Launch {
    DorvdLaunch rec;
    int pidfd = -1;                // readable when the command ends; -1 if none
};

Display *dpy_ = nullptr;           // the daemon's own connection (open..close)
Window root_ = None;               // root window of the default screen
Window win_ = None;                // the daemon window: launch messages arrive here
Window rexWin_ = None;             // the rex window: rex notices and replies arrive here
DorvdOptions options_;             // as given to dorvd_open
std::string wlo_;                  // the address published, empty if none
int ctlFd_ = -1;                   // the rex control socket's listening descriptor
int wake_[2] = {-1, -1};           // written to end a pump wait early (stop, tasks)
XErrorHandler prevHandler_ = nullptr;  // the handler in place before open
std::atomic<int> xErrors_{0};      // X errors caused on dpy_

// Records; the pump changes them, readers on other threads copy them out.
std::mutex mutex_;
std::vector<Launch> launches_;
std::vector<DorvdLogEntry> log_;
std::set<Window> watched_;         // top-level windows selected at their creation

// Work that other threads hand to the pump thread (on_connection).
std::mutex tasksMutex_;
std::condition_variable tasksCond_;
std::vector<std::function<void()>> tasks_;
unsigned long tasksQueued_ = 0;    // tickets given out
unsigned long tasksDone_ = 0;      // tickets done

std::thread thread_;               // the pump thread, if started
std::atomic<bool> threadStop_{false};
std::atomic<bool> threadRunning_{false};

// How long a pump waits at most while a running command has no pidfd.
constexpr int kReapPollMs = 20;
// Ended launches remembered when records are not kept.
constexpr size_t kKeepFinished = 64;

// The host properties whose notices go to the log, in the order a host
// writes them.
constexpr int kLoggedAtoms[] = {ZQ_DORV_HOST, ZQ_DORV_PORT, ZQ_DORV_ENV, ZQ_DORV_ARG,
                                ZQ_DORV_CMD,  ZQ_DORV_LCK,  ZQ_DORV_OPT};

int on_x_error(Display *display, XErrorEvent *event)
{
    if (display == dpy_) {
        // Host windows come and go without telling us; a request on one that
        // is gone must not end the daemon.
        xErrors_++;
        if (options_.verbose)
            fprintf(stderr, "dorvd: X error %d on resource 0x%lx ignored\n", event->error_code,
                    event->resourceid);
        return 0;
    }
    return prevHandler_ ? prevHandler_(display, event) : 0;
}

void log_add(Window w, const char *what)
{
    if (!options_.keepRecords)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    // String lists arrive as one delete and one append per string; one
    // entry per property is what matters.
    if (!log_.empty() && log_.back().window == w && log_.back().what == what)
        return;
    log_.push_back(DorvdLogEntry{w, what});
}

// --- bounds-checked property readers --------------------------------------

// A STRING property of format 8: its bytes exactly as stored.
bool read_string(Window w, int atom, std::string *out)
{
    unsigned char *data = nullptr;
    unsigned long n = 0;
    int format = 0;
    ZqGetPropertyData(dpy_, w, ZqAtom[atom], False, XA_STRING, &data, &n, &format);
    bool ok = data != nullptr && format == 8;
    if (ok)
        out->assign(reinterpret_cast<const char *>(data), n);
    if (data)
        XFree(data);
    return ok;
}

// The strings of a string list: each ends at its NUL; bytes after the last
// NUL belong to no string and are dropped.
std::vector<std::string> split_list(const std::string &bytes)
{
    std::vector<std::string> list;
    size_t start = 0;
    for (;;) {
        size_t nul = bytes.find('\0', start);
        if (nul == std::string::npos)
            break;
        list.emplace_back(bytes, start, nul - start);
        start = nul + 1;
    }
    return list;
}

// An INTEGER property of format 32 holding exactly one item.
bool read_u32(Window w, int atom, uint32_t *value)
{
    unsigned long item = 0;
    if (ZqGetPropertyItem32(dpy_, w, ZqAtom[atom], False, XA_INTEGER, &item) != 1)
        return false;
    *value = static_cast<uint32_t>(item);
    return true;
}

bool property_exists(Window w, int atom)
{
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char *data = nullptr;
    XGetWindowProperty(dpy_, w, ZqAtom[atom], 0, 0, False, AnyPropertyType, &type, &format, &n,
                       &after, &data);
    if (data)
        XFree(data);
    return type != None;
}

// --- running commands -------------------------------------------------------

int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Everything the child needs, built before the fork: after it the child
// calls only async-signal-safe functions.
struct ExecPlan {
    std::vector<std::string> paths;   // candidates, tried in order
    std::vector<char *> argv;
    std::vector<char *> envp;
    std::vector<char *> shArgv;       // for a candidate that is a script without #!
};

void plan_exec(DorvdLaunch &rec, ExecPlan *plan)
{
    const std::string &cmd = rec.cmd;
    if (cmd.find('/') != std::string::npos) {
        plan->paths.push_back(cmd);
    } else if (!cmd.empty()) {
        // The PATH of the published environment, not the daemon's own.
        std::string path = "/bin:/usr/bin";
        for (const std::string &e : rec.env)
            if (e.compare(0, 5, "PATH=") == 0) {
                path = e.substr(5);
                break;
            }
        size_t start = 0;
        for (;;) {
            size_t colon = path.find(':', start);
            std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos
                                                                             : colon - start);
            plan->paths.push_back((dir.empty() ? std::string(".") : dir) + "/" + cmd);
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
    }
    for (std::string &a : rec.argv)
        plan->argv.push_back(a.data());
    plan->argv.push_back(nullptr);
    for (std::string &e : rec.env)
        plan->envp.push_back(e.data());
    plan->envp.push_back(nullptr);
    static char sh[] = "/bin/sh";
    plan->shArgv.push_back(sh);
    plan->shArgv.push_back(nullptr);   // the candidate, set in the child
    for (size_t i = 1; i + 1 < plan->argv.size(); i++)
        plan->shArgv.push_back(plan->argv[i]);
    plan->shArgv.push_back(nullptr);
}

[[noreturn]] void run_child(ExecPlan *plan)
{
    // A fresh process group, so that a forwarded signal reaches the whole
    // command as a keyboard interrupt would, not only its first process.
    setpgid(0, 0);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The command gets no input from wherever the daemon was started.
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != 0) {
        dup2(null, 0);
        close(null);
    }
    bool denied = false;
    for (std::string &path : plan->paths) {
        execve(path.c_str(), plan->argv.data(), plan->envp.data());
        if (errno == ENOEXEC) {
            plan->shArgv[1] = path.data();
            execve(plan->shArgv[0], plan->shArgv.data(), plan->envp.data());
        }
        if (errno == EACCES)
            denied = true;
    }
    // What a shell reports for a command it cannot run.
    _exit(denied ? 126 : 127);
}

bool start_command(Launch *launch)
{
    ExecPlan plan;
    plan_exec(launch->rec, &plan);
    // The child starts with every signal blocked and unblocks them only
    // after its dispositions are back to default: a signal forwarded at
    // once then waits for it instead of meeting a disposition (ignore, or a
    // handler of ours) inherited from the daemon.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pid_t pid = fork();
    if (pid == 0)
        run_child(&plan);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0)
        return false;
    setpgid(pid, pid);   // also here, so that the group exists before any kill
    launch->rec.pid = pid;
    launch->rec.running = true;
    launch->pidfd = open_pidfd(pid);
    return true;
}

void signal_command(pid_t pid, int sig)
{
    if (kill(-pid, sig) != 0)
        kill(pid, sig);
}

void send_exit(Launch *launch, int status)
{
    ZqSendClientMessageInt(dpy_, launch->rec.window, ZqAtom[ZQ_DORV_EXIT], status);
    XFlush(dpy_);
    launch->rec.exitSent = true;
    launch->rec.exitStatus = status;
    if (options_.verbose)
        fprintf(stderr, "dorvd: window 0x%lx: command %d ended, status %d\n",
                launch->rec.window, static_cast<int>(launch->rec.pid), status);
}

int shell_status(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 255;
}

// Drops the launches whose commands have ended, all but the newest keep
// of them (mutex_ held). A few are kept because a host may still be
// forwarding a signal when its command ends: it waits for the deletion of
// _KAV_DORV_SIG before it can see the exit message, so the window must
// stay known.
void forget_finished(size_t keep = 0)
{
    size_t finished = 0;
    for (const Launch &l : launches_)
        if (!l.rec.running)
            finished++;
    for (auto it = launches_.begin(); it != launches_.end() && finished > keep;) {
        if (!it->rec.running) {
            it = launches_.erase(it);
            finished--;
        } else {
            ++it;
        }
    }
}

// Collects ended commands and tells their hosts.
void reap()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (Launch &l : launches_) {
        if (!l.rec.running)
            continue;
        int status = 0;
        pid_t r = waitpid(l.rec.pid, &status, WNOHANG);
        if (r == 0 || (r < 0 && errno == EINTR))
            continue;
        // r < 0 otherwise: someone else in this process collected it; the
        // status is lost, and the host still has to learn that it ended.
        int code = r == l.rec.pid ? shell_status(status) : 255;
        l.rec.running = false;
        if (l.pidfd >= 0) {
            close(l.pidfd);
            l.pidfd = -1;
        }
        send_exit(&l, code);
    }
    if (!options_.keepRecords)
        forget_finished(kKeepFinished);
}

int latest_launch_index(Window w)
{
    for (size_t i = launches_.size(); i-- > 0;)
        if (launches_[i].rec.window == w)
            return static_cast<int>(i);
    return -1;
}

// A new value of _KAV_DORV_SIG on a host window: deliver it and delete the
// property, which is what the host waits for.
void handle_signal_property(Window w)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int index = latest_launch_index(w);
    if (index < 0)
        return;
    uint32_t raw = 0;
    bool present = read_u32(w, ZQ_DORV_SIG, &raw);
    if (!present && !property_exists(w, ZQ_DORV_SIG))
        return;
    // Present but of a form we do not take: it is still deleted, since the
    // host waits for that and nothing else.
    DorvdLaunch &rec = launches_[static_cast<size_t>(index)].rec;
    int sig = static_cast<int32_t>(raw);
    if (present && rec.running && (sig == SIGINT || sig == SIGQUIT || sig == SIGTERM)) {
        signal_command(rec.pid, sig);
        rec.signals.push_back(sig);
        if (options_.verbose)
            fprintf(stderr, "dorvd: window 0x%lx: signal %d to command %d\n", w, sig,
                    static_cast<int>(rec.pid));
    } else {
        rec.badSignals.push_back(present ? sig : -1);
    }
    XDeleteProperty(dpy_, w, ZqAtom[ZQ_DORV_SIG]);
    XFlush(dpy_);
}

void handle_launch(Window w)
{
    log_add(w, "_KAV_DORV_WID");
    if (w == None || w == root_ || w == win_ || w == rexWin_)
        return;
    XSync(dpy_, False);
    int errorsBefore = xErrors_;
    XSelectInput(dpy_, w, PropertyChangeMask);

    Launch launch;
    DorvdLaunch &rec = launch.rec;
    rec.window = w;
    std::string bytes;
    if (read_string(w, ZQ_DORV_ENV, &bytes)) {
        // An empty string is no name=value entry; an empty environment is
        // published as a list of just one.
        for (std::string &e : split_list(bytes))
            if (!e.empty())
                rec.env.push_back(std::move(e));
    }
    if (read_string(w, ZQ_DORV_ARG, &bytes))
        rec.argv = split_list(bytes);
    if (read_string(w, ZQ_DORV_CMD, &bytes)) {
        rec.hasCmd = true;
        rec.cmd = bytes.substr(0, bytes.find('\0'));
    }
    rec.hasLck = read_string(w, ZQ_DORV_LCK, &bytes);
    rec.hasOpt = read_u32(w, ZQ_DORV_OPT, &rec.opt);
    rec.hasHost = read_u32(w, ZQ_DORV_HOST, &rec.host);
    rec.hasPort = read_u32(w, ZQ_DORV_PORT, &rec.port);
    if (xErrors_ != errorsBefore) {
        if (options_.verbose)
            fprintf(stderr, "dorvd: launch message names no window (0x%lx)\n", w);
        return;
    }
    // A host that published no argument vector (or one without a single
    // whole string) still names its command: run it with the command name
    // as the only argument rather than with none at all.
    if (rec.argv.empty() && rec.hasCmd)
        rec.argv.push_back(rec.cmd);

    bool started = rec.hasCmd && start_command(&launch);
    if (options_.verbose) {
        if (started)
            fprintf(stderr, "dorvd: window 0x%lx: launched %s as %d\n", w, rec.cmd.c_str(),
                    static_cast<int>(rec.pid));
        else
            fprintf(stderr, "dorvd: window 0x%lx: %s\n", w,
                    rec.hasCmd ? "cannot fork" : "launch request without a command");
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        launches_.push_back(launch);
        // A command that cannot even be started has ended as a shell would
        // report it, and the host must hear of it.
        if (!started) {
            send_exit(&launches_.back(), 127);
            if (!options_.keepRecords)
                forget_finished(kKeepFinished);
        }
    }
    // A signal forwarded before our selection took effect left no notice.
    if (started)
        handle_signal_property(w);
}

void handle_event(XEvent *ev)
{
    switch (ev->type) {
    case ClientMessage: {
        XClientMessageEvent &cm = ev->xclient;
        // Messages sent with no event mask reach only the creator of their
        // window, so every one seen here was sent to one of our two
        // windows. Which one cannot be told: a sender may leave anything
        // in the event's window field. The type says what it is.
        if (cm.message_type == ZQ_REX_MESSAGE_TYPE) {
            if (cm.format == 8) {
                // Notice 1 opens a host's channel; bytes 4 to 7 name the host
                // window, most significant first.
                const unsigned char *b = reinterpret_cast<const unsigned char *>(cm.data.b);
                if ((b[0] & 0xFC) == 0 && b[1] == 1) {
                    Window host = (static_cast<Window>(b[4]) << 24) |
                                  (static_cast<Window>(b[5]) << 16) |
                                  (static_cast<Window>(b[6]) << 8) | b[7];
                    log_add(host, "rex notice 1");
                }
            }
            rexc_handle_event(ev);
        } else if (cm.message_type == ZqAtom[ZQ_DORV_WID] && cm.format == 32) {
            handle_launch(static_cast<Window>(static_cast<unsigned long>(cm.data.l[0]) &
                                              0xFFFFFFFFul));
        }
        break;
    }
    case PropertyNotify: {
        XPropertyEvent &pe = ev->xproperty;
        for (int atom : kLoggedAtoms)
            if (pe.atom == ZqAtom[atom]) {
                log_add(pe.window, AtomNames[atom]);
                break;
            }
        if (pe.atom == ZqAtom[ZQ_DORV_SIG] && pe.state == PropertyNewValue)
            handle_signal_property(pe.window);
        break;
    }
    case CreateNotify: {
        XCreateWindowEvent &ce = ev->xcreatewindow;
        if (options_.watchNewWindows && ce.parent == root_ && ce.window != win_ &&
            ce.window != rexWin_) {
            XSelectInput(dpy_, ce.window, PropertyChangeMask);
            // Only once the server has the selection is the window watched.
            XSync(dpy_, False);
            std::lock_guard<std::mutex> lock(mutex_);
            watched_.insert(ce.window);
        }
        break;
    }
    case DestroyNotify: {
        std::lock_guard<std::mutex> lock(mutex_);
        watched_.erase(ev->xdestroywindow.window);
        break;
    }
    default:
        break;
    }
}

void handle_x_events()
{
    while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle_event(&ev);
    }
}

void close_fd(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void set_cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

} // namespace

Display *dorvd_connect(const char *displayName)
{
    // A busy server's listening socket can refuse a connection for a
    // moment (its backlog full); that is no reason to give up.
    for (int attempt = 0;; attempt++) {
        Display *display = XOpenDisplay(displayName);
        if (display || attempt == 9)
            return display;
        usleep(50000);
    }
}

bool dorvd_open(const char *displayName, const DorvdOptions &options)
{
    if (dpy_)
        return true;
    Display *display = dorvd_connect(displayName);
    if (!display) {
        fprintf(stderr, "dorvd: cannot open display %s\n",
                displayName ? displayName : "(default)");
        return false;
    }
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        XCloseDisplay(display);
        return false;
    }
    dorvd_clear_records();
    dpy_ = display;
    options_ = options;
    wlo_.clear();
    xErrors_ = 0;
    set_cloexec(ConnectionNumber(dpy_));
    prevHandler_ = XSetErrorHandler(on_x_error);
    ZqInternAtoms(dpy_);
    root_ = DefaultRootWindow(dpy_);
    win_ = ZqCreatePropWindow(dpy_);
    rexWin_ = ZqCreatePropWindow(dpy_);
    if (options_.watchNewWindows)
        XSelectInput(dpy_, root_, SubstructureNotifyMask);
    rexc_init(dpy_, rexWin_);
    ctlFd_ = rexctl_listen(win_);
    if (ctlFd_ >= 0)
        set_cloexec(ctlFd_);
    if (options_.publish)
        dorvd_publish();
    if (options_.wloAddress)
        dorvd_publish_wlo(options_.wloAddress);
    XSync(dpy_, False);
    if (options_.verbose)
        fprintf(stderr, "dorvd: window 0x%lx, rex window 0x%lx on %s\n", win_, rexWin_,
                DisplayString(dpy_));
    return true;
}

bool dorvd_is_open()
{
    return dpy_ != nullptr;
}

Display *dorvd_display()
{
    return dpy_;
}

Window dorvd_window()
{
    return win_;
}

Window dorvd_rex_window()
{
    return rexWin_;
}

namespace {

// Runs work on the daemon's connection: here, or in the pump thread while
// that runs, so that the connection is only ever used by one thread.
// Returns once the work is done.
void on_connection(const std::function<void()> &work)
{
    if (!threadRunning_ || std::this_thread::get_id() == thread_.get_id()) {
        work();
        return;
    }
    std::unique_lock<std::mutex> lock(tasksMutex_);
    unsigned long ticket = ++tasksQueued_;
    tasks_.push_back(work);
    lock.unlock();
    if (write(wake_[1], "t", 1) < 0) {
        // The pipe is full: the pump wakes up anyway.
    }
    lock.lock();
    tasksCond_.wait(lock, [ticket] { return tasksDone_ >= ticket; });
}

// The pump's side of on_connection.
void run_tasks()
{
    std::unique_lock<std::mutex> lock(tasksMutex_);
    while (!tasks_.empty()) {
        std::function<void()> work = tasks_.front();
        tasks_.erase(tasks_.begin());
        lock.unlock();
        work();
        lock.lock();
        tasksDone_++;
    }
    tasksCond_.notify_all();
}

} // namespace

void dorvd_publish()
{
    if (!dpy_)
        return;
    on_connection([] {
        long rex = static_cast<long>(rexWin_);
        XChangeProperty(dpy_, win_, ZqAtom[ZQ_REXD_WID], XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(&rex), 1);
        long self = static_cast<long>(win_);
        XChangeProperty(dpy_, root_, ZqAtom[ZQ_DORVD_WID], XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char *>(&self), 1);
        // Once this returns, every client sees the properties.
        XSync(dpy_, False);
    });
}

void dorvd_publish_wlo(const char *address)
{
    if (!dpy_ || !address)
        return;
    std::string text = address;
    on_connection([&text] {
        wlo_ = text;
        XChangeProperty(dpy_, root_, ZqAtom[ZQ_WLO_ADDRESS], XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(wlo_.data()),
                        static_cast<int>(wlo_.size()));
        XSync(dpy_, False);
    });
}

void dorvd_unpublish()
{
    if (!dpy_)
        return;
    on_connection([] {
        // Another daemon may have taken the root property over since;
        // leave its entry alone.
        uint32_t named = 0;
        if (read_u32(root_, ZQ_DORVD_WID, &named) && named == static_cast<uint32_t>(win_))
            XDeleteProperty(dpy_, root_, ZqAtom[ZQ_DORVD_WID]);
        if (!wlo_.empty())
            XDeleteProperty(dpy_, root_, ZqAtom[ZQ_WLO_ADDRESS]);
        wlo_.clear();
        XSync(dpy_, False);
    });
}

int dorvd_pump(int timeoutMs)
{
    if (!dpy_)
        return -1;
    run_tasks();
    reap();
    handle_x_events();
    XFlush(dpy_);

    std::vector<struct pollfd> fds;
    fds.push_back({ConnectionNumber(dpy_), POLLIN, 0});
    fds.push_back({wake_[0], POLLIN, 0});
    if (ctlFd_ >= 0)
        fds.push_back({ctlFd_, POLLIN, 0});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Launch &l : launches_) {
            if (!l.rec.running)
                continue;
            if (l.pidfd >= 0)
                fds.push_back({l.pidfd, POLLIN, 0});
            else if (timeoutMs < 0 || timeoutMs > kReapPollMs)
                timeoutMs = kReapPollMs;
        }
    }
    int n = poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    if (fds[1].revents) {
        char drain[64];
        while (read(wake_[0], drain, sizeof drain) > 0) {
        }
        run_tasks();
    }
    if (ctlFd_ >= 0 && (fds[2].revents & POLLIN))
        rexctl_serve(ctlFd_);
    reap();
    handle_x_events();
    XFlush(dpy_);
    return 0;
}

int dorvd_run(volatile sig_atomic_t *stop)
{
    while (dpy_ && !*stop)
        if (dorvd_pump(1000) < 0 && errno != EINTR)
            break;
    return 0;
}

bool dorvd_start_thread()
{
    if (!dpy_ || threadRunning_)
        return false;
    threadStop_ = false;
    threadRunning_ = true;
    thread_ = std::thread([] {
        while (!threadStop_)
            dorvd_pump(200);
    });
    return true;
}

void dorvd_stop_thread()
{
    if (!threadRunning_)
        return;
    threadStop_ = true;
    if (write(wake_[1], "x", 1) < 0) {
        // The pipe is full: the pump wakes up anyway.
    }
    thread_.join();
    threadRunning_ = false;
    // Work handed over after the last step is done here.
    run_tasks();
}

bool dorvd_wait_for(const std::function<bool()> &done, int timeoutMs)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done())
            return true;
        auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return done();
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
        int step = std::min(left, 20);
        if (threadRunning_ || !dpy_)
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
        else
            dorvd_pump(step);
    }
}

void dorvd_close()
{
    if (!dpy_)
        return;
    dorvd_stop_thread();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Launch &l : launches_) {
            if (!l.rec.running)
                continue;
            signal_command(l.rec.pid, SIGKILL);
            int status = 0;
            pid_t r;
            do
                r = waitpid(l.rec.pid, &status, 0);
            while (r < 0 && errno == EINTR);
            l.rec.running = false;
            close_fd(&l.pidfd);
            send_exit(&l, r == l.rec.pid ? shell_status(status) : 128 + SIGKILL);
        }
    }
    dorvd_unpublish();
    XDestroyWindow(dpy_, rexWin_);
    XDestroyWindow(dpy_, win_);
    XSync(dpy_, False);
    close_fd(&ctlFd_);
    XCloseDisplay(dpy_);
    // Put the previous handler back unless someone replaced ours meanwhile.
    XErrorHandler current = XSetErrorHandler(prevHandler_);
    if (current != on_x_error)
        XSetErrorHandler(current);
    dpy_ = nullptr;
    root_ = win_ = rexWin_ = None;
    std::lock_guard<std::mutex> lock(mutex_);
    watched_.clear();
    close_fd(&wake_[0]);
    close_fd(&wake_[1]);
}

int dorvd_launch_count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(launches_.size());
}

bool dorvd_get_launch(int index, DorvdLaunch *out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || static_cast<size_t>(index) >= launches_.size())
        return false;
    *out = launches_[static_cast<size_t>(index)].rec;
    return true;
}

bool dorvd_find_launch(Window w, DorvdLaunch *out)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int index = latest_launch_index(w);
    if (index < 0)
        return false;
    *out = launches_[static_cast<size_t>(index)].rec;
    return true;
}

std::vector<DorvdLogEntry> dorvd_log()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

std::vector<std::string> dorvd_log_for(Window w)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const DorvdLogEntry &e : log_)
        if (e.window == w && (out.empty() || out.back() != e.what))
            out.push_back(e.what);
    return out;
}

void dorvd_clear_records()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Running commands stay followed; ended ones hold no descriptor.
    forget_finished();
    log_.clear();
}

int dorvd_x_error_count()
{
    return xErrors_;
}

bool dorvd_watching(Window w)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return watched_.count(w) != 0;
}
