// dorvd: the terminal stand-in's launch daemon as a program. It serves one
// X display until SIGINT or SIGTERM, then withdraws from the display.
#include "dorvd.h"
#include "toolinfo.h"

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

volatile sig_atomic_t stop_ = 0;     // set by the signal handler, read by the pump loop
volatile sig_atomic_t serving_ = 0;  // the pump loop runs: its wait is to be ended

void on_stop(int)
{
    stop_ = 1;
    if (serving_)
        dorvd_wake();
}

const char usage[] = "usage: dorvd [-display name] [-wlo address] [-v]\n";

const char helpText[] =
    "usage: dorvd [-display name] [-wlo address] [-v]\n"
    "The launch daemon of the terminal stand-in: makes an X display look\n"
    "like a networked X terminal to dorv, runs the commands that dorv\n"
    "launches there on this machine, and serves until SIGINT or SIGTERM.\n"
    "  -display name   the X display to serve (default: DISPLAY)\n"
    "  -wlo address    publish address as _KAV_WLO_ADDRESS\n"
    "  -v              report windows, launches, signals and exit statuses\n"
    "                  on standard error\n"
    "  --help, --version\n"
    "Anyone who can reach the display can run commands as this user: see\n"
    "SECURITY in dorvd(1).\n";

} // namespace

int main(int argc, char **argv)
{
    const char *display = nullptr;
    DorvdOptions options;
    options.keepRecords = false;
    for (int i = 1; i < argc; i++) {
        if (tk_tool_info_option(argv[i], "dorvd", helpText))
            return 0;
        if (strcmp(argv[i], "-display") == 0 && i + 1 < argc)
            display = argv[++i];
        else if (strcmp(argv[i], "-wlo") == 0 && i + 1 < argc)
            options.wloAddress = argv[++i];
        else if (strcmp(argv[i], "-v") == 0)
            options.verbose = true;
        else {
            fputs(usage, stderr);
            return 2;
        }
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: the signal must end the pump's wait.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A host that vanishes must not take the daemon with it.
    signal(SIGPIPE, SIG_IGN);

    dorvd_keep_freed_memory();
    if (!dorvd_open(display, options))
        return 1;
    serving_ = 1;
    dorvd_run(&stop_);
    serving_ = 0;
    dorvd_close();
    if (options.verbose)
        fprintf(stderr, "dorvd: stopped\n");
    return 0;
}
