// A dorvfs mount for tests: dorv with access "dorv" launches, through the
// stand-in daemon running in this process, a command that mounts a host
// directory with dorvfs (with the options the test gives) and keeps it
// until the test ends the run.
#pragma once

#include <gtest/gtest.h> // before the X headers, whose macros clash with it

#include "dorvd.h"
#include "proc.h"
#include "xserver.h"

#include <functional>
#include <signal.h>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fsattr {

// Deadline for things that must happen; it only keeps a broken run from
// hanging the suite.
constexpr int waitMs = 20000;

inline bool isMounted(const std::string &mountpoint)
{
    std::string table = file_bytes("/proc/self/mounts");
    return table.find(" " + mountpoint + " ") != std::string::npos;
}

inline bool waitFor(const std::function<bool()> &done, int limitMs)
{
    for (int waited = 0; waited < limitMs; waited += 20) {
        if (done())
            return true;
        usleep(20000);
    }
    return done();
}

inline int sh(const std::string &command)
{
    int status = system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Why the mount cannot be tried here, or "" when it can.
inline std::string fuseMissing()
{
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return "/dev/fuse is not usable";
    if (sh("command -v fusermount3 >/dev/null 2>&1") != 0)
        return "fusermount3 is not installed";
    return "";
}

// One run of dorv whose command mounts dir/host on dir/mnt with dorvfs
// and keeps it until dir/go appears, then unmounts and exits with 7.
// dorvfs's standard error goes to dir/fs.err.
struct FsRun {
    std::string dir, host, mnt;
    Proc dorv;
    pid_t fsPid = -1;
    bool started = false;
};

// options: dorvfs's own, such as "-c 1 -t 2".
inline void startRun(FsRun *run, const std::string &options)
{
    char dirTemplate[] = "/tmp/dorvfs_attr.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    run->dir = dirTemplate;
    run->host = run->dir + "/host";
    run->mnt = run->dir + "/mnt";
    ASSERT_EQ(mkdir(run->host.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run->mnt.c_str(), 0755), 0);

    const TestXServer &x = shared_xserver();
    ASSERT_TRUE(dorvd_open(x.local.c_str()));
    ASSERT_TRUE(dorvd_start_thread());
    run->started = true;
    std::string script = std::string(DORVFS_BIN) + " -f " + options + " -r '" + run->host +
                         "' '" + run->mnt + "' 2>'" + run->dir + "/fs.err' & echo $! > '" +
                         run->dir + "/fs.pid'; while [ ! -e '" + run->dir +
                         "/go' ]; do sleep 0.05; done; fusermount3 -u '" + run->mnt +
                         "'; wait; exit 7";
    std::vector<std::string> argv = {DORV_BIN, "-display", x.tcp, "-access", "dorv",
                                      "/bin/sh", "-c", script};
    ASSERT_TRUE(proc_spawn(&run->dorv, argv, test_env(x.tcp)));
    ASSERT_TRUE(waitFor([&] { return isMounted(run->mnt); }, waitMs))
        << "no mount; dorvfs said: " << file_bytes(run->dir + "/fs.err");
    run->fsPid = atoi(file_bytes(run->dir + "/fs.pid").c_str());
}

// Ends the run the way the command does; returns dorv's status.
inline int endRun(FsRun *run)
{
    if (!run->started)
        return -1;
    FILE *go = fopen((run->dir + "/go").c_str(), "w");
    if (go)
        fclose(go);
    ProcResult result;
    proc_wait(&run->dorv, 60000, &result);
    return result.status;
}

// Leaves nothing behind, also after a failed assertion.
inline void cleanRun(FsRun *run)
{
    if (run->dorv.pid > 0 && kill(run->dorv.pid, 0) == 0) {
        ProcResult ignored;
        proc_signal(&run->dorv, SIGKILL);
        proc_wait(&run->dorv, 5000, &ignored);
    }
    if (!run->mnt.empty() && isMounted(run->mnt))
        sh("fusermount3 -u -z '" + run->mnt + "' 2>/dev/null");
    if (run->fsPid > 0)
        kill(run->fsPid, SIGKILL);
    if (run->started)
        dorvd_close();
    if (!run->dir.empty())
        sh("rm -rf '" + run->dir + "'");
    run->started = false;
}

} // namespace fsattr
