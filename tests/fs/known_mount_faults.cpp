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
    // A file unlinked or renamed over while open: the next use through the
    // descriptor gives ESTALE or kills dorvfs (null path), and the mount
    // is dead for every program (ENOTCONN).
    {"posix UnlinkedOpenFileStaysUsable",
     "unlinked open file: pread gives ECONNABORTED (dorvfs crashed), then ENOTCONN"},
    {"posix RenameOverOpenFile",
     "file renamed over while open: pwrite then pread give ECONNABORTED (dorvfs crashed)"},
    {"program EditorSaveByRename",
     "the old file, renamed over while open, reads ESTALE (cat: -: Stale file handle)"},
    {"fsx Seed1", "unlinked open file: fstat gives ESTALE (operation 8)"},
    {"fsx Seed2", "unlinked open file: pread gives ECONNABORTED, dorvfs crashed (operation 61)"},
    {"fsx HardLinksSeed4",
     "unlinked open file: pread gives ECONNABORTED, dorvfs crashed (operation 6)"},
    // Writes still in flight on one descriptor are overtaken.
    {"posix WriteOnOneDescriptorReadOnAnother",
     "a read through a second descriptor misses a write that returned (reads '', sizes 0; "
     "10 or so stale reads in 1000 pairs)"},
    {"posix SmallWritesThenTruncateByName",
     "truncate(path) overtakes earlier writes: bytes past the new end come back (about 25 "
     "rounds of 200)"},
    // The cache's idea of the host is trusted where it must not be.
    {"posix ExclusiveCreateAfterNegativeLookup",
     "O_CREAT|O_EXCL succeeds on a file made on the host after a lookup found it absent"},
    {"posix ExclusiveCreateInNewDirectory",
     "O_CREAT|O_EXCL succeeds on a file made on the host in a directory the mount just made"},
    {"posix AppendAfterHostAppend",
     "O_APPEND writes at the mount's idea of the end: the host's append is overwritten "
     "(AAAACCCC, not AAAABBBBCCCC)"},
    {"posix AppendsAlternatingWithHost",
     "appends alternating with the host's: all 200 of one side's records lost"},
    {"fsx HostWriterSeed3",
     "O_APPEND write after host appends lands at the mount's end, over the host's records"},
    {"posix HardLinksAndLinkCount",
     "hard links show different inode numbers; a write through one name leaves the other's "
     "size, contents and link count stale for the cache period"},
    {"program TarKeepsHardLinks",
     "hard links show different inode numbers, so tar -c packs them as two files"},
    // Other faults.
    {"posix LargeSparseFileStatusAndListing",
     "a 3 GiB file cannot be stat'ed, listed or opened (EOVERFLOW)"},
    {"posix RecordLocksRefused",
     "fcntl F_SETLK succeeds, locking on the terminal only (expected ENOLCK)"},
    {"program SqliteWriterFailsLoudlyOnHostLock",
     "the writer on the mount goes past the lock held on the host (locks are local only)"},
    {"posix SymlinkWithLongTarget",
     "symlink with a 1000-byte target gives ENOENT (the link is made on the host)"},
    {"posix SymlinkThroughNonDirectory",
     "symlink to file/x, file being a regular file, gives ENOTDIR (made on the host)"},
    {"posix MakeFifoAndDevice", "mkfifo and mknod give ENOSYS (expected EPERM)"},
    {"program TarExtractThenCreate",
     "tar -c right after tar -x: \"file changed as we read it\" (times set after close "
     "move ctime)"},
    {"program RsyncTwiceSecondDoesNothing",
     "the times of a symbolic link are not set: the second rsync -a sets them again "
     "(.L..t...... link -> d1/f3)"},
};

} // namespace

std::string knownMountFault(const std::string &caseName)
{
    for (const KnownFault &k : knownMountFaults)
        if (caseName == k.caseName)
            return k.fault;
    return "";
}
