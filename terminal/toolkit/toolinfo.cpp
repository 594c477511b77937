// The tools' common face. The version comes from the build (the project's version), so that every
// tool and the manual pages name the same release.
#include "toolinfo.h"

#include <cstdio>
#include <cstring>
#include <sys/wait.h>

#ifndef DORV_VERSION_STRING
#error "DORV_VERSION_STRING must be defined by the build"
#endif

bool tk_tool_info_option(const char *arg, const char *program, const char *help)
{
    if (strcmp(arg, "--help") == 0) {
        fputs(help, stdout);
    } else if (strcmp(arg, "--version") == 0) {
        printf("%s (dorv) %s\n", program, DORV_VERSION_STRING);
    } else {
        return false;
    }
    fflush(stdout);
    return true;
}

int tk_tool_shell_status(int waitStatus)
{
    if (WIFEXITED(waitStatus))
        return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus))
        return 128 + WTERMSIG(waitStatus);
    return 255;
}
