// dorvfs: the names of host files that have more than one. The kernel
// keeps each name's status as a file of its own for the cache period;
// a change through one name must reach the others. Every status of a
// regular file with more than one link that goes to the kernel is noted
// here by its inode number (the host's device and inode, see
// dfs_stat_from_host), so that a change through one name can forget the
// status of the others, ours and the kernel's. Files with one name, the
// usual case, are noted nowhere and cost one atomic read per change.
#include "dorvfs.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

namespace {

using Clock = std::chrono::steady_clock;

struct LinkedName {
    uint64_t ino;
    // Until when the kernel may hold the status it was given last; past
    // once the kernel has been told to forget it.
    Clock::time_point shownUntil;
    // shownCount when it was last shown.
    uint64_t shownAt;
};

// Path to its inode, and inode to its paths; both under linkedLock.
std::map<std::string, LinkedName> linkedNames;
std::map<uint64_t, std::set<std::string>> namesOfInode;
std::mutex linkedLock;
// linkedNames.size(), read without the lock.
std::atomic<size_t> linkedCount{0};
// Counts the statuses shown, under linkedLock: tells a name shown again
// after a change looked for the names to forget.
uint64_t shownCount = 0;
// Names that FUSE knows files open on the mount under once a program
// removed or replaced their name (see opInit in dorvfs_ops.cpp), to
// their inode. They are this side's alone: the host has no such name.
// Under linkedLock.
std::map<std::string, uint64_t> hiddenNames;
std::atomic<size_t> hiddenCount{0};

// Above this many names, those the kernel no longer holds are dropped
// before adding more.
constexpr size_t sweepAt = 100000;

void dropName(std::map<std::string, LinkedName>::iterator it)
{
    auto byIno = namesOfInode.find(it->second.ino);
    if (byIno != namesOfInode.end()) {
        byIno->second.erase(it->first);
        if (byIno->second.empty())
            namesOfInode.erase(byIno);
    }
    linkedNames.erase(it);
    linkedCount = linkedNames.size();
}

void sweep(void)
{
    if (linkedNames.size() < sweepAt)
        return;
    Clock::time_point now = Clock::now();
    for (auto it = linkedNames.begin(); it != linkedNames.end();) {
        auto next = std::next(it);
        if (it->second.shownUntil <= now && hiddenNames.count(it->first) == 0)
            dropName(it);
        it = next;
    }
}

// True when a file open under a hidden name has this inode: its names on
// the host and the hidden ones are all noted, however many the host has.
bool hasHidden(uint64_t ino)
{
    for (const auto &[path, hiddenIno] : hiddenNames)
        if (hiddenIno == ino)
            return true;
    return false;
}

void addName(const std::string &path, uint64_t ino, Clock::time_point until)
{
    sweep();
    shownCount++;
    linkedNames[path] = LinkedName{ino, until, shownCount};
    namesOfInode[ino].insert(path);
    linkedCount = linkedNames.size();
}

// The kernel's period starts when it gets the reply, a little after now:
// a second more covers that.
Clock::time_point shownPeriodEnd(void)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(dfsConfig.cacheSeconds + 1));
}

} // namespace

void dfs_links_note(const std::string &path, const struct stat *st, bool shown)
{
    bool linked = S_ISREG(st->st_mode) && st->st_nlink > 1;
    if (!linked && linkedCount == 0)
        return;
    std::lock_guard<std::mutex> hold(linkedLock);
    linked = S_ISREG(st->st_mode) &&
             (st->st_nlink > 1 || (hiddenCount > 0 && hasHidden(static_cast<uint64_t>(st->st_ino))));
    auto it = linkedNames.find(path);
    if (it != linkedNames.end() && (!linked || it->second.ino != st->st_ino)) {
        dropName(it);
        it = linkedNames.end();
    }
    if (!linked)
        return;
    // A name new here may have gone to the kernel while it had one link,
    // unnoted: taken as shown.
    Clock::time_point until = shownPeriodEnd();
    if (it == linkedNames.end()) {
        addName(path, static_cast<uint64_t>(st->st_ino), until);
    } else if (shown) {
        it->second.shownUntil = until;
        it->second.shownAt = ++shownCount;
    }
}

bool dfs_links_none(void)
{
    return linkedCount == 0;
}

bool dfs_links_others(const std::string &path, std::vector<std::string> *others,
                      std::vector<std::string> *shown, uint64_t *asked)
{
    others->clear();
    shown->clear();
    if (linkedCount == 0)
        return false;
    std::lock_guard<std::mutex> hold(linkedLock);
    *asked = shownCount;
    auto it = linkedNames.find(path);
    if (it == linkedNames.end())
        return false;
    Clock::time_point now = Clock::now();
    for (const std::string &other : namesOfInode[it->second.ino]) {
        if (other == path)
            continue;
        // Our own cached status of it is stale too.
        dfs_cache_changed(DFS_CHANGED_STATUS, other);
        others->push_back(other);
        // Still shown until the kernel has been told to forget it: a
        // change made meanwhile by another request must tell it too.
        if (linkedNames[other].shownUntil > now)
            shown->push_back(other);
    }
    return true;
}

void dfs_links_forgotten(const std::vector<std::string> &shown, uint64_t asked)
{
    std::lock_guard<std::mutex> hold(linkedLock);
    for (const std::string &name : shown) {
        auto it = linkedNames.find(name);
        // Shown again since the names were asked for: that status may
        // have left before the kernel was told.
        if (it != linkedNames.end() && it->second.shownAt <= asked)
            it->second.shownUntil = Clock::time_point();
    }
}

std::vector<std::string> dfs_links_names(const std::string &path)
{
    std::vector<std::string> names;
    if (linkedCount == 0)
        return names;
    std::lock_guard<std::mutex> hold(linkedLock);
    auto it = linkedNames.find(path);
    if (it == linkedNames.end())
        return names;
    for (const std::string &other : namesOfInode[it->second.ino])
        if (other != path)
            names.push_back(other);
    return names;
}

bool dfs_links_same(const std::string &a, const std::string &b)
{
    if (linkedCount == 0)
        return false;
    std::lock_guard<std::mutex> hold(linkedLock);
    auto itA = linkedNames.find(a);
    auto itB = linkedNames.find(b);
    return itA != linkedNames.end() && itB != linkedNames.end() && itA->second.ino == itB->second.ino;
}

void dfs_links_hidden(const std::string &path, uint64_t ino)
{
    std::lock_guard<std::mutex> hold(linkedLock);
    hiddenNames[path] = ino;
    hiddenCount = hiddenNames.size();
    // Noted as a name of its file, whatever the host counts: the file
    // may be open under another name too, as FUSE knows it under both.
    auto it = linkedNames.find(path);
    if (ino != 0 && (it == linkedNames.end() || it->second.ino != ino)) {
        if (it != linkedNames.end())
            dropName(it);
        addName(path, ino, shownPeriodEnd());
    }
}

bool dfs_links_is_hidden(const std::string &path)
{
    if (hiddenCount == 0)
        return false;
    std::lock_guard<std::mutex> hold(linkedLock);
    return hiddenNames.count(path) != 0;
}

namespace {

// Paths at or below path in a map ordered by path.
template <typename Map> std::vector<typename Map::iterator> atOrBelow(Map *m, const std::string &path)
{
    std::vector<typename Map::iterator> found;
    auto it = m->find(path);
    if (it != m->end())
        found.push_back(it);
    std::string prefix = path == "/" ? path : path + "/";
    for (it = m->lower_bound(prefix);
         it != m->end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        found.push_back(it);
    return found;
}

void forgetLocked(const std::string &path)
{
    for (auto it : atOrBelow(&linkedNames, path))
        dropName(it);
    for (auto it : atOrBelow(&hiddenNames, path))
        hiddenNames.erase(it);
    hiddenCount = hiddenNames.size();
}

} // namespace

void dfs_links_forget(const std::string &path)
{
    if (linkedCount == 0 && hiddenCount == 0)
        return;
    std::lock_guard<std::mutex> hold(linkedLock);
    forgetLocked(path);
}

void dfs_links_renamed(const std::string &from, const std::string &to)
{
    if (linkedCount == 0 && hiddenCount == 0)
        return;
    std::lock_guard<std::mutex> hold(linkedLock);
    forgetLocked(to);
    std::vector<std::pair<std::string, LinkedName>> moved;
    for (auto it : atOrBelow(&linkedNames, from)) {
        moved.emplace_back(to + it->first.substr(from.size()), it->second);
        dropName(it);
    }
    for (const auto &[path, name] : moved) {
        linkedNames[path] = name;
        namesOfInode[name.ino].insert(path);
    }
    linkedCount = linkedNames.size();
    std::vector<std::pair<std::string, uint64_t>> hidden;
    for (auto it : atOrBelow(&hiddenNames, from)) {
        hidden.emplace_back(to + it->first.substr(from.size()), it->second);
        hiddenNames.erase(it);
    }
    for (const auto &[path, ino] : hidden)
        hiddenNames[path] = ino;
    hiddenCount = hiddenNames.size();
}
