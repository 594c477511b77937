// dorvrex: makes one rex call on the host from the terminal side. Run as
// (or by) the command that dorv launched, it finds the host program's window
// in KAVZQ_DORV_WID and the launch daemon through _KAV_DORVD_WID on the root
// window, asks the daemon's rex client to make the call, and prints the
// reply. Exit status: for system the command's own status as a shell
// reports it; otherwise 0 for a success reply and 1 for an error reply
// (whose error text goes to standard error); 2 when there was no reply or
// the command line is wrong.
#include "hostwin.h"
#include "rexcalls.h"
#include "rexctl.h"
#include "rexerr.h"
#include "toolinfo.h"
#include "zq.h"

#include <X11/Xatom.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <vector>

enum { REPLY_MAX = REX_MAX_REPLY, REQUEST_MAX = REX_MAX_REQUEST };

// Shown for --help on standard output, and for a usage error on standard
// error.
static const char helpText[] =
    "usage: dorvrex [-v] [-t seconds] call [arguments]\n"
    "Makes one remote system call on the host that launched this command,\n"
    "through dorv's rex channel, and prints the reply.\n"
    "  -v          also show the request and reply bytes on standard error\n"
    "  -t seconds  wait this long for the reply (1 to 600, default 30)\n"
    "  --help, --version\n"
    "Calls:\n"
    "  system 'shell command'        run a command through the host's shell\n"
    "  forkexec PATH ARG0 [ARG...]   start a program (path used as given)\n"
    "  forkexecvp NAME ARG0 [ARG...] start a program (name searched in PATH)\n"
    "  waitpid PID [OPTIONS|nohang]  wait for a child of the host program\n"
    "  sigchldignore 0|1             stop or start ignoring SIGCHLD on the host\n"
    "  getuid                        the host program's user id\n"
    "  getcwd [SIZE]                 the host program's working directory\n"
    "  mkdir PATH MODE               make a directory (MODE in octal)\n"
    "  raw HEX...                    send these request bytes, print the reply in hex\n"
    "Exit status: with system the command's own status (128 + N when signal N\n"
    "ended it); with the other calls 0 on success, 1 when the host reports an\n"
    "error (its text goes to standard error); 2 for no reply or a usage error.\n";

static int usage(void)
{
    fputs(helpText, stderr);
    return 2;
}

static bool parse_long(const char *text, int base, long *value)
{
    if (text == nullptr || *text == 0)
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, base);
    if (errno != 0 || *end != 0)
        return false;
    *value = v;
    return true;
}

static bool parse_hex(int argc, char **argv, std::vector<unsigned char> *out)
{
    std::string digits;
    for (int i = 0; i < argc; i++)
        for (const char *p = argv[i]; *p != 0; p++)
            if (*p != ' ' && *p != ':' && *p != ',')
                digits.push_back(*p);
    if (digits.empty() || digits.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char pair[3] = {digits[i], digits[i + 1], 0};
        char *end = nullptr;
        unsigned long v = strtoul(pair, &end, 16);
        if (*end != 0 || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ')
            return false;
        out->push_back(static_cast<unsigned char>(v));
    }
    return true;
}

// The exit status a shell would report for a wait status that the host's
// system() returned. -1 means the host could not run the shell at all;
// that is reported like a command that could not be started.
static int system_exit_status(long status)
{
    if (status == -1)
        return 127;
    return tk_tool_shell_status(static_cast<int>(status));
}

static void print_wait_status(long status)
{
    printf("wait status 0x%lx", static_cast<unsigned long>(status) & 0xFFFFFFFFUL);
    int s = static_cast<int>(status);
    if (status == -1)
        printf(" (failed)");
    else if (WIFEXITED(s))
        printf(" (exit %d)", WEXITSTATUS(s));
    else if (WIFSIGNALED(s))
        printf(" (signal %d)", WTERMSIG(s));
}

// A call as the command line names it, its arguments checked.
struct Plan {
    std::string_view call;          // argv[0]
    int argc = 0;                   // the call's arguments, from argv[1]
    char **argv = nullptr;
    int32_t a = 0, b = 0;           // its numbers
    std::vector<unsigned char> raw; // the request bytes of raw
};

// What a success reply told.
struct Answer {
    int32_t words[2] = {0, 0};
    std::string text;
};

// Reads the call named in argv[0] and its arguments; false on a usage
// error.
static bool plan_call(int argc, char **argv, Plan *plan)
{
    std::string_view call = argv[0];
    plan->call = call;
    plan->argc = argc - 1;
    plan->argv = argv + 1;
    long a = 0, b = 0;
    if (call == "system" && argc == 2) {
    } else if ((call == "forkexec" || call == "forkexecvp") && argc >= 2) {
    } else if (call == "waitpid" && (argc == 2 || argc == 3)) {
        if (!parse_long(argv[1], 10, &a))
            return false;
        if (argc == 3 && std::string_view(argv[2]) == "nohang")
            b = WNOHANG;
        else if (argc == 3 && !parse_long(argv[2], 0, &b))
            return false;
    } else if (call == "sigchldignore" && argc == 2) {
        if (!parse_long(argv[1], 10, &a))
            return false;
    } else if (call == "getuid" && argc == 1) {
    } else if (call == "getcwd" && (argc == 1 || argc == 2)) {
        a = REPLY_MAX - 2;
        if (argc == 2 && !parse_long(argv[1], 10, &a))
            return false;
    } else if (call == "mkdir" && argc == 3) {
        if (!parse_long(argv[2], 8, &a))
            return false;
    } else if (call == "raw" && argc >= 2) {
        return parse_hex(argc - 1, argv + 1, &plan->raw) && plan->raw.size() <= REQUEST_MAX;
    } else {
        return false;
    }
    plan->a = static_cast<int32_t>(a);
    plan->b = static_cast<int32_t>(b);
    return true;
}

// Makes the planned call (not raw) through carry.
static TkRexResult make_call(const Plan &p, const TkRexCarrier &carry, Answer *answer)
{
    int32_t *w = answer->words;
    if (p.call == "system")
        return tk_rex_system(carry, p.argv[0], &w[0]);
    if (p.call == "forkexec" || p.call == "forkexecvp")
        return tk_rex_forkexec(carry, p.call == "forkexecvp", p.argv[0], p.argc - 1,
                                   p.argv + 1, &w[0]);
    if (p.call == "waitpid")
        return tk_rex_waitpid(carry, p.a, p.b, &w[0], &w[1]);
    if (p.call == "sigchldignore")
        return tk_rex_sigchldignore(carry, p.a);
    if (p.call == "getuid")
        return tk_rex_getuid(carry, &w[0]);
    if (p.call == "getcwd")
        return tk_rex_getcwd(carry, p.a, &answer->text);
    return tk_rex_mkdir(carry, p.argv[0], p.a);
}

static void print_bytes(const std::vector<unsigned char> &bytes)
{
    for (size_t i = 0; i < bytes.size(); i++)
        printf("%s%02x", i > 0 ? " " : "", bytes[i]);
    printf("\n");
}

// Prints the success reply of the call in a readable form.
static void print_success(std::string_view call, const Answer &answer)
{
    const int32_t *w = answer.words;
    if (call == "system") {
        print_wait_status(w[0]);
        printf("\n");
    } else if (call == "forkexec" || call == "forkexecvp") {
        printf("pid %ld\n", static_cast<long>(w[0]));
    } else if (call == "waitpid") {
        printf("pid %ld ", static_cast<long>(w[1]));
        print_wait_status(w[0]);
        printf("\n");
    } else if (call == "getuid") {
        printf("uid %ld\n", static_cast<long>(w[0]));
    } else if (call == "getcwd") {
        printf("%s\n", answer.text.c_str());
    } else {
        printf("ok\n");
    }
}

static void show_bytes(const char *label, const unsigned char *p, int n)
{
    fprintf(stderr, "%s:", label);
    for (int i = 0; i < n; i++)
        fprintf(stderr, " %02x", p[i]);
    fprintf(stderr, "\n");
}

int main(int argc, char **argv)
{
    int first = 1;
    long timeoutSec = 30;
    bool verbose = false;
    while (first < argc && argv[first][0] == '-') {
        if (tk_tool_info_option(argv[first], "dorvrex", helpText))
            return 0;
        if (strcmp(argv[first], "-v") == 0) {
            verbose = true;
            first++;
        } else if (strcmp(argv[first], "-t") == 0 && first + 1 < argc) {
            if (!parse_long(argv[first + 1], 10, &timeoutSec) || timeoutSec < 1 ||
                timeoutSec > 600)
                return usage();
            first += 2;
        } else {
            return usage();
        }
    }
    if (first >= argc)
        return usage();
    Plan plan;
    if (!plan_call(argc - first, argv + first, &plan))
        return usage();

    unsigned long hostWindow = 0;
    if (!tk_tool_parse_window(getenv("KAVZQ_DORV_WID"), &hostWindow)) {
        fprintf(stderr, "dorvrex: KAVZQ_DORV_WID does not name the host's window\n");
        return 2;
    }
    const char *displayName = getenv("DISPLAY");
    Display *display = XOpenDisplay(displayName);
    if (display == nullptr) {
        fprintf(stderr, "dorvrex: cannot open display %s\n", displayName ? displayName : "");
        return 2;
    }
    Atom daemonAtom = XInternAtom(display, AtomNames[ZQ_DORVD_WID], False);
    unsigned long daemonWindow = 0;
    if (ZqGetPropertyItem32(display, DefaultRootWindow(display), daemonAtom, False, XA_INTEGER,
                            &daemonWindow) < 1)
        daemonWindow = 0;
    // The socket is named after the display as this connection sees it.
    std::string name = DisplayString(display);
    XCloseDisplay(display);
    if (daemonWindow == 0) {
        fprintf(stderr, "dorvrex: no launch daemon on the display\n");
        return 2;
    }

    // The request goes through the daemon; the reply's bytes are kept,
    // to be shown as they came when they do not read as the call's.
    std::vector<unsigned char> reply;
    TkRexCarrier carry = [&](const unsigned char *request, int length, unsigned char *into,
                             int cap) {
        if (verbose)
            show_bytes("request", request, length);
        int n = tk_rexctl_call_display(name.c_str(), daemonWindow, hostWindow, request, length, into,
                                    cap, static_cast<int>(timeoutSec * 1000));
        if (n >= 1) {
            reply.assign(into, into + (n < cap ? n : cap));
            if (verbose)
                show_bytes("reply", into, n);
        }
        return n;
    };
    if (plan.call == "raw") {
        TkRexResult r = tk_rex_raw(carry, plan.raw.data(), static_cast<int>(plan.raw.size()));
        if (r.end == TK_REX_NO_REPLY) {
            fprintf(stderr, "dorvrex: no reply from the host\n");
            return 2;
        }
        print_bytes(reply);
        return r.end == TK_REX_ERROR ? 1 : 0;
    }
    Answer answer;
    TkRexResult r = make_call(plan, carry, &answer);
    if (r.end == TK_REX_TOO_LONG)
        return usage();
    if (r.end == TK_REX_NO_REPLY) {
        fprintf(stderr, "dorvrex: no reply from the host\n");
        return 2;
    }
    // A reply of another status, or one that does not read as its call
    // promises, is shown as it came.
    if (r.end == TK_REX_MALFORMED) {
        print_bytes(reply);
        return 0;
    }
    if (r.end == TK_REX_ERROR) {
        if (r.hasCode) {
            char text[128];
            // The call and its first argument, as a command's own error
            // messages name what they failed on.
            fprintf(stderr, "dorvrex: %s%s%s: %s\n", argv[first], first + 1 < argc ? " " : "",
                    first + 1 < argc ? argv[first + 1] : "",
                    tk_rexerr_text(r.code, text, sizeof text));
        } else {
            print_bytes(reply);
        }
        return 1;
    }
    print_success(plan.call, answer);
    if (plan.call == "system") {
        int32_t waitStatus = answer.words[0];
        if (waitStatus == -1)
            fprintf(stderr, "dorvrex: system: the host could not run its shell\n");
        return system_exit_status(waitStatus);
    }
    return 0;
}
