// Process calls and the SIGCHLD dispositions they leave behind.
#include "rexsys_support.h"

#include "rex_sys.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Stands in for the host program's SIGCHLD handler; unlike the real one it
// collects nothing, so the tests decide who waits for each child.
static volatile sig_atomic_t handlerRuns;
static void counting_handler(int) { handlerRuns = handlerRuns + 1; }

static void set_disposition(void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGCHLD, &sa, nullptr), 0);
}

static void (*disposition())(int)
{
    struct sigaction sa;
    sigaction(SIGCHLD, nullptr, &sa);
    return sa.sa_handler;
}

class RexSysProc : public ::testing::Test {
protected:
    struct sigaction saved;
    void SetUp() override
    {
        sigaction(SIGCHLD, nullptr, &saved);
        set_disposition(SIG_DFL);
        ignore_SIGCHLD = 0;
        memset(&sigstat2, 0, sizeof sigstat2);
    }
    void TearDown() override
    {
        sigaction(SIGCHLD, &saved, nullptr);
        ignore_SIGCHLD = 0;
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
};

// The wait status of a child started by a call, collected by the test.
static int collect(pid_t pid)
{
    int status = -1;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

// Runs a starting call with standard error going to a file, and returns
// what the call's child wrote there once it has ended.
struct Started {
    Bytes reply;
    int status = -1;
    std::string err;
};
static Started start_capturing_stderr(const Bytes &req)
{
    Started s;
    char path[] = "/tmp/rexsys-stderr-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    unlink(path);
    fflush(stderr);
    int keep = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    s.reply = call(req);
    dup2(keep, STDERR_FILENO);
    close(keep);
    if (s.reply.size() == 9 && s.reply[0] == 0)
        s.status = collect(be32(s.reply, 1));
    char text[256];
    ssize_t n = pread(fd, text, sizeof text, 0);
    if (n > 0)
        s.err.assign(text, static_cast<size_t>(n));
    close(fd);
    return s;
}

TEST_F(RexSysProc, SystemRepliesWaitStatusFromEveryDisposition)
{
    // Ignored SIGCHLD would let the kernel reap the shell; the call must
    // still see its status, and leave the disposition it found.
    void (*const starts[])(int) = {SIG_DFL, counting_handler, SIG_IGN};
    for (auto start : starts) {
        set_disposition(start);
        EXPECT_EQ(call(request(SYSCALL_SYSTEM, {"exit 3"})), (Bytes{0, 0, 0, 0x03, 0x00}));
        EXPECT_EQ(disposition(), start);
        EXPECT_EQ(ignore_SIGCHLD, 0);
    }
}

TEST_F(RexSysProc, SystemOfMissingCommandStillSucceeds)
{
    Bytes r = call(request(SYSCALL_SYSTEM, {"exec /nonexistent/command 2>/dev/null"}));
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], 0);
    int status = be32(r, 1);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST_F(RexSysProc, ForkExecOfMissingPathChildFails)
{
    Started s = start_capturing_stderr(request(SYSCALL_FORKEXEC, {"/nonexistent/prog", 1, "prog"}));
    ASSERT_EQ(s.reply.size(), 9u);
    EXPECT_EQ(s.reply[0], 0);
    EXPECT_GT(be32(s.reply, 1), 0);
    ASSERT_TRUE(WIFEXITED(s.status));
    EXPECT_EQ(WEXITSTATUS(s.status), 127);
    EXPECT_EQ(s.err, "FATAL ERROR\n");
}

TEST_F(RexSysProc, OnlyForkExecVpSearchesPath)
{
    ASSERT_NE(getenv("PATH"), nullptr);
    Started plain = start_capturing_stderr(request(SYSCALL_FORKEXEC, {"sh", 3, "sh", "-c", "exit 4"}));
    ASSERT_TRUE(WIFEXITED(plain.status));
    EXPECT_EQ(WEXITSTATUS(plain.status), 127);
    EXPECT_EQ(plain.err, "FATAL ERROR\n");

    Started searched =
        start_capturing_stderr(request(SYSCALL_FORKEXECVP, {"sh", 3, "sh", "-c", "exit 4"}));
    ASSERT_EQ(searched.reply.size(), 9u);
    ASSERT_TRUE(WIFEXITED(searched.status));
    EXPECT_EQ(WEXITSTATUS(searched.status), 4);
    EXPECT_EQ(searched.err, "");
}

TEST_F(RexSysProc, ArgumentsReachTheProgram)
{
    // sh -c 'exit $#' zero a b: $0 is "zero", two positional arguments.
    Bytes r = call(request(SYSCALL_FORKEXEC, {"/bin/sh", 5, "sh", "-c", "exit $#", "zero", "a b"}));
    ASSERT_EQ(r.size(), 9u);
    int status = collect(be32(r, 1));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    r = call(request(SYSCALL_FORKEXEC, {"/bin/sh", 6, "sh", "-c", "exit $#", "zero", "a", "b"}));
    ASSERT_EQ(r.size(), 9u);
    status = collect(be32(r, 1));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST_F(RexSysProc, CountZeroStartsWithoutArguments)
{
    Started s = start_capturing_stderr(request(SYSCALL_FORKEXEC, {"/bin/true", 0}));
    ASSERT_EQ(s.reply.size(), 9u);
    EXPECT_EQ(s.reply[0], 0);
    ASSERT_TRUE(WIFEXITED(s.status));
    EXPECT_EQ(WEXITSTATUS(s.status), 0);
    EXPECT_EQ(s.err, "");
}

TEST_F(RexSysProc, CountZeroRunsScriptWithoutInterpreterLine)
{
    // The library hands a file without "#!" to the shell, building a new
    // vector from the one it was given: that vector must exist.
    char path[] = "/tmp/rexsys-script-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "exit 6\n", 7), 7);
    close(fd);
    ASSERT_EQ(chmod(path, 0755), 0);
    Started s = start_capturing_stderr(request(SYSCALL_FORKEXECVP, {path, 0}));
    unlink(path);
    ASSERT_EQ(s.reply.size(), 9u);
    ASSERT_TRUE(WIFEXITED(s.status)) << "status " << s.status;
    EXPECT_EQ(WEXITSTATUS(s.status), 6);
}

// A child that runs until the test writes a line into a pipe it inherits.
struct Held {
    pid_t pid = -1;
    int release = -1;
};
static Held start_held_child(int exitCode)
{
    Held h;
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::string script = "read x <&" + std::to_string(fds[0]) + "; exit " + std::to_string(exitCode);
    Bytes r = call(request(SYSCALL_FORKEXEC, {"/bin/sh", 3, "sh", "-c", script}));
    close(fds[0]);
    h.release = fds[1];
    EXPECT_EQ(r.size(), 9u);
    if (r.size() == 9)
        h.pid = be32(r, 1);
    return h;
}

TEST_F(RexSysProc, WaitPidNoHangThenCollect)
{
    Held h = start_held_child(7);
    ASSERT_GT(h.pid, 0);

    Bytes r = call(request(SYSCALL_WAITPID, {h.pid, WNOHANG}));
    EXPECT_EQ(r, Bytes(17, 0));   // status 0, pid 0, eight bytes not written
    EXPECT_EQ(disposition(), SIG_IGN);
    EXPECT_EQ(sigstat2.sa_handler, SIG_DFL);

    // Left ignored, SIGCHLD would have the kernel reap the child when it
    // ends; the host program's handler is put back before releasing it.
    set_disposition(counting_handler);
    ASSERT_EQ(write(h.release, "\n", 1), 1);
    close(h.release);

    r = call(request(SYSCALL_WAITPID, {h.pid, 0}));
    ASSERT_EQ(r.size(), 17u);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(be32(r, 1), 0x700);
    EXPECT_EQ(be32(r, 5), h.pid);
    EXPECT_EQ(disposition(), SIG_IGN);
    EXPECT_EQ(sigstat2.sa_handler, counting_handler);
}

TEST_F(RexSysProc, WaitPidBlocksForRunningChild)
{
    // The child is normally still running when the wait starts; with
    // SIGCHLD ignored during the wait it would vanish and the wait fail.
    set_disposition(counting_handler);
    Bytes r = call(request(SYSCALL_FORKEXEC, {"/bin/sh", 3, "sh", "-c", "sleep 0.5; exit 5"}));
    ASSERT_EQ(r.size(), 9u);
    pid_t pid = be32(r, 1);

    r = call(request(SYSCALL_WAITPID, {pid, 0}));
    ASSERT_EQ(r.size(), 17u);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(be32(r, 1), 0x500);
    EXPECT_EQ(be32(r, 5), pid);
}

TEST_F(RexSysProc, WaitPidWithoutChildFails)
{
    set_disposition(counting_handler);
    EXPECT_EQ(call(request(SYSCALL_WAITPID, {-1, 0})), error_reply(10));
    EXPECT_EQ(disposition(), SIG_IGN);
    EXPECT_EQ(sigstat2.sa_handler, counting_handler);
    EXPECT_EQ(ignore_SIGCHLD, 0);
}

TEST_F(RexSysProc, SigchldStateSequence)
{
    const Bytes ok{0};
    set_disposition(counting_handler);

    EXPECT_EQ(call(request(SYSCALL_SIGCHLDIGNORE, {1})), ok);
    EXPECT_EQ(disposition(), SIG_IGN);
    EXPECT_EQ(ignore_SIGCHLD, 1);
    EXPECT_EQ(sigstat2.sa_handler, counting_handler);

    // Asking again for the state it is in changes nothing.
    EXPECT_EQ(call(request(SYSCALL_SIGCHLDIGNORE, {-5})), ok);
    EXPECT_EQ(ignore_SIGCHLD, 1);
    EXPECT_EQ(sigstat2.sa_handler, counting_handler);

    EXPECT_EQ(call(request(SYSCALL_SIGCHLDIGNORE, {0})), ok);
    EXPECT_EQ(disposition(), counting_handler);
    EXPECT_EQ(ignore_SIGCHLD, 0);
    EXPECT_EQ(call(request(SYSCALL_SIGCHLDIGNORE, {0})), ok);
    EXPECT_EQ(disposition(), counting_handler);
    EXPECT_EQ(ignore_SIGCHLD, 0);

    // Ignoring, then a wait: the wait saves "ignore" over the handler, so
    // stopping the ignoring leaves SIGCHLD ignored with the flag back at 0.
    EXPECT_EQ(call(request(SYSCALL_SIGCHLDIGNORE, {1})), ok);
    EXPECT_EQ(call(request(SYSCALL_WAITPID, {-1, WNOHANG})), error_reply(10));
    EXPECT_EQ(disposition(), SIG_IGN);
    EXPECT_EQ(ignore_SIGCHLD, 1);
    EXPECT_EQ(sigstat2.sa_handler, SIG_IGN);
    EXPECT_EQ(call(request(SYSCALL_SIGCHLDIGNORE, {0})), ok);
    EXPECT_EQ(disposition(), SIG_IGN);
    EXPECT_EQ(ignore_SIGCHLD, 0);

    // From "ignored, flag 0" a request to ignore saves "ignore".
    EXPECT_EQ(call(request(SYSCALL_SIGCHLDIGNORE, {1})), ok);
    EXPECT_EQ(disposition(), SIG_IGN);
    EXPECT_EQ(ignore_SIGCHLD, 1);
    EXPECT_EQ(sigstat2.sa_handler, SIG_IGN);

    // A shell command in between leaves all of it as it was.
    EXPECT_EQ(call(request(SYSCALL_SYSTEM, {"exit 0"})), Bytes(5, 0));
    EXPECT_EQ(disposition(), SIG_IGN);
    EXPECT_EQ(ignore_SIGCHLD, 1);
}

TEST_F(RexSysProc, GetUid)
{
    Bytes r = call(request(SYSCALL_GETUID));
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[0], 0);
    EXPECT_EQ(static_cast<uid_t>(be32(r, 1)), getuid());
}
