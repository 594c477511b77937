// The daemon's pump: one step waits for X events, the rex control socket
// and its clients, an ended command or work handed over, and handles what
// is ready. It runs in the caller's thread or in a thread of its own;
// other threads hand it the work that needs the connection, which only one
// thread may use. Nothing in a step waits on one host or one command: a
// rex call for a command is begun and its reply picked up in later steps,
// so a host that does not answer holds up only that command.
#include "dorvd_int.h"

#include "rexctl.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <unistd.h>

namespace {

// Work that other threads hand to the pump thread (dorvd_on_connection).
std::mutex tasksMutex_;
std::condition_variable tasksCond_;
std::vector<std::function<void()>> tasks_;
unsigned long tasksQueued_ = 0;    // tickets given out
unsigned long tasksDone_ = 0;      // tickets done

std::thread thread_;               // the pump thread, if started
std::atomic<bool> threadStop_{false};
std::atomic<bool> threadRunning_{false};

void wake_pump(const char *why)
{
    if (write(dorvdConn.wake[1], why, 1) < 0) {
        // The pipe is full: the pump wakes up anyway.
    }
}

} // namespace

void dorvd_on_connection(const std::function<void()> &work)
{
    if (!threadRunning_ || std::this_thread::get_id() == thread_.get_id()) {
        work();
        return;
    }
    std::unique_lock<std::mutex> lock(tasksMutex_);
    unsigned long ticket = ++tasksQueued_;
    tasks_.push_back(work);
    lock.unlock();
    wake_pump("t");
    lock.lock();
    tasksCond_.wait(lock, [ticket] { return tasksDone_ >= ticket; });
}

void dorvd_run_tasks()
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

int dorvd_pump(int timeoutMs)
{
    Display *dpy = dorvdConn.dpy;
    if (!dpy)
        return -1;
    dorvd_run_tasks();
    dorvd_reap();
    dorvd_handle_x_events();
    tk_rexctl_step();
    XFlush(dpy);

    std::vector<struct pollfd> fds;
    fds.push_back({ConnectionNumber(dpy), POLLIN, 0});
    fds.push_back({dorvdConn.wake[0], POLLIN, 0});
    // While every control client slot is taken, further commands wait in
    // the listener's queue, unwatched.
    int ctlFd = dorvdConn.ctlFd >= 0 && !tk_rexctl_full() ? dorvdConn.ctlFd : -1;
    fds.push_back({ctlFd, POLLIN, 0});
    timeoutMs = tk_rexctl_fds(&fds, timeoutMs);
    timeoutMs = dorvd_launch_fds(&fds, timeoutMs);
    // Events a reply brought in with it since they were last handled wait
    // in the library's queue, not on the connection: look, do not wait.
    if (XEventsQueued(dpy, QueuedAlready) > 0)
        timeoutMs = 0;
    int n = poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0)
        return errno == EINTR ? 0 : -1;
    if (fds[1].revents) {
        char drain[64];
        while (read(dorvdConn.wake[0], drain, sizeof drain) > 0) {
        }
        dorvd_run_tasks();
    }
    if (ctlFd >= 0 && (fds[2].revents & POLLIN))
        tk_rexctl_accept(ctlFd);
    tk_rexctl_step();
    dorvd_reap();
    dorvd_handle_x_events();
    tk_rexctl_step();
    XFlush(dpy);
    return 0;
}

void dorvd_wake()
{
    // Only write(2): this runs in signal handlers. Before open and after
    // close the descriptor is -1 and the write fails harmlessly.
    int saved = errno;
    if (write(dorvdConn.wake[1], "s", 1) < 0) {
        // Full: the pump wakes up anyway.
    }
    errno = saved;
}

int dorvd_run(volatile sig_atomic_t *stop)
{
    // No timer: the pump sleeps until there is something to do. A stop
    // signal that arrives after *stop was looked at and before the pump
    // waits finds the wake pipe (dorvd_wake), so it is never missed.
    while (dorvdConn.dpy && !*stop)
        if (dorvd_pump(-1) < 0 && errno != EINTR)
            break;
    return 0;
}

bool dorvd_start_thread()
{
    if (!dorvdConn.dpy || threadRunning_)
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
    wake_pump("x");
    thread_.join();
    threadRunning_ = false;
    // Work handed over after the last step is done here.
    dorvd_run_tasks();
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
        if (threadRunning_ || !dorvdConn.dpy)
            std::this_thread::sleep_for(std::chrono::milliseconds(step));
        else
            dorvd_pump(step);
    }
}
