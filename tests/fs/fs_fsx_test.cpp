// The random-operation checker (fsx) in short runs: first on a local
// directory, where the checker itself must find nothing, then on a dorvfs
// mount. The long runs are scripts/fsx-long's.
#include <gtest/gtest.h>

#include "fs_mount.h"

#include <algorithm>
#include <ostream>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

struct FsxRun {
    const char *name;
    const char *seed;
    const char *ops;
    bool hostWriter; // also append on the host behind the mount (-H)
    bool links;      // also make hard links (-L)
};

const FsxRun runs[] = {
    {"Seed1", "1", "3000", false, false},
    {"Seed2", "2", "3000", false, false},
    {"HostWriterSeed3", "3", "2000", true, false},
    {"HardLinksSeed4", "4", "2000", false, true},
};

void PrintTo(const FsxRun &r, std::ostream *out)
{
    *out << r.name;
}

// Checker runs are long on a loaded machine; this only ends a hung one.
constexpr int fsxLimitMs = 600000;

void runFsx(const FsxRun &r, const std::string &dir, const std::string &host)
{
    std::vector<std::string> argv = {FSX_BIN, "-s", r.seed, "-n", r.ops};
    if (r.hostWriter)
        argv.insert(argv.end(), {"-H", host});
    if (r.links)
        argv.push_back("-L");
    argv.push_back(dir);
    ProcResult result = proc_run(argv, {"PATH=/usr/bin:/bin"}, fsxLimitMs);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
}

TEST(FsxLocal, ScratchDirectoryMatchesTheModel)
{
    for (const FsxRun &r : runs) {
        std::string dir = makeScratchDir();
        ASSERT_FALSE(dir.empty());
        SCOPED_TRACE(r.name);
        runFsx(r, dir, dir);
        sh("rm -rf '" + dir + "'");
    }
}

class FsxMount : public MountCase<FsxRun> {};

// On the mount with dorvfs's default cache period.
TEST_P(FsxMount, MatchesTheModel)
{
    std::string skip = mountSkipReason(std::string("fsx ") + GetParam().name);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    startRun(&run, true, "", "");
    ASSERT_FALSE(HasFatalFailure());
    runFsx(GetParam(), run.mnt, run.host);
    EXPECT_TRUE(isMounted(run.mnt)) << "the mount is gone; dorvfs said: "
                                    << file_bytes(run.dir + "/fs.err");
}

INSTANTIATE_TEST_SUITE_P(Runs, FsxMount, ::testing::ValuesIn(runs), caseName<FsxRun>);

std::string envOr(const char *name, const char *otherwise)
{
    const char *value = getenv(name);
    return value && *value ? value : otherwise;
}

// The long run, by hand only (scripts/fsx-long): every seed of
// FSX_LONG_SEEDS on a mount of its own, FSX_LONG_OPS operations each,
// with FSX_LONG_FLAGS added to fsx's options and FSX_LONG_DORVFS to
// dorvfs's. Known faults are not skipped here: the point is to see how
// far each seed gets.
TEST(FsxLong, DISABLED_SeedsOnTheMount)
{
    std::string reason = fuseMissing();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    std::string seeds = envOr("FSX_LONG_SEEDS", "1 2 3 4 5");
    std::string ops = envOr("FSX_LONG_OPS", "100000");
    std::string flags = envOr("FSX_LONG_FLAGS", "");
    size_t at = 0;
    while ((at = seeds.find_first_not_of(' ', at)) != std::string::npos) {
        size_t end = std::min(seeds.find(' ', at), seeds.size());
        std::string seed = seeds.substr(at, end - at);
        at = end;
        FsRun run;
        startRun(&run, true, "", envOr("FSX_LONG_DORVFS", ""));
        if (HasFatalFailure()) {
            cleanRun(&run);
            return;
        }
        std::string command = std::string(FSX_BIN) + " -s " + seed + " -n " + ops + " " + flags;
        if (flags.find("-H") != std::string::npos)
            command += " '" + run.host + "'";
        command += " '" + run.mnt + "'";
        printf("== %s\n", command.c_str());
        fflush(stdout);
        EXPECT_EQ(sh(command), 0) << "seed " << seed;
        endRun(&run);
        cleanRun(&run);
    }
}

} // namespace
