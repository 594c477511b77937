// The terminal tools' own face: --help and --version in the usual form,
// and usage errors.
#include "proc.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Each entry pairs the program name that must open the --version and --help output with the binary
// the test runs.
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
        // For dorvd the whole output must be "dorvd (dorv) ", then the version string and one
        // newline; the same check is made for each of the four tools.
        EXPECT_EQ(r.out, std::string(t.name) + " (dorv) " DORV_VERSION_STRING "\n");
        EXPECT_EQ(r.err, "");

        r = proc_run({t.path, "--help"}, {"PATH=/usr/bin:/bin"});
        EXPECT_EQ(r.status, 0);
        // rfind starting at position 0 can only match at the very start, so this checks that the
        // text begins with "usage: <name> " and not merely that it contains it.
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
    // The expected status varies by tool: dorvcp answers an unknown option with 1, the other three
    // with 2.
    const Case cases[] = {
        {{DORVD_BIN, "--helpme"}, 2},
        {{DORVREX_BIN, "--versions"}, 2},
        {{DORVCP_BIN, "-w"}, 1},
        {{DORVHCMD_BIN, "--bogus", "x"}, 2},
    };
    for (const Case &c : cases) {
        // Traces the binary path and its first argument, enough to tell the cases apart.
        SCOPED_TRACE(c.argv[0] + " " + c.argv[1]);
        ProcResult r = proc_run(c.argv, {"PATH=/usr/bin:/bin"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("usage"), std::string::npos) << r.err;
    }
}

} // namespace
