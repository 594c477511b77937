// The faults today's dorvfs is known to have, one entry per case that
// fails on the mount because of one. Tests against the mount skip these
// cases with the text given here, so that the suite stays usable while
// the faults are being fixed: delete an entry when its fault is gone.
// Each case still runs on a local directory, where it must pass. With
// DORVFS_RUN_KNOWN_FAULTS=1 in the environment they run on the mount too,
// to see which faults a change has fixed.
#include "fs_mount.h"

#include <stdlib.h>

namespace {

struct KnownFault {
    const char *caseName; // "posix <row>", "fsx <run>", "program <scenario>"
    const char *fault;    // what the mount does wrong
};

const KnownFault knownMountFaults[] = {
    // Hard links: each name is a file of its own to the mount.
    {"fsx HardLinksSeed4",
     "a write through one hard link leaves the other name's status stale (size 0, expected "
     "80763, at operation 401)"},
    {"posix HardLinksAndLinkCount",
     "hard links show different inode numbers; a write through one name leaves the other's "
     "size, contents and link count stale for the cache period"},
    {"program TarKeepsHardLinks",
     "hard links show different inode numbers, so tar -c packs them as two files"},
    // Other faults.
    {"posix LargeSparseFileStatusAndListing",
     "a 3 GiB file cannot be stat'ed, listed or opened (EOVERFLOW)"},
    {"posix SymlinkWithLongTarget",
     "symlink with a 1000-byte target gives ENOENT (the link is made on the host)"},
    {"posix SymlinkThroughNonDirectory",
     "symlink to file/x, file being a regular file, gives ENOTDIR (made on the host)"},
    {"posix HostDiskFull", "a write that fills the host's disk gives EPERM, not ENOSPC"},
    {"posix MakeFifoAndDevice", "mkfifo and mknod give ENOSYS (expected EPERM)"},
    {"program TarExtractThenCreate",
     "a symbolic link shows its target's time, not its own: the listings of the two archives "
     "differ in the link's time when the minute turns in between"},
    {"program RsyncTwiceSecondDoesNothing",
     "the times of a symbolic link are not always set: in about one run of two the second "
     "rsync -a sets them again (.L..t...... link -> d1/f3)"},
};

} // namespace

std::string knownMountFault(const std::string &caseName)
{
    const char *runAll = getenv("DORVFS_RUN_KNOWN_FAULTS");
    if (runAll && *runAll && std::string(runAll) != "0")
        return "";
    for (const KnownFault &k : knownMountFaults)
        if (caseName == k.caseName)
            return k.fault;
    return "";
}
