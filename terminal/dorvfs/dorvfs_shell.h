// dorvfs: command lines for the host's shell, which does what neither the
// file access protocol nor the rex calls do (setting times, listing
// trees). Text only, no FUSE and no X: tested on its own.
#pragma once

#include <stddef.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// text quoted for the host's shell.
std::string dfs_shell_quote(const std::string &text);

// The times asked for one path: access, modification; tv_nsec UTIME_OMIT
// leaves that one unchanged.
struct DfsTouch {
    std::string path;
    struct timespec t[2];
};
// The shell command lines that set the times of touches: one touch per
// distinct time, naming every path that wants it, packed into lines of at
// most lineMax bytes where the paths allow. A path too long for a line of
// its own gives a longer line, which the caller leaves unsent.
std::vector<std::string> dfs_touch_commands(const std::vector<DfsTouch> &touches, size_t lineMax);
// The shell command line that sets the times t of one path (of a symbolic
// link itself, with link) at once: one touch when both go to the same
// time, else one per time given; "" when neither is.
std::string dfs_touch_command(const std::string &path, const struct timespec t[2], bool link);
