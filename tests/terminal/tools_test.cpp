// The terminal tools' own face: --help and --version in the usual form,
// and the texts that dorvrex gives for the host's error codes, checked
// against the host's own table of codes.
#include "proc.h"
#include "rex_sys.h"
#include "rexerr.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Tool {
    const char *name;
    const char *path;
};

const Tool tools[] = {
    {"dorvd", DORVD_BIN},
    {"dorvrex", DORVREX_BIN},
    {"dorvcp", DORVCP_BIN},
    {"dorvhcmd", DORVHCMD_BIN},
};

TEST(TerminalTools, HelpAndVersionGoToStandardOutputWithStatus0)
{
    // No display and no host window: these need neither.
    for (const Tool &t : tools) {
        SCOPED_TRACE(t.name);
        ProcResult r = proc_run({t.path, "--version"}, {"PATH=/usr/bin:/bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(t.name) + " (dorv) " DORV_VERSION_STRING "\n");
        EXPECT_EQ(r.err, "");

        r = proc_run({t.path, "--help"}, {"PATH=/usr/bin:/bin"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(std::string("usage: ") + t.name + " ", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--help, --version\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST(TerminalTools, UsageErrorsStillGoToStandardError)
{
    struct Case {
        std::vector<std::string> argv;
        int status;
    };
    const Case cases[] = {
        {{DORVD_BIN, "--helpme"}, 2},
        {{DORVREX_BIN, "--versions"}, 2},
        {{DORVCP_BIN, "-w"}, 1},
        {{DORVHCMD_BIN, "--bogus", "x"}, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
        ProcResult r = proc_run(c.argv, {"PATH=/usr/bin:/bin"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
    }
}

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
        EXPECT_EQ(std::string(rexerr_text(c.code, buf, sizeof buf)), c.text) << c.code;
    }
    // A buffer too small for the text gets it cut, and terminated.
    char tiny[6];
    memset(tiny, 'x', sizeof tiny);
    EXPECT_EQ(std::string(rexerr_text(67, tiny, sizeof tiny)), "host ");
}

} // namespace
