// dorvfs: the tree listing command and its reader (see dorvfs_listing.h).
// The text is find's: for each entry a status line, the path and the
// link's contents, each ended by NUL. The directory's own entries come
// first, all of them, then "E"; then, for a deep listing, the whole tree
// below in find's order (a directory, everything below it, then its next
// sibling; of the directory's own entries only its subdirectories), then
// "S" and find's exit status, unless the text was cut.
#include "dorvfs_listing.h"

#include <charconv>
#include <set>
#include <string.h>

namespace {

// Flag (Y, or N for a directory that cannot be read and searched, whose
// listing would be incomplete), type, permission bits, links, owner,
// group, size, 512-byte blocks, inode, device, then the modified,
// accessed and changed times (seconds with a fraction).
const char entryFormat[] = "%y %m %n %U %G %s %b %i %D %T@ %A@ %C@\\0%P\\0%l\\0";

std::string findExpression(void)
{
    std::string format = entryFormat;
    return "\\( -type d ! \\( -readable -executable \\) -printf 'N " + format +
           "' \\) -o -printf 'Y " + format + "'";
}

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

// A path below "." as find gives it: no empty, "." or ".." part.
bool plainRelative(std::string_view rel)
{
    size_t p = 0;
    while (p < rel.size()) {
        size_t slash = rel.find('/', p);
        std::string_view part = rel.substr(p, slash == std::string_view::npos ? rel.npos : slash - p);
        if (part.empty() || part == "." || part == "..")
            return false;
        if (slash == std::string_view::npos)
            return true;
        p = slash + 1;
        if (p == rel.size())
            return false;
    }
    return true;
}

// Reads one entry at *at. 1: read; 0: the text ends (or is cut) there;
// -1: not an entry.
int parseEntry(std::string_view text, size_t *at, DfsListedEntry *e)
{
    size_t start = *at;
    std::string_view line, rel, link;
    if (!takeField(text, at, &line) || !takeField(text, at, &rel) || !takeField(text, at, &link)) {
        *at = start;
        return 0;
    }
    if (line.size() < 4 || (line[0] != 'Y' && line[0] != 'N') || line[1] != ' ' || line[3] != ' ')
        return -1;
    e->searchable = line[0] == 'Y';
    char type = line[2];
    line.remove_prefix(4);
    long long v[11];
    for (int i = 0; i < 11; i++)
        if (!takeNumber(&line, i == 0 ? 8 : 10, &v[i]))
            return -1;
    if (!line.empty() || !plainRelative(rel))
        return -1;
    e->rel.assign(rel);
    e->link.assign(link);
    e->dev = static_cast<uint64_t>(v[7]);
    mode_t kind = 0;
    switch (type) {
    case 'f': kind = S_IFREG; break;
    case 'd': kind = S_IFDIR; break;
    case 'l': kind = S_IFLNK; break;
    case 'p': kind = S_IFIFO; break;
    case 's': kind = S_IFSOCK; break;
    default: break;
    }
    // Inode, device and times cut to 32 bits where the protocol's words
    // are, so that a path shows the same whichever way its status was
    // learnt (the inode number with the device above it, as
    // dfs_stat_from_host makes it). The size is kept whole: the protocol cannot tell a size of
    // 2 GiB or more at all, and this listing is where such a file's status
    // comes from.
    memset(&e->st, 0, sizeof e->st);
    e->st.st_mode = kind | static_cast<mode_t>(v[0] & 07777);
    e->st.st_nlink = static_cast<nlink_t>(v[1]);
    e->st.st_uid = static_cast<uid_t>(v[2]);
    e->st.st_gid = static_cast<gid_t>(v[3]);
    e->st.st_size = static_cast<off_t>(v[4]);
    e->st.st_blocks = static_cast<blkcnt_t>(v[5] < 0 ? 0 : v[5]);
    e->st.st_ino = static_cast<ino_t>(static_cast<uint64_t>(static_cast<uint32_t>(v[7])) << 32 |
                                      static_cast<uint32_t>(v[6]));
    e->st.st_dev = static_cast<dev_t>(static_cast<uint32_t>(v[7]));
    e->st.st_mtime = static_cast<time_t>(static_cast<uint32_t>(v[8]));
    e->st.st_atime = static_cast<time_t>(static_cast<uint32_t>(v[9]));
    e->st.st_ctime = static_cast<time_t>(static_cast<uint32_t>(v[10]));
    e->st.st_blksize = 4096;
    e->known = kind != 0 && v[4] >= 0;
    return 1;
}

std::string parentOf(const std::string &rel)
{
    size_t slash = rel.find_last_of('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

void addName(DfsListedDir *d, const DfsListedEntry &e)
{
    size_t slash = e.rel.find_last_of('/');
    std::string name = slash == std::string::npos ? e.rel : e.rel.substr(slash + 1);
    if (S_ISLNK(e.st.st_mode))
        d->links.push_back(name);
    d->names.push_back(std::move(name));
}

// The tree below the current directory for a deep listing, cut after
// deepMax bytes. The directory's own files are left out: its own
// listing has them already, and a large flat directory would otherwise
// be printed twice. Its subdirectories come again, in walking order, so
// that the reader knows which ones find went into.
std::string deepPart(const std::string &expr, int32_t deepMax)
{
    return "{ find . -mindepth 1 -xdev \\( -type d -o -path './*/*' \\) \\( " + expr +
           " \\); printf 'S%d\\0' $?; } | head -c " + std::to_string(deepMax);
}

} // namespace

std::string dfs_listing_command(const std::string &quotedDir, const std::string &out, bool deep,
                                int32_t deepMax)
{
    std::string expr = findExpression();
    // Errors of find (a directory it may not read) go nowhere: the flags
    // and its status tell us what we need.
    std::string command = "exec 2>/dev/null; set -C; umask 077; cd " + quotedDir +
                          " || exit 1; exec >" + out + " || exit 1; find . -maxdepth 1 " + expr +
                          " || exit 1; printf 'E\\0'";
    if (deep)
        command += "; " + deepPart(expr, deepMax);
    return command;
}

std::string dfs_listing_command_with_child(const std::string &quotedDir,
                                           const std::string &quotedChild, const std::string &out,
                                           int32_t childDeepMax)
{
    // The child's part is printed only when its own entries are whole
    // ("E" after find ended well), and never changes the command's
    // status: a child that is no directory, or cannot be read, leaves the
    // text as the directory's alone.
    std::string expr = findExpression();
    return dfs_listing_command(quotedDir, out, false, 0) + "; if [ -d ./" + quotedChild +
           " ] && [ ! -h ./" + quotedChild + " ] && cd ./" + quotedChild + "; then find . -maxdepth 1 " +
           expr + " && printf 'E\\0' && " + deepPart(expr, childDeepMax) + "; fi; true";
}

size_t dfs_listing_own_length(std::string_view text)
{
    size_t at = 0;
    while (at < text.size()) {
        if (text.compare(at, 2, std::string_view("E\0", 2)) == 0)
            return at + 2;
        DfsListedEntry e;
        if (parseEntry(text, &at, &e) != 1)
            return std::string_view::npos;
    }
    return std::string_view::npos;
}

int dfs_listing_parse(std::string_view text, DfsListing *out)
{
    out->entries.clear();
    out->dirs.clear();
    size_t at = 0;
    // The directory itself, then its own entries, up to "E".
    DfsListedDir own;
    std::map<std::string, mode_t> ownTypes;
    for (;;) {
        if (text.compare(at, 2, std::string_view("E\0", 2)) == 0) {
            at += 2;
            break;
        }
        DfsListedEntry e;
        if (parseEntry(text, &at, &e) != 1)
            return -1;
        bool first = out->entries.empty();
        if (first != e.rel.empty() || e.rel.find('/') != std::string::npos ||
            (!first && !ownTypes.emplace(e.rel, e.st.st_mode & S_IFMT).second))
            return -1;
        if (!first)
            addName(&own, e);
        out->entries.push_back(std::move(e));
    }
    if (out->entries.empty() || !S_ISDIR(out->entries[0].st.st_mode))
        return -1;
    uint64_t dirDev = out->entries[0].dev;

    // The tree below. Directories find walked into (readable, on the
    // same file system: -xdev) in the order they came.
    std::map<std::string, DfsListedDir> below;
    std::vector<std::string> walked;
    std::set<std::string> seen;
    std::string last;
    long long status = -1;
    while (at < text.size()) {
        if (text[at] == 'S') {
            size_t end = text.find('\0', at);
            if (end != std::string_view::npos) {
                long long v = -1;
                auto [p, ec] = std::from_chars(text.data() + at + 1, text.data() + end, v);
                if (ec == std::errc() && p == text.data() + end && end + 1 == text.size())
                    status = v;
            }
            break;
        }
        DfsListedEntry e;
        int got = parseEntry(text, &at, &e);
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        // find prints each path once.
        if (e.rel.empty() || !seen.insert(e.rel).second)
            return -1;
        last = e.rel;
        // The directory's own subdirectories come again here, in walking
        // order, and are kept from the first part. An entry below a directory
        // not walked into (one find could list but not search) is left
        // out, as is one made or replaced between the two parts: their
        // directories are not taken as whole.
        std::string parent = parentOf(e.rel);
        if (parent.empty()) {
            auto it = ownTypes.find(e.rel);
            if (it == ownTypes.end() || it->second != (e.st.st_mode & S_IFMT))
                continue;
        }
        if (!parent.empty()) {
            auto it = below.find(parent);
            if (it == below.end())
                continue;
            addName(&it->second, e);
        }
        if (S_ISDIR(e.st.st_mode) && e.searchable && e.dev == dirDev) {
            below.emplace(e.rel, DfsListedDir{});
            walked.push_back(e.rel);
        }
        if (!parent.empty())
            out->entries.push_back(std::move(e));
    }
    // Walked to the end with status 0: every directory walked into is
    // whole. Cut: all but those still open at the cut (the last entry and
    // the directories above it). A fault somewhere (status above 0): none.
    std::set<std::string> open;
    if (status != 0)
        for (std::string p = last; !p.empty(); p = parentOf(p))
            open.insert(p);
    if (status <= 0)
        for (const std::string &sub : walked)
            if (!open.count(sub))
                out->dirs[sub] = std::move(below[sub]);
    out->dirs[""] = std::move(own);
    return 0;
}

std::string dfs_listing_entry_command(const std::string &quotedPath, const std::string &out)
{
    return "exec 2>/dev/null; set -C; umask 077; exec >" + out + " || exit 1; find " +
           quotedPath + " -maxdepth 0 " + findExpression() + " || exit 1; printf 'E\\0'";
}

int dfs_listing_parse_entry(std::string_view text, DfsListedEntry *out)
{
    size_t at = 0;
    if (parseEntry(text, &at, out) != 1 || !out->rel.empty() || !out->known)
        return -1;
    return text.substr(at) == std::string_view("E\0", 2) ? 0 : -1;
}
