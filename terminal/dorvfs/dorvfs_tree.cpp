// dorvfs: a directory's listing, and its entries' status as lstat gives
// it, in one host command. The file access protocol answers one path at
// a time (open, query, close); the host's find prints a whole tree with
// each entry's status and link contents in one run, into a file of ours
// that we then read (dorvfs_listing.cpp). The listing of the directory
// asked for is always whole; below it the tree is cut at the size asked for,
// and only the subdirectories that find walked to the end are cached as
// listed. Hosts whose find cannot print this keep the per-path way
// (dorvfs_attr.cpp).
#include "dorvfs.h"
#include "dorvfs_listing.h"

#include <atomic>
#include <errno.h>
#include <set>
#include <stdio.h>

namespace {

// Longest listing read back: the directory's own entries are never cut.
constexpr int32_t listingMax = 32 << 20;

// Whether the host's find prints what we ask: 0 not known yet, 1 yes,
// -1 no (the per-path way is then used for the rest of the mount).
std::atomic<int> hostFind{0};

// Runs the listing on the host; its text in *text.
// What lies below beyond the text asked for is listed when a program
// gets there.
// child: an entry of dir to list along with it (see
// dfs_listing_command_with_child), or "".
int runListing(const std::string &dir, int32_t below, const std::string &child, std::string *text)
{
    return dfs_host_output(
        "tree",
        [&](const std::string &out) {
            return child.empty()
                       ? dfs_listing_command(dfs_shell_quote(dir), out, below > 0, below)
                       : dfs_listing_command_with_child(dfs_shell_quote(dir), dfs_shell_quote(child),
                                                        out, dfsTreeBelowLookup);
        },
        text, listingMax);
}

// After a failed run: can the host's find do this at all? Asked once.
void checkHostFind(void)
{
    if (hostFind != 0)
        return;
    int r = dfs_rex_system("find / -maxdepth 0 -readable -executable -printf '' >/dev/null 2>&1");
    if (dfs_link_dead())
        return;
    hostFind = r == 0 ? 1 : -1;
    if (dfsConfig.debug && r != 0)
        fprintf(stderr, "dorvfs: the host's find cannot list trees; asking path by path\n");
}

// Caches what the listing of dir told.
void keepListing(DfsCacheBatch &b, const std::string &dir, const DfsListing &listing)
{
    for (const DfsListedEntry &e : listing.entries) {
        if (!e.known)
            continue;
        std::string path = e.rel.empty() ? dir : dfs_join_path(dir, e.rel);
        dfs_cache_put_attr(b, path, &e.st, 0);
        if (S_ISLNK(e.st.st_mode))
            dfs_cache_put_link(b, path, e.link);
    }
    for (const auto &[rel, listed] : listing.dirs) {
        std::string path = rel.empty() ? dir : dfs_join_path(dir, rel);
        std::set<std::string> links;
        for (const std::string &name : listed.links)
            links.insert(dfs_join_path(path, name));
        dfs_cache_put_dir(b, path, listed.names);
        dfs_cache_put_links(b, path, links);
    }
}

} // namespace

int dfs_tree_list(const std::string &dir, int32_t below, const std::string &child)
{
    if (dfsConfig.cacheSeconds <= 0 || hostFind < 0 || dfs_dir_holds_mount(dir) ||
        dfs_path_loops(dir))
        return -ENOTSUP;
    if (dfs_link_dead())
        return -ENOTCONN;
    // The child comes along with a listing of dir alone, and never from a
    // place the host's shell must keep out of.
    std::string childPath = child.empty() || below > 0 ? std::string() : dfs_join_path(dir, child);
    if (!childPath.empty() && (dfs_dir_holds_mount(childPath) || dfs_path_loops(childPath)))
        childPath.clear();
    uint64_t changesBefore = dfs_cache_changes();
    std::string text;
    int r = runListing(dir, below, childPath.empty() ? std::string() : child, &text);
    if (r < 0) {
        if (r == -EPERM)
            checkHostFind();
        return r;
    }
    hostFind = 1;
    std::string_view all = text;
    size_t own = childPath.empty() ? all.size() : dfs_listing_own_length(all);
    if (own == std::string_view::npos)
        return -EIO;
    DfsListing listing;
    if (dfs_listing_parse(all.substr(0, own), &listing) != 0)
        return -EIO;
    // The child's part is only there when the child is a directory whose
    // own entries find read whole; what is not such a listing is left
    // unused. With some of the tree below it, as a lookup in a directory
    // whose parent was looked into brings (see dfs_lstat): the child is
    // often where a tree walk starts, and its listing, cached, would keep
    // the walk's own deep listing from being made.
    DfsListing childListing;
    bool withChild = own < all.size() && dfs_listing_parse(all.substr(own), &childListing) == 0;
    // One of our own changes while find ran may be missing from what it
    // printed: the caller then lists the directory the other way.
    if (!dfs_cache_keep(changesBefore, [&](DfsCacheBatch &b) {
            keepListing(b, dir, listing);
            if (withChild)
                keepListing(b, childPath, childListing);
        }))
        return -EAGAIN;
    return 0;
}

int dfs_tree_stat(const std::string &path, struct stat *st, std::string *link)
{
    if (hostFind < 0 || dfs_path_loops(path))
        return -EOVERFLOW;
    if (dfs_link_dead())
        return -ENOTCONN;
    std::string text;
    int r = dfs_host_output(
        "stat",
        [&](const std::string &out) {
            return dfs_listing_entry_command(dfs_shell_quote(path), out);
        },
        &text, 64 << 10);
    if (r == -EPERM) {
        // find failed: the path is gone, or the host's find cannot do this.
        checkHostFind();
        return hostFind < 0 ? -EOVERFLOW : -ENOENT;
    }
    if (r < 0)
        return r;
    DfsListedEntry e;
    if (dfs_listing_parse_entry(text, &e) != 0)
        return -EOVERFLOW;
    *st = e.st;
    link->assign(e.link);
    return 0;
}
