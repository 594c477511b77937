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
    // Symbolic links' own times.
    {"program RsyncTwiceSecondDoesNothing",
     "the times of a symbolic link are not always shown as set: the second rsync -a sets "
     "them again (.L..t...... link -> d1/f3)"},
    {"program TarExtractThenCreate",
     "a symbolic link's time as the mount shows it may differ from the one unpacked: the "
     "listings of the two archives then differ in the link's time"},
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
