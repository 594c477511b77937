/*
 * Runs programs under test as children whose standard output and standard error come back through
 * two pipes. proc_spawn forks and execs with an exact environment and fills a Proc. pump is the
 * only reader of those pipes: it appends to Proc's out and err and marks a finished pipe by
 * setting its descriptor to -1. proc_read_until and proc_wait both drive pump in short slices
 * against a deadline, and proc_wait reaps the child, drains the pipes and resets the Proc. The
 * remaining functions are standalone helpers for environments, readelf output, /proc lookups and
 * whole-file reads.
 */
#include "fdio.h"
#include "proc.h"
#include "xserver.h"

#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

void proc_die_with_parent(pid_t parent)
{
    // The parent may have died before the signal was armed.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        _exit(126);
}

bool proc_spawn(Proc *proc, const std::vector<std::string> &argv,
                const std::vector<std::string> &env, const std::string &dir)
{
    int out[2], err[2];
    // The pipes are close-on-exec so that exec and later spawns do not inherit them. dup2 gives
    // the child unflagged copies on descriptors 1 and 2.
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    // Both pointer arrays point into the caller's strings, and each ends with the null entry
    // execve needs.
    std::vector<char *> av, ev;
    for (auto &a : argv)
        av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (auto &e : env)
        ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {out[0], out[1], err[0], err[1]})
            close(fd);
        return false;
    }
    if (pid == 0) {
        proc_die_with_parent(parent);
        // The child writes standard output and standard error into the pipes. Standard input is
        // /dev/null, so a program that reads input sees end of file at once.
        dup2(out[1], 1);
        dup2(err[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        if (!dir.empty() && chdir(dir.c_str()) != 0)
            _exit(126);
        // Children start with default dispositions for the signals tests send.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // execve takes av[0] as a path and does no PATH search. Exit code 127 reports a failed
        // exec, and 126 a failed setup step.
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    // Closing the parent's write ends lets reads return end of file once the child, and anything
    // that inherited its pipes, has closed them.
    close(out[1]);
    close(err[1]);
    proc->pid = pid;
    proc->outFd = out[0];
    proc->errFd = err[0];
    proc->out.clear();
    proc->err.clear();
    return true;
}

// One poll over both pipes; appends what arrived. Returns false when both
// pipes are at their end.
static bool pump(Proc *proc, int timeoutMs)
{
    struct pollfd p[2];
    int n = 0;
    int fds[2] = {proc->outFd, proc->errFd};
    std::string *dst[2] = {&proc->out, &proc->err};
    // idx maps each poll slot back to 0 for out or 1 for err, because a closed pipe is left out of
    // the set.
    int idx[2];
    for (int i = 0; i < 2; i++) {
        if (fds[i] >= 0) {
            p[n].fd = fds[i];
            p[n].events = POLLIN;
            p[n].revents = 0;
            idx[n] = i;
            n++;
        }
    }
    if (n == 0)
        return false;
    int r = poll(p, n, timeoutMs);
    // A timeout or poll error still counts as pipes open, so callers go on checking their own
    // deadline.
    if (r <= 0)
        return true;
    for (int k = 0; k < n; k++) {
        // POLLHUP and POLLERR also lead to a read, so the read's 0 or error is what closes the
        // pipe.
        if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char chunk[4096];
        ssize_t got = read(p[k].fd, chunk, sizeof chunk);
        if (got > 0) {
            dst[idx[k]]->append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            close(p[k].fd);
            if (idx[k] == 0)
                proc->outFd = -1;
            else
                proc->errFd = -1;
        }
    }
    return true;
}

bool proc_read_until(Proc *proc, const std::string &needle, int timeoutMs)
{
    // Only standard error is searched. An empty needle just collects output until the deadline and
    // then returns true.
    long long end = ZqNowMs() + timeoutMs;
    for (;;) {
        if (!needle.empty() && proc->err.find(needle) != std::string::npos)
            return true;
        long long left = end - ZqNowMs();
        if (left <= 0)
            return needle.empty();
        // Each poll waits at most 50 ms so the deadline is rechecked often. Once both pipes have
        // ended no more output can arrive, so the result is final.
        if (!pump(proc, static_cast<int>(left > 50 ? 50 : left)))
            return needle.empty() ? true : proc->err.find(needle) != std::string::npos;
    }
}

void proc_signal(Proc *proc, int sig)
{
    if (proc->pid > 0)
        kill(proc->pid, sig);
}

bool proc_wait(Proc *proc, int timeoutMs, ProcResult *result, bool killOnTimeout)
{
    long long end = ZqNowMs() + timeoutMs;
    int status = 0;
    bool done = false;
    while (!done) {
        // WNOHANG lets the loop keep reading the pipes while the child runs, so a child that fills
        // a pipe buffer is not left blocked.
        pid_t w = waitpid(proc->pid, &status, WNOHANG);
        if (w == proc->pid) {
            done = true;
            break;
        }
        long long left = end - ZqNowMs();
        if (left <= 0)
            break;
        // pump returns false once both pipes are closed, and the 5 ms sleep then keeps the loop
        // from spinning on waitpid.
        if (!pump(proc, static_cast<int>(left > 20 ? 20 : left)))
            usleep(5000);
    }
    if (!done) {
        // Without a kill the Proc is left as it is, with the child running and the pipes open, so
        // the caller can wait again.
        if (!killOnTimeout) {
            return false;
        }
        // SIGKILL cannot be caught, so the blocking waitpid that follows returns.
        kill(proc->pid, SIGKILL);
        waitpid(proc->pid, &status, 0);
    }
    // Collect what is left in the pipes, but do not wait for descendants
    // that may still hold them open.
    long long drainEnd = ZqNowMs() + 500;
    while ((proc->outFd >= 0 || proc->errFd >= 0) && ZqNowMs() < drainEnd)
        pump(proc, 20);
    if (proc->outFd >= 0) {
        close(proc->outFd);
        proc->outFd = -1;
    }
    if (proc->errFd >= 0) {
        close(proc->errFd);
        proc->errFd = -1;
    }
    proc->pid = -1;
    if (result) {
        result->timedOut = !done;
        result->out = proc->out;
        result->err = proc->err;
        // This mirrors the shell's status numbers; for example, SIGKILL (9) gives 137.
        if (!done)
            result->status = -1;
        else if (WIFEXITED(status))
            result->status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result->status = 128 + WTERMSIG(status);
    }
    return done;
}

ProcResult proc_run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    int timeoutMs, const std::string &dir)
{
    ProcResult r;
    Proc p;
    // A failed spawn reports status -1 with timedOut false, which tells it apart from a timeout.
    if (!proc_spawn(&p, argv, env, dir)) {
        r.status = -1;
        return r;
    }
    proc_wait(&p, timeoutMs, &r);
    return r;
}

std::vector<std::string> test_env(const std::string &display,
                                  const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    const char *path = getenv("PATH");
    // PATH and HOME fall back to fixed values when unset, and USER is passed only when set.
    env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
    const char *home = getenv("HOME");
    env.push_back(std::string("HOME=") + (home ? home : "/"));
    const char *user = getenv("USER");
    if (user)
        env.push_back(std::string("USER=") + user);
    if (!display.empty())
        env.push_back("DISPLAY=" + display);
    // The test servers' cookie.
    if (const char *authority = xserver_authority())
        env.push_back(std::string("XAUTHORITY=") + authority);
    // The extra entries come after the defaults and are added without checking for names already
    // present.
    for (auto &e : extra)
        env.push_back(e);
    return env;
}

std::vector<std::string> needed_libraries(const std::string &program)
{
    std::vector<std::string> needed;
    // readelf -d prints each dependency as a (NEEDED) line ending with the name in brackets, such
    // as [libc.so.6]; the text between [ and ] is taken.
    ProcResult r = proc_run({"/usr/bin/readelf", "-d", program}, test_env(""));
    if (r.status != 0)
        return needed;
    size_t at = 0;
    while ((at = r.out.find("(NEEDED)", at)) != std::string::npos) {
        size_t open = r.out.find('[', at);
        size_t close = open == std::string::npos ? open : r.out.find(']', open);
        if (close == std::string::npos)
            break;
        needed.push_back(r.out.substr(open + 1, close - open - 1));
        // Searching on from the closing bracket moves past the line just matched.
        at = close;
    }
    return needed;
}

pid_t listenerOnPort(int port)
{
    // The socket's inode from the kernel's table of IPv4 TCP sockets: local
    // address "XXXXXXXX:PPPP" (port in hex) in state 0A, listening.
    unsigned long inode = 0;
    FILE *table = fopen("/proc/net/tcp", "r");
    if (!table)
        return -1;
    char line[512];
    while (fgets(line, sizeof line, table)) {
        unsigned localPort = 0, state = 0;
        unsigned long node = 0;
        // The format skips the slot number, local address, remote address and port, the queue,
        // timer and retransmit columns, uid and timeout. It keeps the local port and state in hex
        // and the inode in decimal, and the header line fails to match.
        if (sscanf(line, " %*d: %*x:%x %*x:%*x %x %*s %*s %*s %*d %*d %lu", &localPort, &state, &node) == 3 &&
            static_cast<int>(localPort) == port && state == 0x0A) {
            inode = node;
            break;
        }
    }
    fclose(table);
    // No matching line leaves inode at 0.
    if (inode == 0)
        return -1;
    std::string target = "socket:[" + std::to_string(inode) + "]";
    DIR *proc = opendir("/proc");
    if (!proc)
        return -1;
    pid_t found = -1;
    while (found < 0) {
        struct dirent *entry = readdir(proc);
        if (!entry)
            break;
        char *end = nullptr;
        // Only entry names that are all digits and positive are processes, so names such as self
        // are skipped.
        long id = strtol(entry->d_name, &end, 10);
        if (*end != '\0' || id <= 0)
            continue;
        std::string fdDir = std::string("/proc/") + entry->d_name + "/fd";
        DIR *fds = opendir(fdDir.c_str());
        // fd directories that cannot be opened are skipped.
        if (!fds)
            continue;
        while (struct dirent *fd = readdir(fds)) {
            // The buffer is zeroed and read with one byte to spare because readlink does not
            // NUL-terminate. A link longer than 63 bytes is cut short and will not match.
            char link[64] = {};
            std::string path = fdDir + "/" + fd->d_name;
            ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
            // A socket descriptor's link reads socket:[inode], the same form as target.
            if (n > 0 && target == link) {
                found = static_cast<pid_t>(id);
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
}

std::string file_bytes(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return text;
    char buf[65536];
    size_t n;
    // Reads in 64 KiB chunks until fread returns 0, at end of file or on an error.
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}
