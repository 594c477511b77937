// dorvfs: times of files set late, many files at once. Neither the file
// access protocol nor the rex calls set a file's times, so the host's
// touch does it, run by the host's shell: a process or two per file and
// time. Programs that unpack trees set the times of every file they make
// (and most of them alike), and others set them on files they hold open
// between writes, so for files this mount holds open the request is kept
// here and the host's shell sets the times of up to a command line's
// worth of them in one run: one touch per distinct time. Until then our
// own status answers show the times asked for; a write drops a kept
// modification time (its own overtakes it), anything else that would
// change the file's data or name first sets them, and a thread sets what
// is left after a short while.
// Setting them late moves the host's ctime after the program has seen
// the file's status: our answers keep showing the ctime first shown for
// as long as the host's stays where our own touch left it, so that a
// program that packs what it has just unpacked (tar -x, then tar -c)
// sees no file change while it reads it.
#include "dorvfs.h"
#include "dorvfs_shell.h"
#include "fdio.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdio.h>
#include <thread>
#include <time.h>
#include <vector>

namespace {

struct Times {
    struct timespec t[2];   // access, modification; tv_nsec UTIME_OMIT: unchanged
    bool shown = false;     // ctime holds the ctime our answers gave
    struct timespec ctime{};
};

// The ctime shown while times were kept, for as long as the host's ctime
// is the one that our touch gave it.
struct Settled {
    struct timespec hostCtime;
    struct timespec shownCtime;
};

std::map<std::string, Times> pending;
// Paths whose kept times were set; under pendingLock. Bounded: the oldest
// half goes when it is full (a program that compares ctimes does so
// within moments, not after thousands of other files).
std::map<std::string, Settled> settled;
std::vector<std::string> settledOrder;
constexpr size_t settledMax = 20000;
std::mutex pendingLock;
// When the oldest of pending came.
long long oldest = 0; // a ZqNowMs value
// One flush at a time, so that a later request for a path is never set
// before an earlier one. Held across the touch commands: whoever needs a
// path's times on the host first waits for them, and the rex channel
// carries one command at a time anyway. A write waits on it only when
// the running flush sets the written file's modification time
// (beingSet); times of other files hold up no write.
std::mutex flushLock;
// The paths whose modification time the running flush sets, until its
// touches have landed; under pendingLock.
std::set<std::string> beingSet;

// Longest command line sent: the rex request's limit with room to spare.
constexpr size_t commandMax = 3600;
// Most paths kept before they are set.
constexpr size_t pendingMax = 256;
// How long times wait at most, and how often the thread looks.
constexpr long long waitMaxMs = 300;
constexpr auto lookEvery = std::chrono::milliseconds(100);

bool sameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void flushNow(void)
{
    std::unique_lock<std::mutex> one(flushLock);
    std::map<std::string, Times> batch;
    {
        std::lock_guard<std::mutex> hold(pendingLock);
        batch = pending;
        for (const auto &[path, times] : batch)
            if (times.t[1].tv_nsec != UTIME_OMIT)
                beingSet.insert(path);
    }
    if (batch.empty())
        return;
    // A path longer than a command line is left to the next touch of
    // it: these are names we made, so that does not happen in practice.
    std::vector<DfsTouch> touches;
    for (const auto &[path, times] : batch)
        touches.push_back(DfsTouch{path, {times.t[0], times.t[1]}});
    for (const std::string &command : dfs_touch_commands(touches, commandMax))
        if (command.size() <= commandMax)
            dfs_rex_system(command);
    // The touches have landed: a write waiting to overtake a kept time may
    // go now. The status reads below go to the file access server, and a
    // write must not wait for them (its data may be what that server is
    // busy with).
    {
        std::lock_guard<std::mutex> hold(pendingLock);
        beingSet.clear();
    }
    one.unlock();
    // The ctimes our touch gave, for the paths whose ctime was shown.
    std::vector<std::string> shown;
    {
        std::lock_guard<std::mutex> hold(pendingLock);
        for (const auto &[path, times] : batch) {
            auto it = pending.find(path);
            if (it != pending.end() && it->second.shown)
                shown.push_back(path);
        }
    }
    std::vector<struct stat> sts;
    std::vector<int> errs;
    if (!shown.empty())
        dfs_stat_many(shown, &sts, &errs);
    // Shown by our own answers until here; from now on the host has them.
    std::lock_guard<std::mutex> hold(pendingLock);
    for (size_t i = 0; i < shown.size(); i++) {
        auto it = pending.find(shown[i]);
        if (errs[i] != 0 || it == pending.end())
            continue;
        if (settled.size() >= settledMax) {
            size_t half = settledOrder.size() / 2;
            for (size_t k = 0; k < half; k++)
                settled.erase(settledOrder[k]);
            settledOrder.erase(settledOrder.begin(),
                               settledOrder.begin() + static_cast<std::ptrdiff_t>(half));
        }
        if (settled.count(shown[i]) == 0)
            settledOrder.push_back(shown[i]);
        settled[shown[i]] = Settled{sts[i].st_ctim, it->second.ctime};
    }
    for (const auto &[path, times] : batch) {
        auto it = pending.find(path);
        if (it != pending.end() && sameTime(it->second.t[0], times.t[0]) &&
            sameTime(it->second.t[1], times.t[1]))
            pending.erase(it);
        dfs_cache_changed(DFS_CHANGED_STATUS, path);
    }
}

void watch(void)
{
    for (;;) {
        std::this_thread::sleep_for(lookEvery);
        if (dfs_link_dead())
            return;
        bool due;
        {
            std::lock_guard<std::mutex> hold(pendingLock);
            due = !pending.empty() && ZqNowMs() - oldest >= waitMaxMs;
        }
        if (due)
            flushNow();
    }
}

} // namespace

void dfs_times_defer(const std::string &path, const struct timespec tv[2])
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    Times times;
    for (int i = 0; i < 2; i++)
        times.t[i] = tv[i].tv_nsec == UTIME_NOW ? now : tv[i];
    bool full;
    {
        std::lock_guard<std::mutex> hold(pendingLock);
        if (pending.empty())
            oldest = ZqNowMs();
        auto it = pending.find(path);
        if (it != pending.end() && it->second.shown) {
            times.shown = true;
            times.ctime = it->second.ctime;
        }
        pending[path] = times;
        full = pending.size() >= pendingMax;
    }
    if (full)
        flushNow();
}

void dfs_times_flush(void)
{
    {
        std::lock_guard<std::mutex> hold(pendingLock);
        if (pending.empty())
            return;
    }
    flushNow();
}

void dfs_times_flush_path(const std::string &path)
{
    {
        std::lock_guard<std::mutex> hold(pendingLock);
        if (pending.count(path) == 0)
            return;
    }
    flushNow();
}

void dfs_times_written(const std::string &path)
{
    std::unique_lock<std::mutex> one(flushLock, std::defer_lock);
    std::unique_lock<std::mutex> hold(pendingLock);
    if (pending.count(path) == 0)
        return;
    // A flush running now may be setting the old modification time: it
    // ends before the write is sent. A flush that starts later copies
    // what is kept after the change below.
    if (beingSet.count(path) != 0) {
        hold.unlock();
        one.lock();
        hold.lock();
    }
    auto it = pending.find(path);
    if (it == pending.end())
        return;
    it->second.t[1].tv_nsec = UTIME_OMIT;
    // The write moves the ctime: the one shown before is no longer it.
    it->second.shown = false;
    if (it->second.t[0].tv_nsec == UTIME_OMIT)
        pending.erase(it);
}

namespace {

// True when path or a path below it has kept times; under pendingLock.
bool keptBelow(const std::string &path)
{
    std::string prefix = path == "/" ? path : path + "/";
    auto below = pending.lower_bound(prefix);
    return pending.count(path) != 0 ||
           (below != pending.end() && below->first.compare(0, prefix.size(), prefix) == 0);
}

} // namespace

void dfs_times_flush_below(const std::string &path)
{
    {
        std::lock_guard<std::mutex> hold(pendingLock);
        if (!keptBelow(path))
            return;
    }
    flushNow();
}

int dfs_times_renamed(const std::string &from, const std::string &to,
                      const std::function<int()> &rename)
{
    {
        std::lock_guard<std::mutex> hold(pendingLock);
        if (!keptBelow(from))
            return rename();
    }
    // A flush that took these paths before the rename either set them
    // before it (flushLock is held) or finds them gone from under their
    // old paths afterwards, and leaves them kept under the new ones.
    std::lock_guard<std::mutex> one(flushLock);
    int r = rename();
    if (r != 0 || from == to)
        return r;
    std::lock_guard<std::mutex> hold(pendingLock);
    std::string prefix = from == "/" ? from : from + "/";
    std::vector<std::pair<std::string, Times>> moved;
    for (auto it = pending.lower_bound(from); it != pending.end();) {
        bool under = it->first == from || it->first.compare(0, prefix.size(), prefix) == 0;
        if (!under) {
            // Paths beside from ("from.x") sort between from and from/.
            if (it->first.compare(0, from.size(), from) != 0)
                break;
            ++it;
            continue;
        }
        moved.emplace_back(to + it->first.substr(from.size()), it->second);
        it = pending.erase(it);
    }
    for (auto &[path, times] : moved) {
        // The rename moved the host's ctime: the one shown before is gone.
        times.shown = false;
        pending[path] = times;
    }
    return 0;
}

int dfs_times_removed(const std::string &path, const std::function<int()> &remove)
{
    {
        std::lock_guard<std::mutex> hold(pendingLock);
        if (pending.count(path) == 0)
            return remove();
    }
    // Times are kept only for a file this mount holds open with one name,
    // and one open here is hidden rather than removed: the name goes with
    // the file unless a link was made since, which the host's count tells
    // (one status query, where setting the times runs a host command).
    std::vector<struct stat> sts;
    std::vector<int> errs;
    bool only = !dfs_links_same(path, path);
    if (only) {
        dfs_stat_many({path}, &sts, &errs);
        only = errs[0] == 0 && S_ISREG(sts[0].st_mode) && sts[0].st_nlink == 1;
    }
    if (!only) {
        flushNow();
        return remove();
    }
    int r = remove();
    // A removal refused leaves the times kept, to be set as usual.
    if (r == 0) {
        std::lock_guard<std::mutex> hold(pendingLock);
        pending.erase(path);
    }
    return r;
}

void dfs_times_patch(const std::string &path, struct stat *st)
{
    std::lock_guard<std::mutex> hold(pendingLock);
    auto it = pending.find(path);
    if (it == pending.end()) {
        auto done = settled.find(path);
        if (done == settled.end())
            return;
        if (sameTime(st->st_ctim, done->second.hostCtime))
            st->st_ctim = done->second.shownCtime;
        else
            settled.erase(done); // changed since: the host's ctime is right
        return;
    }
    if (it->second.t[0].tv_nsec != UTIME_OMIT)
        st->st_atim = it->second.t[0];
    if (it->second.t[1].tv_nsec != UTIME_OMIT)
        st->st_mtim = it->second.t[1];
    if (!it->second.shown) {
        it->second.shown = true;
        it->second.ctime = st->st_ctim;
    }
    st->st_ctim = it->second.ctime;
}

void dfs_times_start(void)
{
    std::thread(watch).detach();
}
