// dorvfs: a directory's listing, and its entries' status as lstat gives
// it, in one host command. The file access protocol answers one path at
// a time (open, query, close); the host's find prints a whole tree with
// each entry's status and link contents in one run, into a file of ours
// that we then read. The listing of the directory asked for is always
// whole; below it the tree is cut at deepMax bytes, and only the
// subdirectories that find walked to the end are cached as listed.
// Hosts whose find cannot print this keep the per-path way
// (dorvfs_attr.cpp).
#include "dorvfs.h"

#include <atomic>
#include <charconv>
#include <errno.h>
#include <stdio.h>
#include <map>
#include <set>
#include <string.h>
#include <string_view>

namespace {

// How much of the tree below the directory's own entries one command
// brings (about 25,000 entries); what lies beyond is listed when a
// program gets there.
constexpr int32_t deepMax = 2 << 20;
// Longest listing read back: the directory's own entries are never cut.
constexpr int32_t listingMax = 32 << 20;

// Whether the host's find prints what we ask: 0 not known yet, 1 yes,
// -1 no (the per-path way is then used for the rest of the mount).
std::atomic<int> hostFind{0};

// One entry: a flag (Y, or N for a directory we could not read or
// search, whose listing would be incomplete), type, permission bits,
// links, owner, group, size, 512-byte blocks, inode, device, modified,
// accessed and changed times (seconds with a fraction), then the path
// relative to the directory and the link's contents, each ended by NUL.
const char entryFormat[] = "%y %m %n %U %G %s %b %i %D %T@ %A@ %C@\\0%P\\0%l\\0";

std::string findExpression(void)
{
    std::string format = entryFormat;
    return "\\( -type d ! \\( -readable -executable \\) -printf 'N " + format +
           "' \\) -o -printf 'Y " + format + "'";
}

struct TreeEntry {
    std::string rel;        // path below the directory; "" for the directory itself
    std::string link;       // a symbolic link's contents
    struct stat st;
    uint64_t dev = 0;       // the host's device, whole, to see where find stayed
    bool known = false;     // st can be cached: devices and files too large for
                            // the protocol's words are left to the per-path way
    bool searchable = true; // a directory find could read and search
};

// Takes the text up to the next NUL; false when there is none.
bool takeField(std::string_view text, size_t *at, std::string_view *field)
{
    size_t end = text.find('\0', *at);
    if (end == std::string_view::npos)
        return false;
    *field = text.substr(*at, end - *at);
    *at = end + 1;
    return true;
}

// Takes the next space-separated word of a status line as an integer;
// times give their whole seconds, the fraction is dropped.
bool takeNumber(std::string_view *line, int base, long long *value)
{
    size_t space = line->find(' ');
    std::string_view word = line->substr(0, space);
    *line = space == std::string_view::npos ? std::string_view() : line->substr(space + 1);
    size_t dot = word.find('.');
    if (dot != std::string_view::npos)
        word = word.substr(0, dot);
    if (word.empty())
        return false;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value, base);
    return ec == std::errc() && end == word.data() + word.size();
}

// Reads one entry at *at. 1: read; 0: the text ends (or is cut) there;
// -1: not an entry.
int parseEntry(std::string_view text, size_t *at, TreeEntry *e)
{
    size_t start = *at;
    std::string_view line, rel, link;
    if (!takeField(text, at, &line) || !takeField(text, at, &rel) || !takeField(text, at, &link)) {
        *at = start;
        return 0;
    }
    if (line.size() < 4 || (line[0] != 'Y' && line[0] != 'N') || line[1] != ' ' || line[3] != ' ')
        return -1;
    char type = line[2];
    line.remove_prefix(4);
    long long v[11];
    const int bases[11] = {8, 10, 10, 10, 10, 10, 10, 10, 10, 10, 10};
    for (int i = 0; i < 11; i++)
        if (!takeNumber(&line, bases[i], &v[i]))
            return -1;
    // Paths as find gives them below ".": no empty, "." or ".." part.
    if (!line.empty())
        return -1;
    for (size_t p = 0; p < rel.size();) {
        size_t slash = rel.find('/', p);
        std::string_view part = rel.substr(p, slash == std::string_view::npos ? rel.npos : slash - p);
        if (part.empty() || part == "." || part == "..")
            return -1;
        if (slash == std::string_view::npos)
            break;
        p = slash + 1;
        if (p == rel.size())
            return -1;
    }
    e->rel.assign(rel);
    e->link.assign(link);
    e->searchable = text[start] == 'Y';
    e->dev = static_cast<uint64_t>(v[7]);
    mode_t kind = 0;
    switch (type) {
    case 'f': kind = S_IFREG; break;
    case 'd': kind = S_IFDIR; break;
    case 'l': kind = S_IFLNK; break;
    case 'p': kind = S_IFIFO; break;
    case 's': kind = S_IFSOCK; break;
    default: break; // devices: their device number is not printed
    }
    // The same record as the protocol's status words would give: each
    // field cut to 32 bits, times in whole seconds.
    memset(&e->st, 0, sizeof e->st);
    e->st.st_mode = kind | static_cast<mode_t>(v[0] & 07777);
    e->st.st_nlink = static_cast<nlink_t>(v[1]);
    e->st.st_uid = static_cast<uid_t>(v[2]);
    e->st.st_gid = static_cast<gid_t>(v[3]);
    e->st.st_size = static_cast<off_t>(v[4]);
    e->st.st_blocks = static_cast<blkcnt_t>(v[5]);
    e->st.st_ino = static_cast<ino_t>(static_cast<uint32_t>(v[6]));
    e->st.st_dev = static_cast<dev_t>(static_cast<uint32_t>(v[7] & 0xffffffff));
    e->st.st_mtime = static_cast<time_t>(static_cast<uint32_t>(v[8]));
    e->st.st_atime = static_cast<time_t>(static_cast<uint32_t>(v[9]));
    e->st.st_ctime = static_cast<time_t>(static_cast<uint32_t>(v[10]));
    e->st.st_blksize = 4096;
    e->known = kind != 0 && v[4] >= 0 && v[4] <= INT32_MAX;
    return 1;
}

std::string parentOf(const std::string &rel)
{
    size_t slash = rel.find_last_of('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string baseOf(const std::string &rel)
{
    size_t slash = rel.find_last_of('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// Runs find on the host for dir (and with deep, below it); the
// listing's text in *text.
int runFind(const std::string &dir, bool deep, std::string *text)
{
    std::string name;
    if (dfs_host_temp_name("tree", &name) != 0)
        return -EIO;
    std::string expr = findExpression();
    // The directory's own entries first, all of them, then "E"; then the
    // tree below, staying on the directory's file system, with find's
    // status after it ("S0": walked to the end without a fault), cut at
    // deepMax bytes.
    std::string command = "exec 2>/dev/null; set -C; umask 077; cd " + dfs_shell_quote(dir) +
                          " || exit 1; exec >" + name + " || exit 1; find . -maxdepth 1 " + expr +
                          " || exit 1; printf 'E\\0'";
    if (deep)
        command += "; { find . -mindepth 1 -xdev " + expr + "; printf 'S%d\\0' $?; } | head -c " +
                   std::to_string(deepMax);
    int r = dfs_rex_system(command);
    if (r == 0)
        r = dfs_read_host_file(name, text, listingMax);
    dfs_rex_remove(name);
    return r;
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

void cacheEntry(const std::string &dir, const TreeEntry &e)
{
    if (!e.known)
        return;
    std::string path = e.rel.empty() ? dir : dfs_join_path(dir, e.rel);
    dfs_cache_put_attr(path, &e.st, 0);
    if (S_ISLNK(e.st.st_mode))
        dfs_cache_put_link(path, e.link);
}

} // namespace

int dfs_tree_list(const std::string &dir, bool deep)
{
    if (dfsConfig.cacheSeconds <= 0 || hostFind < 0 || dfs_dir_holds_mount(dir) ||
        dfs_path_loops(dir))
        return -ENOTSUP;
    if (dfs_link_dead())
        return -ENOTCONN;
    uint64_t changesBefore = dfs_cache_changes();
    std::string text;
    int r = runFind(dir, deep, &text);
    if (r < 0) {
        if (r == -EPERM)
            checkHostFind();
        return r;
    }
    hostFind = 1;

    // The directory's own entries, up to "E".
    std::string_view all(text);
    size_t at = 0;
    std::vector<TreeEntry> own;
    for (;;) {
        if (all.compare(at, 2, std::string_view("E\0", 2)) == 0) {
            at += 2;
            break;
        }
        TreeEntry e;
        if (parseEntry(all, &at, &e) != 1)
            return -EIO;
        own.push_back(std::move(e));
    }
    if (own.empty() || !own[0].rel.empty())
        return -EIO;
    uint64_t dirDev = own[0].dev;

    // The tree below, in find's order: a directory, then everything
    // below it, then its next sibling. Cut short, the directories still
    // open at the cut (the last entry and those above it) are incomplete.
    std::vector<TreeEntry> below;
    std::map<std::string, std::vector<std::string>> listings;
    std::vector<std::string> walked;
    long long status = -1;
    while (at < all.size()) {
        if (all[at] == 'S') {
            size_t end = all.find('\0', at);
            std::string_view word = all.substr(at + 1, end == std::string_view::npos ? 0 : end - at - 1);
            long long v = -1;
            if (end != std::string_view::npos &&
                std::from_chars(word.data(), word.data() + word.size(), v).ec == std::errc())
                status = v;
            break;
        }
        TreeEntry e;
        int got = parseEntry(all, &at, &e);
        if (got < 0)
            return -EIO;
        if (got == 0)
            break;
        if (e.rel.empty())
            return -EIO;
        std::string parent = parentOf(e.rel);
        if (!parent.empty())
            listings[parent].push_back(baseOf(e.rel));
        if (S_ISDIR(e.st.st_mode) && e.searchable && e.dev == dirDev) {
            walked.push_back(e.rel);
            listings[e.rel];
        }
        below.push_back(std::move(e));
    }
    std::set<std::string> open;
    if (status != 0 && !below.empty()) {
        // Not walked to the end (or with a fault somewhere): with a fault
        // no listing below is trusted; cut, those still open are not.
        if (status > 0) {
            walked.clear();
        } else {
            for (std::string p = below.back().rel; !p.empty(); p = parentOf(p))
                open.insert(p);
        }
    }

    // One of our own changes while find ran may be missing from what it
    // printed: the caller then lists the directory the other way.
    if (dfs_cache_changes() != changesBefore)
        return -EAGAIN;
    std::vector<std::string> names;
    std::set<std::string> links;
    for (const TreeEntry &e : own) {
        cacheEntry(dir, e);
        if (e.rel.empty())
            continue;
        names.push_back(e.rel);
        if (e.known && S_ISLNK(e.st.st_mode))
            links.insert(dfs_join_path(dir, e.rel));
    }
    for (const TreeEntry &e : below)
        if (e.rel.find('/') != std::string::npos)
            cacheEntry(dir, e);
    for (const std::string &sub : walked) {
        if (open.count(sub))
            continue;
        std::string path = dfs_join_path(dir, sub);
        std::set<std::string> subLinks;
        for (const std::string &name : listings[sub]) {
            std::string child = dfs_join_path(path, name);
            struct stat st;
            int err;
            if (dfs_cache_get_attr(child, &st, &err) && err == 0 && S_ISLNK(st.st_mode))
                subLinks.insert(child);
        }
        dfs_cache_put_dir(path, listings[sub]);
        dfs_cache_put_links(path, subLinks);
    }
    dfs_cache_put_dir(dir, names);
    dfs_cache_put_links(dir, links);
    return 0;
}
