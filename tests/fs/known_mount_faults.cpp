// The faults today's dorvfs is known to have, one entry per case that
// fails on the mount because of one. Tests against the mount skip these
// cases with the text given here, so that the suite stays usable while
// the faults are being fixed: delete an entry when its fault is gone.
// Each case still runs on a local directory, where it must pass.
#include "fs_mount.h"

namespace {

struct KnownFault {
    const char *caseName; // "posix <row>", "fsx <run>", "program <scenario>"
    const char *fault;    // what the mount does wrong
};

const KnownFault knownMountFaults[] = {
    {"", ""},
};

} // namespace

std::string knownMountFault(const std::string &caseName)
{
    for (const KnownFault &k : knownMountFaults)
        if (caseName == k.caseName)
            return k.fault;
    return "";
}
