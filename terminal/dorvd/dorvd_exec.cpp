// Running a launched command: where to look for it (the PATH the host
// published, not the daemon's own), the child between fork and exec, and
// the status a shell would report for it. A command that cannot be run is
// reported on the daemon's standard error, where whoever runs the terminal
// looks; the host only ever learns the status.
#include "dorvd_int.h"
#include "fdio.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int open_pidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Everything the child needs, built before the fork: after it the child
// calls only async-signal-safe functions.
struct ExecPlan {
    std::vector<std::string> paths;   // candidates, tried in order
    bool searched = false;            // the candidates come from a PATH search
    std::vector<char *> argv;
    std::vector<char *> envp;
    std::vector<char *> shArgv;       // for a candidate that is a script without #!
};

void plan_exec(DorvdLaunch &rec, ExecPlan *plan)
{
    const std::string &cmd = rec.cmd;
    if (cmd.find('/') != std::string::npos) {
        plan->paths.push_back(cmd);
    } else if (!cmd.empty()) {
        plan->searched = true;
        // The PATH of the published environment, not the daemon's own.
        std::string path = "/bin:/usr/bin";
        for (const std::string &e : rec.env)
            if (e.compare(0, 5, "PATH=") == 0) {
                path = e.substr(5);
                break;
            }
        size_t start = 0;
        for (;;) {
            size_t colon = path.find(':', start);
            std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos
                                                                             : colon - start);
            plan->paths.push_back((dir.empty() ? std::string(".") : dir) + "/" + cmd);
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
    }
    for (std::string &a : rec.argv)
        plan->argv.push_back(a.data());
    plan->argv.push_back(nullptr);
    for (std::string &e : rec.env)
        plan->envp.push_back(e.data());
    plan->envp.push_back(nullptr);
    static char sh[] = "/bin/sh";
    plan->shArgv.push_back(sh);
    plan->shArgv.push_back(nullptr);   // the candidate, set in the child
    for (size_t i = 1; i + 1 < plan->argv.size(); i++)
        plan->shArgv.push_back(plan->argv[i]);
    plan->shArgv.push_back(nullptr);
}

// The child: reports why no candidate could be run as one int on
// reportFd (closed on a successful exec) and ends as a shell would.
[[noreturn]] void run_child(ExecPlan *plan, int reportFd)
{
    // A fresh process group, so that a forwarded signal reaches the whole
    // command as a keyboard interrupt would, not only its first process.
    setpgid(0, 0);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The command gets no input from wherever the daemon was started.
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != 0) {
        dup2(null, 0);
        close(null);
    }
    bool denied = false;
    int reason = ENOENT;   // stays so when nothing was there to run
    for (std::string &path : plan->paths) {
        execve(path.c_str(), plan->argv.data(), plan->envp.data());
        if (errno == ENOEXEC) {
            plan->shArgv[1] = path.data();
            execve(plan->shArgv[0], plan->shArgv.data(), plan->envp.data());
        }
        // Along a PATH a missing directory only means "not here".
        if (errno == EACCES)
            denied = true;
        else if (errno != ENOENT && !(plan->searched && errno == ENOTDIR))
            reason = errno;
    }
    if (denied)
        reason = EACCES;
    // A daemon that stopped listening must not turn this into SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    ssize_t n = write(reportFd, &reason, sizeof reason);
    (void)n;
    // What a shell reports for a command it cannot run.
    _exit(denied ? 126 : 127);
}

// How long the daemon waits for the child to reach its exec. Only a child
// stopped before it (by a signal from outside) takes longer; its message
// is then lost, its status is not.
constexpr int kExecReportMs = 5000;

// The child's report: an errno value when the command could not be run,
// 0 when it was (the descriptor closed by the exec) or nothing came.
int read_report(int fd)
{
    int reason = 0;
    if (!ZqReadExact(fd, &reason, sizeof reason, ZqNowMs() + kExecReportMs))
        return 0;
    return reason;
}

} // namespace

std::string dorvd_printable(const std::string &text)
{
    std::string out = text;
    for (char &ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
            ch = '?';
    return out;
}

bool dorvd_exec_start(DorvdLaunch *rec, int *pidfd)
{
    ExecPlan plan;
    plan_exec(*rec, &plan);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        fprintf(stderr, "dorvd: %s: cannot start: %s\n", dorvd_printable(rec->cmd).c_str(),
                strerror(errno));
        return false;
    }
    // The child starts with every signal blocked and unblocks them only
    // after its dispositions are back to default: a signal forwarded at
    // once then waits for it instead of meeting a disposition (ignore, or a
    // handler of ours) inherited from the daemon.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        run_child(&plan, report[1]);
    }
    int forkErrno = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        fprintf(stderr, "dorvd: %s: cannot fork: %s\n", dorvd_printable(rec->cmd).c_str(),
                strerror(forkErrno));
        return false;
    }
    setpgid(pid, pid);   // also here, so that the group exists before any kill
    rec->pid = pid;
    rec->running = true;
    *pidfd = open_pidfd(pid);
    // Waits for the exec: a command that cannot be run is said so at once,
    // in the words a shell would use. Its status reaches the host as for
    // any command that ended.
    int reason = read_report(report[0]);
    close(report[0]);
    if (reason == ENOENT)
        fprintf(stderr, "dorvd: %s: command not found\n", dorvd_printable(rec->cmd).c_str());
    else if (reason != 0)
        fprintf(stderr, "dorvd: %s: %s\n", dorvd_printable(rec->cmd).c_str(), strerror(reason));
    return true;
}

void dorvd_exec_signal(pid_t pid, int sig)
{
    // Never a broadcast: kill(-1) or kill(0) would reach far more than the
    // command.
    if (pid <= 0)
        return;
    if (kill(-pid, sig) != 0)
        kill(pid, sig);
}
