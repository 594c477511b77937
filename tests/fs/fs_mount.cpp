// Starting and ending a dorvfs mount for the tests (see fs_mount.h).
#include <gtest/gtest.h> // before the X headers, whose macros clash with it

#include "fs_mount.h"

#include "dorvd.h"
#include "xserver.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Each line of /proc/self/mounts separates its fields with spaces, so wrapping the mount point in
// spaces keeps a longer path such as ".../mnt2" from matching ".../mnt".
bool isMounted(const std::string &mountpoint)
{
    std::string table = file_bytes("/proc/self/mounts");
    return table.find(" " + mountpoint + " ") != std::string::npos;
}

bool waitFor(const std::function<bool()> &done, int limitMs)
{
    // Polls every 20 ms and checks once more after the deadline, so a limit of 20000 gives 1001
    // checks.
    for (int waited = 0; waited < limitMs; waited += 20) {
        if (done())
            return true;
        usleep(20000);
    }
    return done();
}

void waitOutCachePeriod()
{
    // 1.2 s is startRun's default cache period of 1 s plus 0.2 s of margin.
    usleep(1200000);
}

bool processGone(pid_t pid)
{
    std::string stat = file_bytes("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself contain ')', so the last one is taken; the state
    // letter sits two characters after it, and a stat without ')' counts as gone.
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
           stat[close + 2] == 'X';
}

int sh(const std::string &command)
{
    int status = system(command.c_str());
    // A shell killed by a signal reports 128, which callers read as failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

std::string fuseMissing()
{
    if (access("/dev/fuse", R_OK | W_OK) != 0)
        return "/dev/fuse is not usable";
    if (sh("command -v fusermount3 >/dev/null 2>&1") != 0)
        return "fusermount3 is not installed";
    return "";
}

void startRun(FsRun *run, bool unmountAtEnd, const std::string &path, const std::string &options)
{
    // mkdtemp makes the directory 0700, hence the chmod below.
    char dirTemplate[] = "/tmp/dorvfs_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    run->dir = dirTemplate;
    run->host = run->dir + "/host";
    run->mnt = run->dir + "/mnt";
    ASSERT_EQ(mkdir(run->host.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run->mnt.c_str(), 0755), 0);
    // Other users may have to pass through to the mount and the host.
    ASSERT_EQ(chmod(run->dir.c_str(), 0755), 0);

    const TestXServer &x = shared_xserver();
    ASSERT_TRUE(dorvd_open(x.local.c_str()));
    ASSERT_TRUE(dorvd_start_thread());
    run->started = true;
    // The script backgrounds dorvfs, records its pid, and polls for dir/go. It then optionally
    // unmounts and waits for dorvfs, and exits 7 so that endRun's status shows the script ran to
    // its end.
    std::string script = std::string(DORVFS_BIN) + " -f " + options + " -r '" + run->host +
                         "' '" + run->mnt + "' 2>'" + run->dir + "/fs.err' & echo $! > '" +
                         run->dir + "/fs.pid'; while [ ! -e '" + run->dir +
                         "/go' ]; do sleep 0.05; done; " +
                         (unmountAtEnd ? "fusermount3 -u '" + run->mnt + "'; wait; " : "") +
                         "exit 7";
    std::vector<std::string> argv = {DORV_BIN, "-display", x.tcp, "-access", "dorv",
                                      "/bin/sh", "-c", script};
    std::vector<std::string> env = test_env(x.tcp);
    // Only the PATH entry is replaced, and only when a path was given.
    for (std::string &e : env)
        if (!path.empty() && e.compare(0, 5, "PATH=") == 0)
            e = "PATH=" + path;
    ASSERT_TRUE(proc_spawn(&run->dorv, argv, env));
    ASSERT_TRUE(waitFor([&] { return isMounted(run->mnt); }, fsWaitMs))
        << "no mount; dorvfs said: " << file_bytes(run->dir + "/fs.err");
    run->fsPid = atoi(file_bytes(run->dir + "/fs.pid").c_str());
}

int endRun(FsRun *run)
{
    if (!run->started)
        return -1;
    // Creating dir/go ends the script's polling loop.
    FILE *go = fopen((run->dir + "/go").c_str(), "w");
    if (go)
        fclose(go);
    ProcResult result;
    proc_wait(&run->dorv, 60000, &result);
    return result.status;
}

void cleanRun(FsRun *run)
{
    // Signal 0 only tests that dorv still exists before it is killed.
    if (run->dorv.pid > 0 && kill(run->dorv.pid, 0) == 0) {
        ProcResult ignored;
        proc_signal(&run->dorv, SIGKILL);
        proc_wait(&run->dorv, 5000, &ignored);
    }
    // A lazy unmount detaches the mount even while it is busy.
    if (!run->mnt.empty() && isMounted(run->mnt))
        sh("fusermount3 -u -z '" + run->mnt + "' 2>/dev/null");
    if (run->fsPid > 0)
        kill(run->fsPid, SIGKILL);
    if (run->started)
        dorvd_close();
    if (!run->dir.empty())
        sh("rm -rf '" + run->dir + "'");
}

std::string mountSkipReason(const std::string &caseName)
{
    std::string reason = fuseMissing();
    if (!reason.empty())
        return reason;
    // Missing FUSE is reported before any known fault.
    std::string fault = knownMountFault(caseName);
    return fault.empty() ? "" : "known fault of the mount: " + fault;
}

std::string makeScratchDir()
{
    char tmpl[] = "/tmp/dorvfs_test.XXXXXX";
    if (!mkdtemp(tmpl) || chmod(tmpl, 0755) != 0)
        return "";
    return tmpl;
}

pid_t accessServerOf(void)
{
    DorvdLaunch rec;
    // Launch record 0 is the first launch; without a port there is no server to look up.
    if (!dorvd_get_launch(0, &rec) || !rec.hasPort)
        return -1;
    return listenerOnPort(static_cast<int>(rec.port));
}
