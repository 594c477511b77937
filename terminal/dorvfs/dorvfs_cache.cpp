// dorvfs: what the host told us about paths and directories, trusted for
// a short time (dfsConfig.cacheSeconds) so that a listing followed by a
// status query of every entry costs one exchange, not one per entry. Our
// own changes forget what they touch.
#include "dorvfs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits.h>
#include <map>
#include <set>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

struct AttrEntry {
    struct stat st;
    int err;              // 0: st holds the status; else the path's errno
    bool hasLink;         // link holds the contents of a symbolic link
    std::string link;
    Clock::time_point expires;
};

// A directory's whole listing, kept up to date by our own changes: a
// name not in it is taken as absent without asking the host, for as long
// as a status is trusted (a name made on the host meanwhile shows when
// the listing expires, as a changed status does).
struct DirEntry {
    std::vector<std::string> names;
    Clock::time_point expires;
};

struct LinksEntry {
    std::set<std::string> links;
    Clock::time_point expires;
};

// Host path to entry; both maps under cacheLock (recursive: a reader of
// the host holds it over a whole batch of puts). Ordered, so that a path
// and everything below it are neighbours when they are forgotten.
std::map<std::string, AttrEntry> attrs;
std::map<std::string, DirEntry> dirs;
// Directory to the host paths of the symbolic links in it.
std::map<std::string, LinksEntry> linkSets;
std::recursive_mutex cacheLock;
// Directory to the end of its read-ahead period, under cacheLock.
std::map<std::string, Clock::time_point> readAheads;
// Counts our own changes, for readers of the host that must not cache
// what a change made while they read has already made stale.
std::atomic<uint64_t> changes{0};
// Above this many entries, expired ones are swept before adding more.
constexpr size_t sweepAt = 200000;

Clock::time_point deadline(void)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                              std::chrono::duration<double>(dfsConfig.cacheSeconds));
}

template <typename Map> void sweep(Map *m)
{
    if (m->size() < sweepAt)
        return;
    Clock::time_point now = Clock::now();
    for (auto it = m->begin(); it != m->end();)
        it = it->second.expires <= now ? m->erase(it) : std::next(it);
}

// Copies the value (member field) of key's entry when it has not expired.
template <typename Map, typename Field>
bool takeFresh(const Map &m, const std::string &key, Field Map::mapped_type::*field, Field *out)
{
    if (dfsConfig.cacheSeconds <= 0)
        return false;
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    auto it = m.find(key);
    if (it == m.end() || it->second.expires <= Clock::now())
        return false;
    *out = it->second.*field;
    return true;
}

template <typename Map> void forgetBelow(Map *m, const std::string &path)
{
    m->erase(path);
    std::string prefix = path == "/" ? path : path + "/";
    for (auto it = m->lower_bound(prefix);
         it != m->end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = m->erase(it);
}

std::string parentOf(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace

bool dfs_cache_get_attr(const std::string &path, struct stat *st, int *err)
{
    if (dfsConfig.cacheSeconds <= 0)
        return false;
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    auto it = attrs.find(path);
    if (it == attrs.end() || it->second.expires <= Clock::now())
        return false;
    *st = it->second.st;
    *err = it->second.err;
    return true;
}

void dfs_cache_put_attr(const std::string &path, const struct stat *st, int err)
{
    if (dfsConfig.cacheSeconds <= 0)
        return;
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    sweep(&attrs);
    AttrEntry &e = attrs[path];
    if (st)
        e.st = *st;
    e.err = err;
    e.hasLink = false;
    e.link.clear();
    e.expires = deadline();
}

bool dfs_cache_get_link(const std::string &path, std::string *contents)
{
    if (dfsConfig.cacheSeconds <= 0)
        return false;
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    auto it = attrs.find(path);
    if (it == attrs.end() || !it->second.hasLink || it->second.expires <= Clock::now())
        return false;
    *contents = it->second.link;
    return true;
}

void dfs_cache_put_link(const std::string &path, const std::string &contents)
{
    if (dfsConfig.cacheSeconds <= 0)
        return;
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    auto it = attrs.find(path);
    if (it == attrs.end())
        return;
    it->second.hasLink = true;
    it->second.link = contents;
}

bool dfs_cache_get_dir(const std::string &path, std::vector<std::string> *names)
{
    return takeFresh(dirs, path, &DirEntry::names, names);
}

void dfs_cache_put_dir(const std::string &path, const std::vector<std::string> &names)
{
    if (dfsConfig.cacheSeconds <= 0)
        return;
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    sweep(&dirs);
    dirs[path] = DirEntry{names, deadline()};
}

void dfs_cache_put_dir_since(const std::string &path, const std::vector<std::string> &names,
                             uint64_t since)
{
    if (!dfs_cache_hold_unchanged(since))
        return;
    dfs_cache_put_dir(path, names);
    dfs_cache_release();
}

bool dfs_cache_claim_readahead(const std::string &dir)
{
    if (dfsConfig.cacheSeconds <= 0)
        return false;
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    Clock::time_point now = Clock::now();
    if (readAheads.size() >= sweepAt) {
        for (auto it = readAheads.begin(); it != readAheads.end();)
            it = it->second <= now ? readAheads.erase(it) : std::next(it);
    }
    auto it = readAheads.find(dir);
    if (it != readAheads.end() && it->second > now)
        return false;
    readAheads[dir] = deadline();
    return true;
}

uint64_t dfs_cache_changes(void)
{
    return changes;
}

bool dfs_cache_hold_unchanged(uint64_t since)
{
    cacheLock.lock();
    if (changes == since)
        return true;
    cacheLock.unlock();
    return false;
}

void dfs_cache_release(void)
{
    cacheLock.unlock();
}

void dfs_cache_forget(const std::string &path)
{
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    changes++;
    forgetBelow(&attrs, path);
    forgetBelow(&dirs, path);
    forgetBelow(&linkSets, path);
    std::string parent = parentOf(path);
    attrs.erase(parent);
    dirs.erase(parent);
    linkSets.erase(parent);
}

void dfs_cache_forget_attr(const std::string &path)
{
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    changes++;
    attrs.erase(path);
}

namespace {

// Forgets path and everything below it and the parent's status; the
// parent's listing, when cached, gets (present) or loses the name.
void changeName(const std::string &path, bool present)
{
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    changes++;
    forgetBelow(&attrs, path);
    forgetBelow(&dirs, path);
    forgetBelow(&linkSets, path);
    std::string parent = parentOf(path);
    attrs.erase(parent);
    // A new name may be a link; a name gone from the set does no harm.
    if (present)
        linkSets.erase(parent);
    auto it = dirs.find(parent);
    if (it == dirs.end())
        return;
    std::string name = path.substr(path.find_last_of('/') + 1);
    std::vector<std::string> &names = it->second.names;
    auto at = std::find(names.begin(), names.end(), name);
    if (present && at == names.end())
        names.push_back(name);
    else if (!present && at != names.end())
        names.erase(at);
}

} // namespace

void dfs_cache_added(const std::string &path)
{
    changeName(path, true);
}

void dfs_cache_removed(const std::string &path)
{
    changeName(path, false);
}

bool dfs_cache_dir_lacks(const std::string &path)
{
    if (dfsConfig.cacheSeconds <= 0)
        return false;
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 >= path.size())
        return false;
    std::string parent = parentOf(path);
    std::string name = path.substr(slash + 1);
    // A name too long for the host's file system is in no listing, yet
    // its error is not ENOENT: the host says which.
    if (name.size() > NAME_MAX)
        return false;
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    auto it = dirs.find(parent);
    if (it == dirs.end() || it->second.expires <= Clock::now())
        return false;
    const std::vector<std::string> &names = it->second.names;
    return std::find(names.begin(), names.end(), name) == names.end();
}

void dfs_cache_put_links(const std::string &dir, const std::set<std::string> &links)
{
    if (dfsConfig.cacheSeconds <= 0)
        return;
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    sweep(&linkSets);
    linkSets[dir] = LinksEntry{links, deadline()};
}

bool dfs_cache_get_links(const std::string &dir, std::set<std::string> *links)
{
    return takeFresh(linkSets, dir, &LinksEntry::links, links);
}
