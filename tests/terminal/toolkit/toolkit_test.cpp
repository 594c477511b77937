// The toolkit's small pieces without X or a host: the texts for the
// host's error codes, and the exit status a shell reports for a wait status.
#include "rex_wire.h"
#include "rexerr.h"
#include "toolinfo.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(RexErrorTexts, EveryCodeTheHostSendsMapsBackToItsError)
{
    // Read the other way, the table gives the local error of every
    // code it sends (the host and this side run on the same system here).
    // A code that two host errors share (EAGAIN and EWOULDBLOCK) maps back
    // to the first.
    int checked = 0;
    for (const ErrMapEntry *e = errmap; e->peer != -1; e++) {
        SCOPED_TRACE(e->peer);
        EXPECT_EQ(rex_errno_of_code(e->peer), e->host);
        checked++;
    }
    EXPECT_GT(checked, 0);
}

TEST(RexErrorTexts, TextsOfCodes)
{
    struct Case {
        long code;
        std::string text;
    };
    const Case cases[] = {
        {17, strerror(EEXIST)},
        {10, strerror(ECHILD)},
        {2, strerror(ENOENT)},
        {35, strerror(EWOULDBLOCK)},
        {66, strerror(ENOTEMPTY)},
        {86, strerror(EPROTO)},
        {91, "an error the host could not translate (code 91)"},
        {92, "call not served by the host (code 92)"},
        {0, "host error code 0"},
        {67, "host error code 67"},
        {-5, "host error code -5"},
        {2147483647, "host error code 2147483647"},
    };
    for (const Case &c : cases) {
        char buf[128];
        EXPECT_EQ(std::string(tk_rexerr_text(c.code, buf, sizeof buf)), c.text) << c.code;
    }
    // A buffer too small for the text gets it cut, and terminated.
    char tiny[6];
    memset(tiny, 'x', sizeof tiny);
    EXPECT_EQ(std::string(tk_rexerr_text(67, tiny, sizeof tiny)), "host ");
}

TEST(ToolStatus, WaitStatusesAsAShellReportsThem)
{
    // Real wait statuses, from children that exit or are killed.
    struct Case {
        int exitCode;   // -1: killed by signal
        int signal;
        int expected;
    };
    const Case cases[] = {
        {0, 0, 0}, {3, 0, 3}, {255, 0, 255}, {-1, SIGKILL, 128 + SIGKILL}, {-1, SIGTERM, 128 + SIGTERM},
    };
    for (const Case &c : cases) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (c.exitCode < 0)
                raise(c.signal);
            _exit(c.exitCode < 0 ? 0 : c.exitCode);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(tk_tool_shell_status(status), c.expected) << c.exitCode << " " << c.signal;
    }
}

} // namespace
