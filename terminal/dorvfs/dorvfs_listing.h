// dorvfs: the host command that lists a directory tree with each entry's
// status, and the reader of what it prints. Kept apart from the mount so
// that tests and the fuzzer drive the reader directly: the text comes
// from the host and is read with every length checked.
#pragma once

#include <map>
#include <stdint.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

struct DfsListedEntry {
    std::string rel;        // path below the listed directory; "" for itself
    std::string link;       // a symbolic link's contents
    struct stat st;        // as the protocol's status words would give it
    uint64_t dev = 0;       // the host's device, whole
    bool known = false;     // st may be cached: devices (whose device number
                            // is not printed) are left to be asked
    bool searchable = true; // not a directory that find could not read
};

struct DfsListedDir {
    std::vector<std::string> names; // every entry, in the host's order
    std::vector<std::string> links; // those that are symbolic links
};

struct DfsListing {
    // The directory itself first, then each entry once.
    std::vector<DfsListedEntry> entries;
    // The directories whose listing is whole, by path below the listed
    // directory ("" for the directory itself).
    std::map<std::string, DfsListedDir> dirs;
};

// The shell command that lists dir (quoted for the shell already) into
// the host file out (created only if it does not exist): dir's own
// entries, all of them, and with deep the tree below, cut after deepMax
// bytes. Needs a find that knows -printf, -readable and -executable.
std::string dfs_listing_command(const std::string &quotedDir, const std::string &out, bool deep,
                                int32_t deepMax);
// dir's own entries as above (not deep), then, when the entry child of
// dir (its name, quoted for the shell already) is a directory and no
// symbolic link, that directory's deep listing the same way, its tree
// below cut after childDeepMax bytes. A lookup in a directory not listed
// yet takes the directory it finds along: programs go on into it.
std::string dfs_listing_command_with_child(const std::string &quotedDir,
                                           const std::string &quotedChild, const std::string &out,
                                           int32_t childDeepMax);
// The length of the first part of such text, through its "E" (the whole
// of a listing that is not deep); npos when text does not start with
// whole entries and an "E". The child's listing is the rest, if any.
size_t dfs_listing_own_length(std::string_view text);
// Reads what the command wrote. 0, or -1 when text is not such a listing.
int dfs_listing_parse(std::string_view text, DfsListing *out);

// The command that writes the status of the one host path (quoted for the
// shell already, absolute) into out, the same way: the path's own entry,
// as lstat gives it, then "E". For the files whose size the protocol's
// status words cannot carry.
std::string dfs_listing_entry_command(const std::string &quotedPath, const std::string &out);
// Reads what that command wrote. 0, or -1 when text is not such an entry
// (or one whose status cannot be told this way, such as a device's).
int dfs_listing_parse_entry(std::string_view text, DfsListedEntry *out);
