// The random-operation checker (fsx) in short runs: first on a local
// directory, where the checker itself must find nothing, then on a dorvfs
// mount. The long runs are scripts/fsx-long's.
#include <gtest/gtest.h>

#include "fs_mount.h"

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
};

const FsxRun runs[] = {
    {"Seed1", "1", "3000", false},
    {"Seed2", "2", "3000", false},
    {"HostWriterSeed3", "3", "2000", true},
};

// Checker runs are long on a loaded machine; this only ends a hung one.
constexpr int fsxLimitMs = 600000;

std::string runName(const ::testing::TestParamInfo<FsxRun> &info)
{
    return info.param.name;
}

void runFsx(const FsxRun &r, const std::string &dir, const std::string &host)
{
    std::vector<std::string> argv = {FSX_BIN, "-s", r.seed, "-n", r.ops};
    if (r.hostWriter)
        argv.insert(argv.end(), {"-H", host});
    argv.push_back(dir);
    ProcResult result = proc_run(argv, {"PATH=/usr/bin:/bin"}, fsxLimitMs);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
}

TEST(FsxLocal, ScratchDirectoryMatchesTheModel)
{
    for (const FsxRun &r : runs) {
        char tmpl[] = "/tmp/dorvfs_fsx.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        SCOPED_TRACE(r.name);
        runFsx(r, tmpl, tmpl);
        sh(std::string("rm -rf '") + tmpl + "'");
    }
}

class FsxMount : public ::testing::TestWithParam<FsxRun> {
protected:
    void TearDown() override
    {
        if (run.started) {
            endRun(&run);
            cleanRun(&run);
        }
    }
    FsRun run;
};

// On the mount with dorvfs's default cache period.
TEST_P(FsxMount, MatchesTheModel)
{
    std::string reason = fuseMissing();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    std::string fault = knownMountFault(std::string("fsx ") + GetParam().name);
    if (!fault.empty())
        GTEST_SKIP() << "known fault of the mount: " << fault;
    startRun(&run, true, "", "");
    ASSERT_FALSE(HasFatalFailure());
    runFsx(GetParam(), run.mnt, run.host);
    EXPECT_TRUE(isMounted(run.mnt)) << "the mount is gone; dorvfs said: "
                                    << file_bytes(run.dir + "/fs.err");
}

INSTANTIATE_TEST_SUITE_P(Runs, FsxMount, ::testing::ValuesIn(runs), runName);

} // namespace
