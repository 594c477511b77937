// The faults today's dorvfs is known to have, one entry per case that
// fails on the mount because of one. Tests against the mount skip these
// cases with the text given here, so that the suite stays usable while
// the faults are being fixed: delete an entry when its fault is gone.
// Each case still runs on a local directory, where it must pass. With
// DORVFS_RUN_KNOWN_FAULTS=1 in the environment they run on the mount too,
// to see which faults a change has fixed.
#include "fs_mount.h"

#include <stdlib.h>
#include <vector>

namespace {

struct KnownFault {
    const char *caseName; // "posix <row>", "fsx <run>", "program <scenario>"
    const char *fault;    // what the mount does wrong
};

// None known today; an entry reads
//     {"fsx HardLinksSeed4", "what the mount does wrong"},
const std::vector<KnownFault> knownMountFaults = {};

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
