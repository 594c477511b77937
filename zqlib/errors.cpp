// The four styles in which text reaches standard error, and the signal
// helpers.
#include "zq.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

void ZqErrorF(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

void ZqError(const char *text)
{
    perror(text);
}

void ZqWarning(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("\nWarning!\n", stderr);
    vfprintf(stderr, format, args);
    fputs("\n", stderr);
    va_end(args);
}

void ZqFatalError(const char *format, ...)
{
    // The exit status is the error number of the failure being reported,
    // not whatever printing leaves behind.
    int status = errno;
    va_list args;
    va_start(args, format);
    fputs("\nFatal error!\n", stderr);
    vfprintf(stderr, format, args);
    fputs("\n", stderr);
    va_end(args);
    exit(status);
}

void ZqSignal(int sig, void (*handler)(int))
{
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(sig, &ignore, &previous) != 0)
        return;
    // A signal inherited as ignored stays ignored.
    if (previous.sa_handler == SIG_IGN)
        return;
    struct sigaction install = {};
    install.sa_handler = handler;
    sigemptyset(&install.sa_mask);
    install.sa_flags = SA_RESTART;
    sigaction(sig, &install, nullptr);
}

void ZqHandlerSIGCHLD(int)
{
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    errno = saved;
}
