// Fuzz target: the reader of the mount's tree listing
// (terminal/dorvfs_listing.h), the text the host's find writes and the
// mount reads back from the host.
//
// Input: the text itself.
//
// Checked: a text that is read gives the directory itself as its first
// entry; every path is plain (no empty, "." or ".." part); every listing
// taken as whole belongs to the directory or to a directory entry that
// was read, holds plain names only, each name once and each of them an
// entry that was read; links are among the names; the same holds for the
// text cut short at a point the input's first byte chooses. The same text
// read as one path's entry is the path itself, with a size of 0 or more.
// The length of the text's first listing (a directory's, when its child's
// follows) lies within the text and ends with that listing's end, and
// both parts, where read, hold as above.
#include "dorvfs_listing.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fail(const char *what, const std::string &detail)
{
    fprintf(stderr, "listing: %s: %s\n", what, detail.c_str());
    abort();
}

bool plainName(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

void check(const DfsListing &l)
{
    if (l.entries.empty() || !l.entries[0].rel.empty())
        fail("first entry", "not the directory itself");
    std::set<std::string> paths, dirs;
    for (size_t i = 0; i < l.entries.size(); i++) {
        const DfsListedEntry &e = l.entries[i];
        if (i > 0) {
            size_t p = 0;
            for (;;) {
                size_t slash = e.rel.find('/', p);
                std::string part = e.rel.substr(p, slash == std::string::npos ? std::string::npos : slash - p);
                if (!plainName(part))
                    fail("path", e.rel);
                if (slash == std::string::npos)
                    break;
                p = slash + 1;
            }
        }
        if (!paths.insert(e.rel).second)
            fail("entry twice", e.rel);
        if (S_ISDIR(e.st.st_mode))
            dirs.insert(e.rel);
        if (e.known && e.st.st_size < 0)
            fail("negative size", e.rel);
    }
    if (!l.dirs.count(""))
        fail("listing", "the directory's own is missing");
    for (const auto &[sub, listed] : l.dirs) {
        if (!dirs.count(sub))
            fail("whole listing of no directory", sub);
        std::set<std::string> names;
        for (const std::string &name : listed.names) {
            if (!plainName(name) || !names.insert(name).second)
                fail("name", sub + "/" + name);
            if (!paths.count(sub.empty() ? name : sub + "/" + name))
                fail("name of no entry", sub + "/" + name);
        }
        for (const std::string &link : listed.links)
            if (!names.count(link))
                fail("link not among the names", sub + "/" + link);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view text(reinterpret_cast<const char *>(data), size);
    // The same text read as one path's entry: the path itself, cacheable.
    DfsListedEntry one;
    if (dfs_listing_parse_entry(text, &one) == 0 &&
        (!one.rel.empty() || !one.known || one.st.st_size < 0))
        fail("one path's entry", one.rel);
    // Split as a directory's listing and its child's.
    size_t own = dfs_listing_own_length(text);
    if (own != std::string_view::npos) {
        if (own < 2 || own > size || text.substr(own - 2, 2) != std::string_view("E\0", 2))
            fail("first listing's length", std::to_string(own));
        DfsListing first, rest;
        if (dfs_listing_parse(text.substr(0, own), &first) == 0)
            check(first);
        if (dfs_listing_parse(text.substr(own), &rest) == 0)
            check(rest);
    }
    DfsListing whole;
    if (dfs_listing_parse(text, &whole) != 0)
        return 0;
    check(whole);
    // The same text cut part way, as head cuts the tree below.
    if (size > 1) {
        DfsListing cut;
        if (dfs_listing_parse(text.substr(0, size - 1 - data[0] % (size - 1)), &cut) == 0)
            check(cut);
    }
    return 0;
}
