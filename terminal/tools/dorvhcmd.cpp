// dorvhcmd: asks the host program that launched this command to start a
// program on the host. The host's window comes from KAVZQ_DORV_WID, the
// display from DISPLAY, both as the host published them.
#include "hostreq.h"
#include "hostwin.h"
#include "toolinfo.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Asks the host to start one program. main parses the -e and -t options, builds the argument
// vector, sends one request to the host's window through tk_hostreq_send, and maps the result to
// an exit status. Option parsing stops at the first argument not starting with '-', or just after
// "--", and --help and --version are answered there too. Any X error while the request is under
// way ends the command through on_x_error.
const char usage[] =
    "usage: dorvhcmd [-t seconds] [-e NAME=VALUE]... PROGRAM [ARG0 [ARG...]]\n";

const char helpText[] =
    "usage: dorvhcmd [-t seconds] [-e NAME=VALUE]... PROGRAM [ARG0 [ARG...]]\n"
    "Asks the dorv that launched this command to start PROGRAM on the host,\n"
    "with the argument vector ARG0 ARG... (by default just PROGRAM) and an\n"
    "environment of exactly the -e entries. A PROGRAM without a slash is\n"
    "searched along the PATH given with -e.\n"
    "  -e NAME=VALUE  one entry of the program's environment\n"
    "  -t seconds     wait this long for the host to take the request\n"
    "                 (default 10)\n"
    "  --help, --version\n"
    "Exit status: 0 when the host took the request, 1 when it did not, 2 for\n"
    "a usage error. The program's own outcome is not reported.\n";

// Exits with status 1 at once, so control never returns into the request after the window has
// gone.
int on_x_error(Display *, XErrorEvent *event)
{
    fprintf(stderr, "dorvhcmd: the host window is gone (X error %d)\n", event->error_code);
    exit(1);
}

// A whole number that fits (decimal, or hex after 0x), else false.
bool parse_number(const char *text, unsigned long max, unsigned long *value)
{
    // A leading '-' is refused because strtoul would accept a negative number and wrap it to a
    // huge value.
    if (!text || !*text || *text == '-')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 0);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    *value = v;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> env;
    unsigned long seconds = 10;
    int i = 1;
    // A bare "-" also counts as an option here, and is refused as a usage error.
    for (; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        }
        if (tk_tool_info_option(argv[i], "dorvhcmd", helpText))
            return 0;
        // An -e entry needs an '=' somewhere in it; -t is capped at 86400 seconds. A flag with no
        // value after it falls to the usage error.
        if (strcmp(argv[i], "-e") == 0 && i + 1 < argc && strchr(argv[i + 1], '=')) {
            env.push_back(argv[++i]);
        } else if (strcmp(argv[i], "-t") == 0 && i + 1 < argc &&
                   parse_number(argv[i + 1], 86400, &seconds)) {
            i++;
        } else {
            fputs(usage, stderr);
            return 2;
        }
    }
    if (i >= argc) {
        fputs(usage, stderr);
        return 2;
    }
    std::string program = argv[i];
    std::vector<std::string> vector;
    for (int j = i + 1; j < argc; j++)
        vector.push_back(argv[j]);
    // With no ARG0 given, the vector is just PROGRAM, as the help text says.
    if (vector.empty())
        vector.push_back(program);

    unsigned long window = 0;
    if (!tk_tool_parse_window(getenv("KAVZQ_DORV_WID"), &window)) {
        fprintf(stderr, "dorvhcmd: KAVZQ_DORV_WID does not name a window\n");
        return 1;
    }
    Display *display = tk_tool_open_display(nullptr);
    if (!display) {
        fprintf(stderr, "dorvhcmd: cannot open display %s\n", XDisplayName(nullptr));
        return 1;
    }
    XSetErrorHandler(on_x_error);
    HostReqResult r = tk_hostreq_send(display, static_cast<Window>(window), program, vector, env,
                                   static_cast<int>(seconds * 1000));
    XCloseDisplay(display);
    switch (r) {
    case HOSTREQ_TAKEN:
        return 0;
    case HOSTREQ_BUSY:
        fprintf(stderr, "dorvhcmd: an earlier request is still pending\n");
        return 1;
    case HOSTREQ_TIMEOUT:
        fprintf(stderr, "dorvhcmd: the host did not take the request\n");
        return 1;
    default:
        fprintf(stderr, "dorvhcmd: cannot send the request\n");
        return 1;
    }
}
