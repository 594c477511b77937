// Start-up of dorv: the command line, the connection to the terminal's X
// server, the daemon lookup, the access method and the environment that the
// command will receive.
#include "dorv.h"
#include "zq.h"

#include <X11/Xatom.h>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern char **environ;

// The release number, major.minor.patch, from the project version (CMake).
#ifndef DORV_RELEASE
#error "DORV_RELEASE must be defined by the build"
#endif

DorvRun dorvRun;   // filled here, read by the launch, the loop and host commands

static const char usageText1[] = "%s : usage : %s [-display \"name:0.0\"] ";
static const char usageText2[] = "\n                    [-version]";
static const char usageText3[] =
    "\n                    [-access \"tftp\"|\"nfs\"|\"nfs/tftp\"|\"dap\"|\"wlo\"|\"dorv\"] ";
static const char usageText4[] = "\n                    [-zqenv \"name=value [name=value]\"] ";
static const char usageText5[] = "\n                    [-timeout minutes] ";
static const char usageText6[] = "command [arg...]\n";

void usage(int, char **argv)
{
    ZqErrorF(usageText1, argv[0], argv[0]);
    ZqErrorF("%s", usageText2);
    ZqErrorF("%s", usageText3);
    ZqErrorF("%s", usageText4);
    ZqErrorF("%s", usageText5);
    ZqErrorF("%s", usageText6);
    exit(1);
}

[[noreturn]] static void usage_error(int argc, char **argv, const char *what)
{
    ZqErrorF("%s : usage error : %s\n", argv[0], what);
    usage(argc, argv);
}

// The minutes of -timeout, read as atoi reads them but saturating instead
// of overflowing, so that minutes x 6 seconds always fits an int.
static int timeout_seconds(const char *text)
{
    const long long limit = INT_MAX / 6;
    while (isspace(static_cast<unsigned char>(*text)))
        text++;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    long long minutes = 0;
    while (isdigit(static_cast<unsigned char>(*text))) {
        minutes = minutes * 10 + (*text++ - '0');
        if (minutes > limit)
            minutes = limit;
    }
    return static_cast<int>((negative ? -minutes : minutes) * 6);
}

// -zqenv: entries separated by blanks and tabs, each name=value.
static void put_zqenv(int argc, char **argv, const char *value)
{
    char *copy = strdup(value);
    if (copy == nullptr) {
        ZqError("zqenv");
        exit(1);
    }
    char *save = nullptr;
    for (char *token = strtok_r(copy, " \t", &save); token != nullptr;
         token = strtok_r(nullptr, " \t", &save)) {
        char *equals = strchr(token, '=');
        if (equals == nullptr)
            usage_error(argc, argv, "Missing '=' in zqenv argument");
        *equals = '\0';
        ZqPutEnv(token, equals + 1);
    }
    free(copy);
}

Window get_dorv_wid(Display *display, Window root, int firstAttempt)
{
    for (int attempt = firstAttempt;; attempt++) {
        // One item is the daemon's window. With several, the first is taken:
        // a daemon that wrote more than it should still names its window first.
        unsigned long window = 0;
        if (ZqGetPropertyItem32(display, root, ZqAtom[ZQ_DORVD_WID], False, XA_INTEGER, &window) >= 1)
            return static_cast<Window>(window);
        sleep(2);
        if (attempt == 9)
            ZqFatalError("No Dorvd window id property on the root window.\n"
                         "Check to see that dorvd is running.\n"
                         "For v6.1 servers, use the remote config. command \"start DORVD YES\".\n"
                         "For earlier servers, use the remote config. command \"run_dorvd YES\".");
    }
}

// Puts name with value converted for an NT host when nt is set.
static void put_path(const char *name, const char *value, bool nt)
{
    char *copy = strdup(value);
    if (copy == nullptr) {
        ZqPutEnv(name, value);
        return;
    }
    if (nt)
        ZqChangePathSeparator(copy, '\\', '/');
    ZqPutEnv(name, copy);
    free(copy);
}

// Converts an existing environment entry's value in place (NT hosts).
static void convert_in_place(const char *name)
{
    char *value = getenv(name);
    if (value != nullptr)
        ZqChangePathSeparator(value, '\\', '/');
}

void dorv_startup(int argc, char **argv)
{
    DorvRun &run = dorvRun;
    run.argc = argc;
    run.argv = argv;
    run.startEnviron = environ;

    // Options, left to right; values are taken whatever they look like.
    bool displayGiven = false;
    bool nohome = false;
    const char *accessSetting = nullptr;
    bool accessGiven = false;
    int command = -1;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (strcmp(a, "-display") == 0) {
            if (i + 1 >= argc)
                usage_error(argc, argv, "Missing display argument");
            dpyname = argv[++i];
            displayGiven = true;
            ZqPutEnv("DISPLAY", dpyname);
            run.optionBits |= DORV_OPT_DISPLAY;
        } else if (strcmp(a, "-access") == 0) {
            if (i + 1 >= argc)
                usage_error(argc, argv, "Missing access argument");
            accessSetting = argv[++i];
            accessGiven = true;
        } else if (strcmp(a, "-timeout") == 0) {
            if (i + 1 >= argc)
                usage_error(argc, argv, "Missing 'timeout' argument");
            dorvSelectTimeout = timeout_seconds(argv[++i]);
        } else if (strcmp(a, "-zqenv") == 0) {
            if (i + 1 >= argc)
                usage_error(argc, argv, "Missing zqenv argument");
            put_zqenv(argc, argv, argv[++i]);
        } else if (strcmp(a, "-nohome") == 0) {
            nohome = true;
        } else if (strcmp(a, "-console") == 0) {
            run.optionBits |= DORV_OPT_CONSOLE;
        } else if (strcmp(a, "-d") == 0) {
            run.optionBits |= DORV_OPT_D;
        } else if (strcmp(a, "-n") == 0) {
            run.optionBits |= DORV_OPT_N;
        } else if (strcmp(a, "-v") == 0 || strcmp(a, "-version") == 0) {
            ZqErrorF("DORV version is %s\n", DORV_RELEASE);
            exit(0);
        } else if (a[0] == '-') {
            usage(argc, argv);
        } else {
            command = i;
            break;
        }
    }

    // Without -display, the display name comes from DISPLAY.
    if (!displayGiven)
        dpyname = getenv("DISPLAY");

    // host:0.1 and host:0. are opened as host:0; the name itself is kept.
    char *connectName = dpyname != nullptr ? strdup(dpyname) : nullptr;
    if (connectName != nullptr) {
        char *dot = strrchr(connectName, '.');
        if (dot != nullptr && strspn(dot + 1, "0123456789") == strlen(dot + 1))
            *dot = '\0';
    }

    // Connect to the terminal's display, intern our atoms, find its root window.
    dpy = ZqOpenDisplay(argc, argv, connectName != nullptr ? connectName : dpyname);
    ZqInternAtoms(dpy);
    run.root = RootWindow(dpy, DefaultScreen(dpy));

    // The command is everything from the first argument that is not an option.
    if (command < 0)
        usage_error(argc, argv, "Missing command");
    run.cmdc = argc - command;
    run.cmdv = argv + command;

    // Our own property window, whose id the command learns from KAVZQ_DORV_WID.
    run.ownWindow = ZqCreatePropWindow(dpy);
    char number[32];
    snprintf(number, sizeof number, "%d", static_cast<int>(run.ownWindow));
    ZqPutEnv("KAVZQ_DORV_WID", number);

    // The user's own access setting; -access takes precedence.
    const char *found = getenv("KAVZQ_ACCESS");
    run.accessAsFound = found != nullptr ? strdup(found) : nullptr;
    if (!accessGiven)
        accessSetting = run.accessAsFound;

    // The terminal's launch daemon, and the WLO address if the terminal has
    // one, read together: one round trip for both when the daemon is there.
    ZqPropRead first[2] = {{run.root, ZqAtom[ZQ_DORVD_WID], XA_INTEGER, 0},
                           {run.root, ZqAtom[ZQ_WLO_ADDRESS], XA_STRING, 0}};
    ZqGetProperties(dpy, first, 2);
    unsigned char *wlo = first[1].data;
    int wloFormat = first[1].format;
    if (first[0].data != nullptr && first[0].format == 32 && first[0].nitems >= 1) {
        // With several items the first is taken, as get_dorv_wid does.
        long item;
        memcpy(&item, first[0].data, sizeof item);
        run.daemonWindow = static_cast<Window>(static_cast<unsigned long>(item) & 0xFFFFFFFFUL);
    } else {
        // No daemon yet: wait for it as get_dorv_wid does, this read being
        // its first attempt, and read the address it may have published
        // with it.
        sleep(2);
        run.daemonWindow = get_dorv_wid(dpy, run.root, 2);
        if (wlo != nullptr)
            XFree(wlo);
        unsigned long wloItems = 0;
        ZqGetPropertyData(dpy, run.root, ZqAtom[ZQ_WLO_ADDRESS], False, XA_STRING, &wlo,
                          &wloItems, &wloFormat);
    }
    if (first[0].data != nullptr)
        XFree(first[0].data);
    // Xlib ends the data with a NUL, so a format-8 value reads as a string.
    const char *wloText = wlo != nullptr && wloFormat == 8 ? reinterpret_cast<char *>(wlo) : nullptr;

    // The access code, published as its decimal text.
    char accessText[ZQ_ACCESS_TEXT_SIZE];
    run.accessCode = ZqTranslateAccessName(accessSetting, accessText, dpyname, wloText);
    ZqPutEnv("KAVZQ_ACCESS", accessText);
    if (wlo != nullptr)
        XFree(wlo);

    // DORV_VERSION tells the command the major version of the dorv that started it.
    ZqPutEnv("DORV_VERSION", "2");

    // The host's name and address, unless the terminal uses WLO.
    if (run.accessCode != ZQ_ACCESS_WLO) {
        char buffer[255];
        if (!nohome && getenv("KAVZQ_HOST") == nullptr) {
            ZqGetHostname(buffer, sizeof buffer);
            ZqPutEnv("KAVZQ_HOST", buffer);
        }
        if (getenv("KAVZQ_HOST_ADDRESS") == nullptr &&
            ZqGetHostAddr(dpy, buffer, sizeof buffer, run.accessCode) > 0)
            ZqPutEnv("KAVZQ_HOST_ADDRESS", buffer);
    }

    // The host type, "unix" unless the user set one.
    const char *hostType = getenv("KAVZQ_HOST_TYPE");
    bool nt = false;
    if (hostType == nullptr)
        ZqPutEnv("KAVZQ_HOST_TYPE", "unix");
    else
        nt = strcmp(hostType, "nt") == 0;

    // Working directory and home, path separators converted for an "nt"
    // host; KAVZQ_HOME is only converted.
    if (getenv("KAVZQ_CWD") == nullptr)
        put_path("KAVZQ_CWD", ZqGetCwd(), nt);
    else if (nt)
        convert_in_place("KAVZQ_CWD");
    if (getenv("HOME") == nullptr)
        put_path("HOME", ZqGetHomeDirName(), nt);
    else if (nt)
        convert_in_place("HOME");
    if (nt)
        convert_in_place("KAVZQ_HOME");
}
