// Running a launched command: where to look for it (the PATH the host
// published, not the daemon's own), how it is started (posix_spawn: the
// daemon's size and threads do not matter, and whether the exec succeeded
// is known when the call returns). A command that cannot be run is
// reported on the daemon's standard error, where whoever runs the terminal
// looks; the host only ever learns the status (tk_tool_shell_status).
#include "dorvd_int.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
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

// What the candidates are started with.
struct ExecPlan {
    std::vector<std::string> paths;   // candidates, tried in order
    bool searched = false;            // the candidates come from a PATH search
    std::vector<char *> argv;
    char *const *envp = nullptr;
    std::vector<char *> shArgv;       // for a candidate that is a script without #!;
                                      // [1] is set to the candidate
};

void plan_exec(DorvdLaunch &rec, const DorvdCommandLine &line, ExecPlan *plan)
{
    const std::string &cmd = rec.cmd;
    if (cmd.find('/') != std::string::npos) {
        plan->paths.push_back(cmd);
    } else if (!cmd.empty()) {
        plan->searched = true;
        // The PATH of the published environment, not the daemon's own.
        std::string path = "/bin:/usr/bin";
        for (int i = 0; i < line.env.count; i++)
            if (strncmp(line.env.items[i], "PATH=", 5) == 0) {
                path = line.env.items[i] + 5;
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
    // A host that published no argument vector (or one without a single
    // whole string) still names its command: it runs with the command name
    // as the only argument rather than with none at all.
    if (line.argv.count == 0)
        plan->argv.push_back(rec.cmd.data());
    for (int i = 0; i < line.argv.count; i++)
        plan->argv.push_back(line.argv.items[i]);
    plan->argv.push_back(nullptr);
    // The environment is handed on as read: its array is already what exec
    // takes.
    static char *noEnv[] = {nullptr};
    plan->envp = line.env.items != nullptr ? line.env.items : noEnv;
    static char sh[] = "/bin/sh";
    plan->shArgv.push_back(sh);
    plan->shArgv.push_back(nullptr);   // the candidate
    for (size_t i = 1; i + 1 < plan->argv.size(); i++)
        plan->shArgv.push_back(plan->argv[i]);
    plan->shArgv.push_back(nullptr);
}

// How every command starts: in a process group of its own, so that a
// forwarded signal reaches the whole command as a keyboard interrupt would,
// not only its first process; with every signal at its default and none
// blocked, whatever the daemon (or the test that runs it) has set; and with
// no input from wherever the daemon was started.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
};

bool spawn_setup(SpawnSetup *s)
{
    if (posix_spawnattr_init(&s->attr) != 0)
        return false;
    if (posix_spawn_file_actions_init(&s->actions) != 0) {
        posix_spawnattr_destroy(&s->attr);
        return false;
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    bool ok = posix_spawnattr_setflags(&s->attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                     POSIX_SPAWN_SETSIGMASK) == 0 &&
              posix_spawnattr_setpgroup(&s->attr, 0) == 0 &&
              posix_spawnattr_setsigdefault(&s->attr, &all) == 0 &&
              posix_spawnattr_setsigmask(&s->attr, &none) == 0 &&
              posix_spawn_file_actions_addopen(&s->actions, 0, "/dev/null", O_RDONLY, 0) == 0;
    if (!ok) {
        posix_spawn_file_actions_destroy(&s->actions);
        posix_spawnattr_destroy(&s->attr);
    }
    return ok;
}

void spawn_release(SpawnSetup *s)
{
    posix_spawn_file_actions_destroy(&s->actions);
    posix_spawnattr_destroy(&s->attr);
}

// Tries the candidates in order, as a shell would: a file that is no
// program is run by /bin/sh. Returns 0 with *pid set, or the reason none
// could be run.
int spawn_first(ExecPlan *plan, SpawnSetup *s, pid_t *pid)
{
    bool denied = false;
    int reason = ENOENT;   // stays so when nothing was there to run
    for (std::string &path : plan->paths) {
        int r = posix_spawn(pid, path.c_str(), &s->actions, &s->attr, plan->argv.data(),
                            plan->envp);
        if (r == ENOEXEC) {
            plan->shArgv[1] = path.data();
            r = posix_spawn(pid, plan->shArgv[0], &s->actions, &s->attr, plan->shArgv.data(),
                            plan->envp);
        }
        if (r == 0)
            return 0;
        // Along a PATH a missing directory only means "not here".
        if (r == EACCES)
            denied = true;
        else if (r != ENOENT && !(plan->searched && r == ENOTDIR))
            reason = r;
    }
    return denied ? EACCES : reason;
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

bool dorvd_exec_start(DorvdLaunch *rec, const DorvdCommandLine &line, int *pidfd, int *status)
{
    ExecPlan plan;
    plan_exec(*rec, line, &plan);
    SpawnSetup setup;
    if (!spawn_setup(&setup)) {
        fprintf(stderr, "dorvd: %s: cannot start: %s\n", dorvd_printable(rec->cmd).c_str(),
                strerror(errno));
        *status = 127;
        return false;
    }
    pid_t pid = -1;
    int reason = spawn_first(&plan, &setup, &pid);
    spawn_release(&setup);
    if (reason != 0) {
        // In the words a shell would use, with the status it would report.
        if (reason == ENOENT)
            fprintf(stderr, "dorvd: %s: command not found\n", dorvd_printable(rec->cmd).c_str());
        else
            fprintf(stderr, "dorvd: %s: %s\n", dorvd_printable(rec->cmd).c_str(), strerror(reason));
        *status = reason == EACCES ? 126 : 127;
        return false;
    }
    rec->pid = pid;
    rec->running = true;
    *pidfd = open_pidfd(pid);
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
