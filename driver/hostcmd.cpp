// Host commands: programs the terminal asks us to start on the host, with
// an argument vector and environment of its choosing. They are not waited
// for; the loop collects them when they end.
#include "dorv.h"
#include "zq.h"

#include <X11/Xatom.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

extern char **environ;

static void release_list(char **list)
{
    if (list == nullptr)
        return;
    if (list[0] != nullptr)
        XFree(list[0]);
    free(list);
}

[[noreturn]] static void run_host_command(const char *command, char **args, char **env)
{
    static char *noArgs[] = {nullptr};
    // The environment array must be the program's own: ZqPutEnv may resize it.
    if (env == nullptr)
        env = static_cast<char **>(calloc(1, sizeof(char *)));
    if (env == nullptr)
        _exit(127);
    environ = env;
    // The command sees the user's own access setting, a method name, and
    // not the numeric code published for the terminal.
    if (dorvRun.accessAsFound != nullptr)
        ZqPutEnv("KAVZQ_ACCESS", dorvRun.accessAsFound);
    else
        ZqDeleteEnv("KAVZQ_ACCESS");
    char **argv = args != nullptr ? args : noArgs;
    if (command[0] == '/')
        execve(command, argv, environ);
    else
        execvp(command, argv);   // searches the PATH of the new environment
    ZqErrorF("%s: cannot run %s: %s\n", dorvRun.cmdv[0], command, strerror(errno));
    _exit(127);
}

void dorv_host_command(void)
{
    Window own = dorvRun.ownWindow;
    char **env = nullptr;
    char **args = nullptr;
    ZqGetPropertyStrList(dpy, own, ZqAtom[ZQ_DORV_HENV], &env);
    ZqGetPropertyStrList(dpy, own, ZqAtom[ZQ_DORV_HARG], &args);
    unsigned char *command = nullptr;
    unsigned long length = 0;
    int format = 0;
    ZqGetPropertyData(dpy, own, ZqAtom[ZQ_DORV_HCMD], False, XA_STRING, &command, &length, &format);

    // Taking the request is the terminal's only acknowledgment.
    XDeleteProperty(dpy, own, ZqAtom[ZQ_DORV_HLCK]);
    XFlush(dpy);

    // Without a command name (absent, not a byte string, or empty) nothing
    // is started and no child is forked.
    const char *name = reinterpret_cast<const char *>(command);
    if (command != nullptr && format == 8 && name[0] != '\0') {
        pid_t pid = fork();
        if (pid == 0)
            run_host_command(name, args, env);
        if (pid < 0)
            ZqErrorF("%s: Fork failed\n", dorvRun.cmdv[0]);
    }
    if (command != nullptr)
        XFree(command);
    release_list(env);
    release_list(args);
}
