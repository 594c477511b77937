// dorvfs's cache: what the host told us about paths and directories,
// trusted for a short time, as one layer around the operations. Readers
// of the host keep what they learnt through dfs_cache_keep, which keeps
// nothing when one of our own changes came while they asked; every change
// of ours goes through dfs_cache_change (or is told with
// dfs_cache_changed), which applies that change's rule to what is kept.
// No FUSE and no X here: the rules are tested on their own.
#pragma once

#include <stdint.h>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <vector>

// How long answers are trusted, and the clock that counts it.
struct DfsCacheConfig {
    double seconds = 5.0;              // 0 or less: nothing is kept
    long long (*nowMs)(void) = nullptr; // monotonic milliseconds; null: ZqNowMs
};
// Sets the configuration and forgets everything kept.
void dfs_cache_setup(const DfsCacheConfig &config);
// When an answer taken now stops being trusted (a nowMs value), and
// whether one that stops at until still is. For the answers kept beside
// the cache (an open file's status).
long long dfs_cache_until(void);
bool dfs_cache_fresh(long long until);

// ---- kinds of change, each with its rule ----
enum DfsChange {
    DFS_CHANGED_STATUS, // data, mode or times: the path's own status only
    DFS_MADE,           // a name made (file, symbolic link)
    DFS_MADE_DIR,       // a directory made, empty and ours
    DFS_REMOVED,        // a name removed
    DFS_MOVED,          // a name renamed away or over, or linked: with all below it
    DFS_RENAMED,        // the first name renamed to the second, with all below it
};

// Runs change, one of our own on the host (0 or -errno), and applies its
// rule to each of paths: before it runs, so that nothing stale is
// answered meanwhile, and after, by its result. Readers that asked the
// host while it ran keep nothing. Returns change's result.
int dfs_cache_change(DfsChange kind, const std::vector<std::string> &paths,
                     const std::function<int()> &change);
// The same for a change made another way (through an open file's
// handle): its rule applied as for a change that succeeded.
void dfs_cache_changed(DfsChange kind, const std::string &path);

// ---- answers ----
// A path's status (err 0) or its absence (err ENOENT) when kept.
bool dfs_cache_get_attr(const std::string &path, struct stat *st, int *err);
// True when path's own status, last kept within the cache period, was
// not a symbolic link's, and only changes of ours to its data, mode or
// times came since.
bool dfs_cache_not_link(const std::string &path);
// A symbolic link's contents once known.
bool dfs_cache_get_link(const std::string &path, std::string *contents);
bool dfs_cache_get_dir(const std::string &path, std::vector<std::string> *names);
// The host paths of the symbolic links in a directory.
bool dfs_cache_get_links(const std::string &dir, std::set<std::string> *links);
// True when the parent's listing is kept (within the cache period) and
// path's name is not in it: our own changes keep it complete, a name
// made on the host shows once it expires. Never for a name longer than
// the host allows, whose error is the host's to give.
bool dfs_cache_dir_lacks(const std::string &path);
// The host file system's figures. Kept whatever we change meanwhile:
// every write moves them anyway, and programs that make many files ask
// before each one.
bool dfs_cache_get_statfs(struct statvfs *sv);
void dfs_cache_put_statfs(const struct statvfs &sv);

// ---- keeping what a reader learnt ----
// The count of our own changes: taken before asking the host, handed to
// dfs_cache_keep.
uint64_t dfs_cache_changes(void);
// Given to the puts of dfs_cache_keep: they can only be made there.
struct DfsCacheBatch;
// Runs puts with the cache held when no change of ours came since the
// count was since, so that none can come between that check and the
// puts; else nothing is kept. True when puts ran.
bool dfs_cache_keep(uint64_t since, const std::function<void(DfsCacheBatch &)> &puts);
void dfs_cache_put_attr(DfsCacheBatch &, const std::string &path, const struct stat *st, int err);
// A link's contents beside its status (put first).
void dfs_cache_put_link(DfsCacheBatch &, const std::string &path, const std::string &contents);
void dfs_cache_put_dir(DfsCacheBatch &, const std::string &path,
                       const std::vector<std::string> &names);
void dfs_cache_put_links(DfsCacheBatch &, const std::string &dir,
                         const std::set<std::string> &links);

// Drops what has expired, at most once a cache period (each put does the
// same): called now and then, so that what a burst of work kept goes
// with its period also when no answer is kept after it.
void dfs_cache_sweep(void);

// True, and remembered for the cache period, when dir has not been read
// ahead within it; our own changes do not reset this.
bool dfs_cache_claim_readahead(const std::string &dir);
// True while dir's read-ahead claimed within the period lasts.
bool dfs_cache_read_ahead(const std::string &dir);

// The directory a host path is in: "/a/b" for "/a/b/c", "/" for "/c".
std::string dfs_parent_path(const std::string &path);
