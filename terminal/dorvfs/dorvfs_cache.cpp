// dorvfs: what the host told us about paths and directories, trusted for
// a short time so that a listing followed by a status query of every
// entry costs one exchange, not one per entry. Our own changes pass
// through here and each kind forgets, or brings up to date, what it
// touches, by the rules in one table.
#include "dorvfs_cache.h"
#include "fdio.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <malloc.h>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

struct DfsCacheBatch {};

namespace {

struct AttrEntry {
    struct stat st;
    int err;              // 0: st holds the status; else the path's errno
    bool hasLink;         // link holds the contents of a symbolic link
    std::string link;
    long long until;
};

// A directory's whole listing, kept up to date by our own changes: a
// name not in it is taken as absent without asking the host, for as long
// as a status is trusted (a name made on the host meanwhile shows when
// the listing expires, as a changed status does).
// The hashes of its names let a name be looked for without a search of
// them all: a program that fills a directory asks for every new name
// whether it is there, and a search one by one would cost time growing
// with the square of the directory's size.
struct DirEntry {
    std::vector<std::string> names;
    long long until;
    std::unordered_multiset<size_t> hashes; // one per name in names
};

size_t hashOf(const std::string &name)
{
    return std::hash<std::string>{}(name);
}

DirEntry dirEntry(const std::vector<std::string> &names, long long until)
{
    DirEntry e{names, until, {}};
    e.hashes.reserve(names.size());
    for (const std::string &name : names)
        e.hashes.insert(hashOf(name));
    return e;
}

// Where name is in e's listing, or its end.
std::vector<std::string>::const_iterator findName(const DirEntry &e, const std::string &name)
{
    if (e.hashes.count(hashOf(name)) == 0)
        return e.names.end();
    return std::find(e.names.begin(), e.names.end(), name);
}

// A path whose own status, when last kept, was not a symbolic link's: a
// change of ours to its data, mode or times forgets the status but not
// this, so that the status asked for next needs no readlink to tell.
struct PlainEntry {
    long long until;
};

struct LinksEntry {
    std::set<std::string> links;
    long long until;
};

// Set by dfs_cache_setup before the mount (and by the tests), read by all.
DfsCacheConfig config;
// Host path to entry; every map under cacheLock (recursive: dfs_cache_keep
// holds it over a whole batch of puts, and the puts take it again). Held
// only for work in memory: every lookup of every operation takes it.
// Ordered, so that a path and everything below it are neighbours when
// they are forgotten.
std::map<std::string, AttrEntry> attrs;
std::map<std::string, DirEntry> dirs;
std::map<std::string, PlainEntry> plains;
// Directory to the host paths of the symbolic links in it.
std::map<std::string, LinksEntry> linkSets;
// Directory to the end of its read-ahead period.
struct ReadAhead {
    long long until;
};
std::map<std::string, ReadAhead> readAheads;
// The host file system's figures, and until when.
struct statvfs statfsKept;
long long statfsUntil = LLONG_MIN;
std::recursive_mutex cacheLock;
// Counts our own changes, for readers of the host that must not keep
// what a change made while they read has already made stale.
std::atomic<uint64_t> changes{0};
// Above this many entries, expired ones are swept before adding more.
constexpr size_t sweepAt = 200000;

// What one step of a change's rule does to the cache.
enum Step {
    NOTHING,
    FORGET_STATUS, // the path's own status
    FORGET_NAME,   // the path, all below it, its parent's listing and status
    FORGET_PATH,   // the path, all below it and its parent's status
    ADD_NAME,      // the path and below forgotten, the parent's listing gains it
    ADD_EMPTY_DIR, // as ADD_NAME, and the path's own listing is empty
    DROP_NAME,     // the path and below forgotten, the parent's listing loses it
};

struct Rule {
    Step before;  // as the change starts
    Step ok;      // after it succeeded
    Step failed;  // after it failed: what it did is not known
    Step okFirst; // after it succeeded, for the first path, when not NOTHING
};

// One row per DfsChange, in its order. A failed change that makes or
// removes a name may have done so after all (a reply lost on the way):
// its whole neighbourhood is forgotten.
constexpr Rule rules[] = {
    {FORGET_STATUS, FORGET_STATUS, FORGET_STATUS}, // DFS_CHANGED_STATUS
    {NOTHING, ADD_NAME, FORGET_NAME},              // DFS_MADE
    {NOTHING, ADD_EMPTY_DIR, FORGET_NAME},         // DFS_MADE_DIR
    {NOTHING, DROP_NAME, FORGET_NAME},             // DFS_REMOVED
    {FORGET_NAME, FORGET_NAME, FORGET_NAME},       // DFS_MOVED
    // The name left is gone from its directory's listing and the one
    // taken is in its own: both listings stay, kept whole.
    {FORGET_PATH, ADD_NAME, FORGET_NAME, DROP_NAME}, // DFS_RENAMED
};
static_assert(sizeof rules / sizeof rules[0] == DFS_RENAMED + 1, "one rule per kind of change");

// The steps applied since recentFrom, oldest first, each with its place
// in the count of changes: a reader whose question overlapped changes
// keeps its answer with their steps applied again on top, as if they had
// come after it. Without this, any change at all (a close elsewhere)
// would throw away a listing that took the host a whole command to make.
// Under cacheLock.
struct Applied {
    uint64_t seq;
    Step step;
    std::string path;
    long long at; // a now() value
};
std::deque<Applied> recent;
uint64_t recentFrom = 0;
// Steps remembered; a reader that overlapped more keeps nothing.
constexpr size_t recentMax = 4096;
// How long a step is remembered: far longer than any question to the
// host takes (each of its waits ends after the host's silence of half a
// minute). A reader that overlapped an older step keeps nothing, which
// costs it only the answer; the steps of a burst of changes do not stay
// for the rest of the run.
constexpr long long recentKeepMs = 120000;

long long now(void)
{
    return config.nowMs ? config.nowMs() : ZqNowMs();
}

bool keeping(void)
{
    return config.seconds > 0;
}

long long untilFromNow(void)
{
    return now() + static_cast<long long>(config.seconds * 1000);
}

template <typename Map> void dropExpired(Map *m, long long t)
{
    for (auto it = m->begin(); it != m->end();)
        it = it->second.until <= t ? m->erase(it) : std::next(it);
}

template <typename Map> void sweep(Map *m)
{
    if (m->size() >= sweepAt)
        dropExpired(m, now());
}

// Besides, every map loses its expired entries once a cache period, so
// that what a burst of work brought in (the statuses of a large tree, a
// whole unpacked archive's listings) goes with its period instead of
// staying until a map holds sweepAt entries; the space then goes back to
// the system rather than staying with malloc for a burst that may never
// come again. Under cacheLock.
long long nextSweep = LLONG_MIN;
// Entries dropped at once that make handing the space back worth its
// cost (a walk over malloc's free lists).
constexpr size_t trimFrom = 1024;
// Set by a sweep that dropped that many: the space is handed back once
// cacheLock is let go, so that no lookup waits for the walk.
std::atomic<bool> trimDue{false};

void trimIfDue(void)
{
    if (trimDue.exchange(false))
        malloc_trim(0);
}

size_t entriesKept(void)
{
    return attrs.size() + dirs.size() + plains.size() + linkSets.size() + readAheads.size();
}

void sweepPeriodically(void)
{
    long long t = now();
    if (t < nextSweep)
        return;
    nextSweep = t + std::max(static_cast<long long>(config.seconds * 1000), 1000LL);
    size_t before = entriesKept();
    dropExpired(&attrs, t);
    dropExpired(&dirs, t);
    dropExpired(&plains, t);
    dropExpired(&linkSets, t);
    dropExpired(&readAheads, t);
    while (!recent.empty() && recent.front().at <= t - recentKeepMs) {
        recentFrom = recent.front().seq + 1;
        recent.pop_front();
    }
    if (before - entriesKept() >= trimFrom)
        trimDue = true;
}

// key's entry when it has not expired, else null; under cacheLock.
template <typename Map> const typename Map::mapped_type *fresh(const Map &m, const std::string &key)
{
    if (!keeping())
        return nullptr;
    auto it = m.find(key);
    if (it == m.end() || it->second.until <= now())
        return nullptr;
    return &it->second;
}

// Copies the field of key's entry when it has not expired.
template <typename Map, typename Value>
bool copyFresh(const Map &m, const std::string &key, Value Map::mapped_type::*field, Value *out)
{
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    const typename Map::mapped_type *e = fresh(m, key);
    if (!e)
        return false;
    *out = e->*field;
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

std::string nameOf(const std::string &path)
{
    return path.substr(path.find_last_of('/') + 1);
}

// Applies one step to path; under cacheLock.
void applyStep(Step step, const std::string &path)
{
    if (step == NOTHING)
        return;
    if (step == FORGET_STATUS) {
        attrs.erase(path);
        return;
    }
    forgetBelow(&attrs, path);
    forgetBelow(&plains, path);
    forgetBelow(&dirs, path);
    forgetBelow(&linkSets, path);
    std::string parent = dfs_parent_path(path);
    attrs.erase(parent);
    if (step == FORGET_PATH)
        return;
    if (step == FORGET_NAME) {
        dirs.erase(parent);
        linkSets.erase(parent);
        return;
    }
    bool present = step != DROP_NAME;
    // A new name may be a link; a name gone from the set does no harm.
    if (present)
        linkSets.erase(parent);
    auto it = dirs.find(parent);
    if (it != dirs.end()) {
        DirEntry &e = it->second;
        std::string name = nameOf(path);
        auto at = findName(e, name);
        if (present && at == e.names.end()) {
            e.names.push_back(name);
            e.hashes.insert(hashOf(name));
        } else if (!present && at != e.names.end()) {
            e.names.erase(at);
            e.hashes.erase(e.hashes.find(hashOf(name)));
        }
    }
    // Made by us just now, so empty: no need to ask for its listing.
    if (step == ADD_EMPTY_DIR && keeping())
        dirs[path] = dirEntry({}, untilFromNow());
}

// Applies a step of one of our changes and remembers it; under cacheLock.
void apply(Step step, const std::string &path)
{
    uint64_t seq = changes++;
    if (step == NOTHING)
        return;
    applyStep(step, path);
    recent.push_back(Applied{seq, step, path, now()});
    if (recent.size() > recentMax) {
        recentFrom = recent.front().seq + 1;
        recent.pop_front();
    }
}

void applyAll(Step step, const std::vector<std::string> &paths)
{
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    for (const std::string &path : paths)
        apply(step, path);
}

} // namespace

void dfs_cache_setup(const DfsCacheConfig &c)
{
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    config = c;
    attrs.clear();
    plains.clear();
    dirs.clear();
    linkSets.clear();
    readAheads.clear();
    nextSweep = LLONG_MIN;
    statfsUntil = LLONG_MIN;
    recent.clear();
    recentFrom = ++changes;
}

long long dfs_cache_until(void)
{
    return keeping() ? untilFromNow() : LLONG_MIN;
}

bool dfs_cache_fresh(long long until)
{
    return keeping() && now() < until;
}

std::string dfs_parent_path(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

int dfs_cache_change(DfsChange kind, const std::vector<std::string> &paths,
                     const std::function<int()> &change)
{
    const Rule &rule = rules[kind];
    applyAll(rule.before, paths);
    int r = change();
    if (r == 0 && rule.okFirst != NOTHING && !paths.empty()) {
        applyAll(rule.okFirst, {paths[0]});
        applyAll(rule.ok, {paths.begin() + 1, paths.end()});
    } else {
        applyAll(r == 0 ? rule.ok : rule.failed, paths);
    }
    return r;
}

void dfs_cache_changed(DfsChange kind, const std::string &path)
{
    dfs_cache_change(kind, {path}, [] { return 0; });
}

bool dfs_cache_get_attr(const std::string &path, struct stat *st, int *err)
{
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    const AttrEntry *e = fresh(attrs, path);
    if (!e)
        return false;
    *st = e->st;
    *err = e->err;
    return true;
}

bool dfs_cache_not_link(const std::string &path)
{
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    return fresh(plains, path) != nullptr;
}

bool dfs_cache_get_link(const std::string &path, std::string *contents)
{
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    const AttrEntry *e = fresh(attrs, path);
    if (!e || !e->hasLink)
        return false;
    *contents = e->link;
    return true;
}

bool dfs_cache_get_dir(const std::string &path, std::vector<std::string> *names)
{
    return copyFresh(dirs, path, &DirEntry::names, names);
}

bool dfs_cache_get_links(const std::string &dir, std::set<std::string> *links)
{
    return copyFresh(linkSets, dir, &LinksEntry::links, links);
}

bool dfs_cache_dir_lacks(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash + 1 >= path.size())
        return false;
    // A name too long for the host's file system is in no listing, yet
    // its error is not ENOENT: the host says which.
    if (path.size() - slash - 1 > NAME_MAX)
        return false;
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    const DirEntry *e = fresh(dirs, dfs_parent_path(path));
    if (!e)
        return false;
    return findName(*e, nameOf(path)) == e->names.end();
}

bool dfs_cache_get_statfs(struct statvfs *sv)
{
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    if (!keeping() || statfsUntil <= now())
        return false;
    *sv = statfsKept;
    return true;
}

uint64_t dfs_cache_changes(void)
{
    return changes;
}

bool dfs_cache_keep(uint64_t since, const std::function<void(DfsCacheBatch &)> &puts)
{
    {
        std::lock_guard<std::recursive_mutex> hold(cacheLock);
        if (since < recentFrom)
            return false;
        DfsCacheBatch batch;
        puts(batch);
        // The changes that came since the question, from the oldest: the
        // answer may predate any of them.
        auto it = std::lower_bound(recent.begin(), recent.end(), since,
                                   [](const Applied &a, uint64_t seq) { return a.seq < seq; });
        for (; it != recent.end(); ++it)
            applyStep(it->step, it->path);
    }
    trimIfDue();
    return true;
}

void dfs_cache_put_attr(DfsCacheBatch &, const std::string &path, const struct stat *st, int err)
{
    if (!keeping())
        return;
    sweepPeriodically();
    sweep(&attrs);
    AttrEntry &e = attrs[path];
    if (st)
        e.st = *st;
    e.err = err;
    e.hasLink = false;
    e.link.clear();
    e.until = untilFromNow();
    if (err == 0 && st && !S_ISLNK(st->st_mode)) {
        sweep(&plains);
        plains[path] = PlainEntry{e.until};
    } else {
        plains.erase(path);
    }
}

void dfs_cache_put_link(DfsCacheBatch &, const std::string &path, const std::string &contents)
{
    auto it = attrs.find(path);
    if (it == attrs.end())
        return;
    it->second.hasLink = true;
    it->second.link = contents;
}

void dfs_cache_put_dir(DfsCacheBatch &, const std::string &path,
                       const std::vector<std::string> &names)
{
    if (!keeping())
        return;
    sweepPeriodically();
    sweep(&dirs);
    dirs[path] = dirEntry(names, untilFromNow());
}

void dfs_cache_put_links(DfsCacheBatch &, const std::string &dir,
                         const std::set<std::string> &links)
{
    if (!keeping())
        return;
    sweepPeriodically();
    sweep(&linkSets);
    linkSets[dir] = LinksEntry{links, untilFromNow()};
}

void dfs_cache_put_statfs(const struct statvfs &sv)
{
    if (!keeping())
        return;
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    statfsKept = sv;
    statfsUntil = untilFromNow();
}

bool dfs_cache_claim_readahead(const std::string &dir)
{
    if (!keeping())
        return false;
    {
        std::lock_guard<std::recursive_mutex> hold(cacheLock);
        if (fresh(readAheads, dir))
            return false;
        sweepPeriodically();
        sweep(&readAheads);
        readAheads[dir] = ReadAhead{untilFromNow()};
    }
    trimIfDue();
    return true;
}

void dfs_cache_sweep(void)
{
    {
        std::lock_guard<std::recursive_mutex> hold(cacheLock);
        sweepPeriodically();
    }
    trimIfDue();
}

bool dfs_cache_read_ahead(const std::string &dir)
{
    std::lock_guard<std::recursive_mutex> hold(cacheLock);
    return fresh(readAheads, dir) != nullptr;
}
