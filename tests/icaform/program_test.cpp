// The built icaform program run as a web server runs it: CONTENT_LENGTH in
// a clean environment, the form on standard input, the document and the
// (always empty) standard error captured.
#include "fdio.h"
#include "proc.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string header = "Content-type: application/x-ica\r\n\r\n[dummy header]\r\n";

struct IcaRun {
    bool finished = false; // false: still running after the time limit, killed
    int status = -1;       // exit code, or 128 + signal
    std::string out;
    std::string err;
};

std::string temp_file(const std::string &contents)
{
    char path[] = "/tmp/icaform-test-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "";
    ZqWriteAll(fd, contents.data(), contents.size(), ZQ_NO_DEADLINE);
    close(fd);
    return path;
}

std::string slurp_and_remove(const std::string &path)
{
    std::string s;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        char buf[4096];
        ssize_t r;
        while ((r = read(fd, buf, sizeof buf)) > 0)
            s.append(buf, size_t(r));
        close(fd);
    }
    unlink(path.c_str());
    return s;
}

// Runs icaform with exactly env as its environment and stdinFd as its
// standard input; output goes to files so that no pipe can fill up.
IcaRun run_icaform(int stdinFd, const std::vector<std::string> &env)
{
    IcaRun run;
    std::string outPath = temp_file(""), errPath = temp_file("");
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    char *argv[] = {const_cast<char *>(ICAFORM_BIN), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_TRUNC);
        int err = open(errPath.c_str(), O_WRONLY | O_TRUNC);
        if (out < 0 || err < 0 || dup2(stdinFd, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        execve(ICAFORM_BIN, argv, envp.data());
        _exit(127);
    }
    int status = 0;
    // A generous limit: the program has nothing to wait for but its input.
    for (int waited = 0; pid > 0 && waited < 2000; waited++) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            run.finished = true;
            break;
        }
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    if (pid > 0 && !run.finished) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (run.finished)
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = slurp_and_remove(outPath);
    run.err = slurp_and_remove(errPath);
    return run;
}

// Standard input from a file holding input (its end is the end of input).
IcaRun run_with_file(const std::string &input, const std::vector<std::string> &env)
{
    std::string path = temp_file(input);
    int fd = open(path.c_str(), O_RDONLY);
    IcaRun run = run_icaform(fd, env);
    close(fd);
    unlink(path.c_str());
    return run;
}

TEST(IcaformProgram, WritesTheDocument)
{
    struct {
        std::vector<std::string> env;
        std::string input;
        std::string body; // what follows the section line
    } rows[] = {
        {{"CONTENT_LENGTH=7"}, "a=1&b=2", "a=1\r\nb=2\r\n"},
        {{"CONTENT_LENGTH=13"}, "x=hello+world", "x=hello world\r\n"},
        {{"CONTENT_LENGTH=3"}, "a=1xyz", "a=1\r\n"},
        {{"CONTENT_LENGTH=5"}, "t=a\r\nbc", "t=a\r\nb\r\n"}, // CR LF counts as one byte
        {{"CONTENT_LENGTH=4"}, "a=1\r\nb=2", "a=1\r\n\r\n"}, // ... also as the last one
        {{"CONTENT_LENGTH=4"}, "a=1\r", "a=1\r\r\n"},        // a final CR at the end of file
        {{"CONTENT_LENGTH=9"}, "a=1&b=\x1a" "2&c", "a=1\r\n"},
        {{"CONTENT_LENGTH=0"}, "a=1", ""},
        {{}, "a=1", ""},                                  // CONTENT_LENGTH not set
        {{"CONTENT_LENGTH=-1"}, "a=1", ""},
        {{"CONTENT_LENGTH=1000"}, std::string(1000, 'a'), ""},
        {{"CONTENT_LENGTH=40"}, "a=1&b=2", "a=1\r\nb=2\r\n"}, // input ends early
        // Nothing else in the environment matters.
        {{"CONTENT_LENGTH=3", "REQUEST_METHOD=GET", "QUERY_STRING=q=1"}, "a=1", "a=1\r\n"},
    };
    for (auto &r : rows) {
        IcaRun run = run_with_file(r.input, r.env);
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, header + r.body) << r.input;
        EXPECT_EQ(run.err, "");
    }
}

// A web server may keep the program's input open after the body: only the
// announced bytes are read, so the program ends without waiting for more.
// A final carriage return takes the line feed after it when that is there
// (CONTENT_LENGTH counts CR LF as one byte), and stays when it is not.
TEST(IcaformProgram, ReadsNoMoreThanAnnounced)
{
    struct {
        std::string input;
        std::string contentLength;
        std::string body;
    } rows[] = {
        {"a=1&b=2", "CONTENT_LENGTH=7", "a=1\r\nb=2\r\n"},
        {"a=1&b=2\r", "CONTENT_LENGTH=8", "a=1\r\nb=2\r\r\n"},   // no LF comes
        {"a=1\r\nb=2", "CONTENT_LENGTH=4", "a=1\r\n\r\n"},       // the value is "1\n"
        {"a=1\rb=2", "CONTENT_LENGTH=4", "a=1\r\r\n"},            // the next byte is no LF
    };
    for (auto &r : rows) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], r.input.data(), r.input.size()), ssize_t(r.input.size()));
        IcaRun run = run_icaform(p[0], {r.contentLength});
        close(p[0]);
        close(p[1]);
        ASSERT_TRUE(run.finished) << "icaform waited for input beyond " << r.contentLength;
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, header + r.body) << r.contentLength;
    }
}

// A web server may write the body in pieces: the program gathers the
// announced bytes across short reads and does not stop at the first one.
TEST(IcaformProgram, TakesAFormThatArrivesInPieces)
{
    std::string form = "a=1&b=" + std::string(200, 'x') + "&c=3";
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t writer = fork();
    if (writer == 0) {
        // Three pieces with pauses between them, the pipe held open after.
        close(p[0]);
        size_t cut[] = {0, 5, 100, form.size()};
        for (int i = 0; i < 3; i++) {
            if (write(p[1], form.data() + cut[i], cut[i + 1] - cut[i]) < 0)
                _exit(1);
            struct timespec ts = {0, 50 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        pause();
        _exit(0);
    }
    ASSERT_GT(writer, 0);
    IcaRun run = run_icaform(p[0], {"CONTENT_LENGTH=" + std::to_string(form.size())});
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    close(p[0]);
    close(p[1]);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, header + "a=1\r\nc=3\r\n"); // b's value is over the limit
}

// Hostile input: very long, every byte value, escapes cut at the end.
TEST(IcaformProgram, SurvivesHostileInput)
{
    std::string all;
    for (int round = 0; round < 4; round++)
        for (int b = 0; b < 256; b++)
            all += char(b);
    std::string longForm;
    while (longForm.size() < 1000000)
        longForm += "a=%41%4&b=%%=&&==+%00%0A\r\n";
    struct {
        std::string contentLength;
        std::string input;
    } rows[] = {
        {"1000000", longForm},
        {"999", longForm},
        {"256", all},
        {"999", all},
        {"999", std::string(all.rbegin(), all.rend())},
        {"999", std::string(999, '%')},
        {"999", std::string(999, '=')},
        {"999", std::string(999, '&')},
        {"999", "x=" + std::string(997, '\n')},
        {"999", "x=" + std::string(997, '\r')},
        {"5", "x=%4"},
        {"4", "x=%"},
        {"2147483648", "a=1"},
        {"-2147483649", "a=1"},
    };
    for (auto &r : rows) {
        IcaRun run = run_with_file(r.input, {"CONTENT_LENGTH=" + r.contentLength});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.status, 0) << "CONTENT_LENGTH " << r.contentLength;
        EXPECT_EQ(run.err, "");
        ASSERT_EQ(run.out.compare(0, header.size(), header), 0);
        // Each written field has a name with its "=" and a value; its line
        // at most doubles its bytes (line feeds) and adds CR LF.
        EXPECT_LE(run.out.size(), header.size() + 3 * 999);
    }
}

// A document that could not be written is not reported as written.
TEST(IcaformProgram, FailedWriteGivesStatusOne)
{
    ProcResult r = proc_run({"/bin/sh", "-c", "exec \"$0\" </dev/null >/dev/full", ICAFORM_BIN},
                            {"CONTENT_LENGTH=0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
}

TEST(IcaformProgram, NeedsOnlyTheCLibrary)
{
#ifdef DORV_SANITIZED
    GTEST_SKIP() << "the sanitizer build links the checkers' run-time libraries; "
                    "the ordinary build is the one checked";
#endif
    EXPECT_EQ(needed_libraries(ICAFORM_BIN), std::vector<std::string>{"libc.so.6"});
}

} // namespace
