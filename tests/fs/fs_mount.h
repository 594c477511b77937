// A dorvfs mount for tests: dorv with access "dorv" launches, through the
// stand-in daemon running in the test process, a command that mounts a
// host directory with dorvfs and keeps it until the test ends the run.
// Shared by the end-to-end, POSIX-table, checker and real-program tests.
#pragma once

#include "proc.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/types.h>

// Deadline for things that must happen; it only keeps a broken run from
// hanging the suite.
constexpr int fsWaitMs = 20000;

bool isMounted(const std::string &mountpoint);
bool waitFor(const std::function<bool()> &done, int limitMs);
// True when pid no longer runs (gone, or only its exit status is left).
bool processGone(pid_t pid);
// system(3), giving the exit code (128 when the shell did not exit).
int sh(const std::string &command);
// Why the mount cannot be tried here, or "" when it can.
std::string fuseMissing();

// One run of dorv whose command mounts dir/host on dir/mnt with dorvfs
// and keeps it until dir/go appears (then unmounts when unmount is set,
// and exits with 7).
struct FsRun {
    std::string dir, host, mnt;
    Proc dorv;
    pid_t fsPid = -1;
    bool started = false;
};

// path: the PATH that dorv (and so the host's shell) runs with, when not
// the test's own. options: dorvfs's options before the mount point
// (the cache period, -o ...).
void startRun(FsRun *run, bool unmountAtEnd, const std::string &path = "",
              const std::string &options = "-c 1");
// Changes made on the host directly, not through the mount, show through
// a mount with startRun's default cache period (1 s) once that period is
// over: the mount trusts its listings, and so the absence of names, that
// long. Waits it out.
void waitOutCachePeriod();
// Ends the run the way the command does; returns dorv's status.
int endRun(FsRun *run);
// Leaves nothing behind, also after a failed assertion.
void cleanRun(FsRun *run);
// The process id of the run's file access server (the one the stand-in's
// first launch names), for the cases that hold it up; -1 when there is none.
pid_t accessServerOf(void);

// The faults of today's dorvfs that tests against the mount know of: for
// a case name (a POSIX row, a checker run, a program scenario), the fault
// that makes it fail on the mount, or "" when the case must pass there.
std::string knownMountFault(const std::string &caseName);

// Why a case cannot run on the mount: FUSE is missing here, or the mount
// has a known fault that fails it; "" when it runs.
std::string mountSkipReason(const std::string &caseName);

// A new directory in /tmp that other users may enter; "" on failure.
std::string makeScratchDir();

// Fixtures for a table's cases (each Case has a name): on a scratch
// directory of their own, removed after the case, or on a mount of their
// own, ended after the case.
template <typename Case>
class ScratchCase : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override
    {
        if (!top.empty())
            sh("rm -rf '" + top + "'");
    }
    std::string top;
};

template <typename Case>
class MountCase : public ::testing::TestWithParam<Case> {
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

// A fixture whose tests share one mount, started before the suite's
// first test and ended after its last; Suite is the fixture itself, so
// that each suite has a mount of its own.
template <typename Suite>
class SharedMountSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        skipReason = fuseMissing();
        if (!skipReason.empty())
            return;
        run = new FsRun;
        startRun(run, true);
    }
    static void TearDownTestSuite()
    {
        if (run) {
            EXPECT_EQ(endRun(run), 7);
            EXPECT_FALSE(isMounted(run->mnt));
            cleanRun(run);
            delete run;
            run = nullptr;
        }
    }
    void SetUp() override
    {
        if (!skipReason.empty())
            GTEST_SKIP() << skipReason;
        ASSERT_TRUE(run && isMounted(run->mnt)) << "the mount did not come up";
    }
    static inline std::string skipReason;
    static inline FsRun *run = nullptr;
};

template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}
