// dorvfs: the status of host paths as lstat would give it. The file
// access protocol can only open a path and query the handle, which
// follows symbolic links, so links are found with rex calls: one readlink
// per path, or for a whole directory one listing of its links that the
// host's shell writes into a file we then read.
#include "dorvfs.h"
#include "fdio.h"

#include <errno.h>
#include <functional>
#include <map>
#include <set>
#include <stdio.h>
#include <string.h>

namespace {

// From this many paths of one directory on, asking the host's shell for
// the directory's links is cheaper than one readlink each.
constexpr size_t shellListingFrom = 4;
// Longest link listing read back.
constexpr int32_t listingMax = 16 << 20;

bool isLinkCandidateError(int err)
{
    // A link that cannot be followed (dangling, looping, through a file
    // that is no directory, to a name too long, to something closed to
    // us) fails to open, yet it is there. Only a failure to reach the
    // host tells nothing about the path.
    return err != 0 && err != ENOTCONN && err != EIO;
}

// An inode number for a path whose status the host does not tell, apart
// from the host's own (whose top bit is a device's, seldom set).
ino_t pathIno(const std::string &path)
{
    return static_cast<ino_t>(std::hash<std::string>()(path) | (uint64_t(1) << 63));
}

// Caches what was learnt of path, unless one of our own changes came
// since the host was asked (a name made meanwhile would be cached as
// absent).
void keep(uint64_t since, const std::string &path, const struct stat *st, int err,
          const std::string *target = nullptr)
{
    dfs_cache_keep(since, [&](DfsCacheBatch &b) {
        dfs_cache_put_attr(b, path, st, err);
        if (target)
            dfs_cache_put_link(b, path, *target);
    });
}

// The file access protocol refuses the status of a file of 2 GiB or more
// (EOVERFLOW): the host's find tells it instead, one run per such file.
void statLarge(const std::vector<std::string> &paths, std::vector<struct stat> *sts,
               std::vector<int> *errs)
{
    for (size_t i = 0; i < paths.size(); i++) {
        if ((*errs)[i] != EOVERFLOW || dfs_link_dead())
            continue;
        std::string link;
        int r = dfs_tree_stat(paths[i], &(*sts)[i], &link);
        (*errs)[i] = -r;
    }
}

// Turns the target's status from a pipelined query into the path's own
// and caches it: symbolic links are found with a readlink call each (of
// those in links, when the directory's links are known). since: the
// cache's change count before the query.
void resolveLinks(const std::vector<std::string> &paths, std::vector<struct stat> *sts,
                  std::vector<int> *errs, const std::set<std::string> *links, uint64_t since)
{
    for (size_t i = 0; i < paths.size(); i++) {
        int err = (*errs)[i];
        bool candidate = err == 0 || isLinkCandidateError(err);
        // With the directory's own list of links, only those need a call.
        if (links)
            candidate = links->count(paths[i]) != 0;
        // A name seen as no link whose status only our own changes made
        // stale is still none.
        if (candidate && err == 0 && !links && !S_ISLNK((*sts)[i].st_mode) &&
            dfs_cache_not_link(paths[i]))
            candidate = false;
        if (dfs_link_dead())
            return;
        std::string target;
        int r = candidate ? dfs_rex_readlink(paths[i], &target) : -EINVAL;
        if (r == -ENAMETOOLONG) {
            // A link longer than a rex reply carries: the host's find
            // tells its status and contents.
            struct stat st;
            if (dfs_tree_stat(paths[i], &st, &target) == 0 && S_ISLNK(st.st_mode)) {
                (*sts)[i] = st;
                (*errs)[i] = 0;
                keep(since, paths[i], &st, 0, &target);
                continue;
            }
        }
        if (r == 0) {
            // The protocol gives the status of a link's target, or none
            // for a link that cannot be followed: the link's own (its
            // times above all, which programs that copy trees set and
            // compare) comes from the host's find, one run per link. The
            // tree listing tells it for a whole directory at once, so
            // links get here only outside one.
            struct stat own;
            std::string ownTarget;
            if (dfs_tree_stat(paths[i], &own, &ownTarget) == 0 && S_ISLNK(own.st_mode)) {
                (*sts)[i] = own;
                (*errs)[i] = 0;
                keep(since, paths[i], &own, 0, &ownTarget);
                continue;
            }
            if (dfs_link_dead())
                return;
            // A host whose find cannot tell it: the link as the target's
            // status lets us make it out.
            struct stat &st = (*sts)[i];
            if (err != 0)
                memset(&st, 0, sizeof st);
            st.st_ino = pathIno(paths[i]);
            st.st_mode = S_IFLNK | 0777;
            st.st_size = static_cast<off_t>(target.size());
            st.st_nlink = st.st_nlink ? st.st_nlink : 1;
            st.st_blocks = 0;
            (*errs)[i] = 0;
            keep(since, paths[i], &st, 0, &target);
            continue;
        }
        if ((err == 0 && r != -EINVAL) || r == -EIO || r == -ENOTCONN) {
            // Could not tell: keep what the open gave uncached.
            continue;
        }
        if (err == EACCES && r == -EINVAL) {
            // There, but opens for nobody here: show it as an empty file
            // without permissions rather than hide it.
            struct stat &st = (*sts)[i];
            memset(&st, 0, sizeof st);
            st.st_mode = S_IFREG;
            st.st_nlink = 1;
            st.st_ino = pathIno(paths[i]);
            (*errs)[i] = 0;
        }
        keep(since, paths[i], &(*sts)[i], (*errs)[i]);
    }
}

// Host paths of the symbolic links in dir, from a listing the host's
// shell writes. The same run looks one level down as well, since a
// program that lists a directory tends to list its subdirectories next:
// their links are cached too. (The caller keeps the shell out of
// directories that hold our own mount, where it would wait on us.)
int linksInDir(const std::string &dir, std::set<std::string> *links, uint64_t since)
{
    // Each link as its name (or subdirectory/name), each subdirectory
    // looked into as its name and a slash.
    std::string below = "elif [ -d \"$f\" ]; then for g in \"$f\"/* \"$f\"/.[!.]* \"$f\"/..?*; "
                        "do if [ -h \"$g\" ]; then printf '%s\\0' \"$g\"; fi; done; "
                        "printf '%s/\\0' \"$f\"; ";
    std::string text;
    int r = dfs_host_output(
        "links",
        [&](const std::string &out) {
            return "set -C; umask 077; cd " + dfs_shell_quote(dir) +
                   " || exit 1; for f in * .[!.]* ..?*; do if [ -h \"$f\" ]; then "
                   "printf '%s\\0' \"$f\"; " + below + "fi; done > " + out;
        },
        &text, listingMax);
    if (r < 0)
        return r;
    // Subdirectory (by name) to the host paths of its links.
    std::map<std::string, std::set<std::string>> subdirs;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos)
            return -EIO;
        std::string entry = text.substr(start, end - start);
        start = end + 1;
        size_t slash = entry.find('/');
        if (slash == std::string::npos) {
            links->insert(dfs_join_path(dir, entry));
            continue;
        }
        std::string sub = entry.substr(0, slash);
        std::set<std::string> &subLinks = subdirs[sub];
        if (slash + 1 < entry.size())
            subLinks.insert(dfs_join_path(dfs_join_path(dir, sub), entry.substr(slash + 1)));
    }
    dfs_cache_keep(since, [&](DfsCacheBatch &b) {
        dfs_cache_put_links(b, dir, *links);
        for (const auto &[sub, subLinks] : subdirs)
            dfs_cache_put_links(b, dfs_join_path(dir, sub), subLinks);
    });
    return 0;
}

} // namespace

std::string dfs_join_path(const std::string &dir, const std::string &name)
{
    return dir == "/" ? "/" + name : dir + "/" + name;
}

void dfs_fill_dir(const std::string &dir, const std::vector<std::string> &names)
{
    // Statuses of the entries not yet known, in one pipelined exchange,
    // so that the queries that usually follow a listing find them here.
    std::vector<std::string> unknown;
    // Of those, the ones that may be symbolic links.
    size_t uncertain = 0;
    for (const std::string &name : names) {
        struct stat st;
        int err;
        std::string p = dfs_join_path(dir, name);
        if (!dfs_cache_get_attr(p, &st, &err)) {
            unknown.push_back(p);
            uncertain += dfs_cache_not_link(p) ? 0 : 1;
        }
    }
    if (unknown.empty())
        return;
    std::vector<struct stat> sts;
    std::vector<int> errs;
    long long t0 = ZqNowMs();
    uint64_t since = dfs_cache_changes();
    dfs_stat_many(unknown, &sts, &errs);
    statLarge(unknown, &sts, &errs);
    long long t1 = ZqNowMs();
    std::set<std::string> links;
    bool listed = dfs_cache_get_links(dir, &links) ||
                  (uncertain >= shellListingFrom && !dfs_dir_holds_mount(dir) &&
                   linksInDir(dir, &links, since) == 0);
    long long t2 = ZqNowMs();
    resolveLinks(unknown, &sts, &errs, listed ? &links : nullptr, since);
    long long t3 = ZqNowMs();
    if (dfsConfig.debug)
        fprintf(stderr, "fill %s %zu: stat %lld ms, links %lld ms, resolve %lld ms\n", dir.c_str(),
                unknown.size(), t1 - t0, t2 - t1, t3 - t2);
}

int dfs_dir_names(const std::string &dir, int32_t below, std::vector<std::string> *names,
                  const std::string &child)
{
    // Not cached: the host lists the tree at once where it can.
    if (dfs_cache_get_dir(dir, names) ||
        (dfs_tree_list(dir, below, child) == 0 && dfs_cache_get_dir(dir, names)))
        return 0;
    uint64_t since = dfs_cache_changes();
    int r = dfs_list_dir(dir, names);
    if (r < 0)
        return r;
    dfs_cache_keep(since, [&](DfsCacheBatch &b) { dfs_cache_put_dir(b, dir, *names); });
    return 0;
}

int dfs_lstat(const std::string &hostPath, struct stat *st)
{
    if (dfs_link_dead())
        return -ENOTCONN;
    int err = 0;
    if (dfs_cache_get_attr(hostPath, st, &err))
        return -err;
    // Absent from its directory's listing, which our own changes keep up
    // to date: no need to ask.
    if (dfs_cache_dir_lacks(hostPath))
        return -ENOENT;
    // A first look into a directory reads all of it: programs that ask
    // for one entry usually go on to ask for its neighbours. Only the
    // first: a directory that is being filled (our own changes forget its
    // listing) would otherwise be read again for every new name. Some of
    // the tree below comes with it when the program is going down by
    // lookups (the directory above was looked into within the period
    // too), as git does for every path it tracks; a single lookup near
    // the top of a large tree brings the directory, and the entry looked
    // up when that is a directory: a program that looks one up goes on
    // into it, which would cost a host command of its own.
    std::string parent = dfs_parent_path(hostPath);
    int32_t below = parent != dfsConfig.root && dfs_cache_read_ahead(dfs_parent_path(parent))
                        ? dfsTreeBelowLookup
                        : 0;
    std::vector<std::string> names;
    if (hostPath != dfsConfig.root && !dfs_cache_get_dir(parent, &names) &&
        dfs_cache_claim_readahead(parent) &&
        dfs_dir_names(parent, below, &names, hostPath.substr(hostPath.find_last_of('/') + 1)) == 0) {
        dfs_fill_dir(parent, names);
        if (dfs_cache_get_attr(hostPath, st, &err))
            return -err;
        if (dfs_cache_dir_lacks(hostPath))
            return -ENOENT;
    }
    std::vector<std::string> paths{hostPath};
    std::vector<struct stat> sts;
    std::vector<int> errs;
    uint64_t since = dfs_cache_changes();
    dfs_stat_many(paths, &sts, &errs);
    statLarge(paths, &sts, &errs);
    resolveLinks(paths, &sts, &errs, nullptr, since);
    *st = sts[0];
    return -errs[0];
}

int dfs_readlink(const std::string &hostPath, std::string *target)
{
    if (dfs_cache_get_link(hostPath, target))
        return 0;
    int r = dfs_rex_readlink(hostPath, target);
    if (r != -ENAMETOOLONG)
        return r;
    struct stat st;
    if (dfs_tree_stat(hostPath, &st, target) != 0 || !S_ISLNK(st.st_mode))
        return r;
    return 0;
}
