// The launch: the file access server for access "dorv", the launch request
// on our window, the rex channel's opening, the launch message to the
// terminal's daemon, and the signal handlers.
#include "access.h"
#include "dorv.h"
#include "rex.h"
#include "zq.h"

#include <X11/Xatom.h>
#include <csignal>
#include <cstring>
#include <unistd.h>

extern char **environ;

// The quit signals the loop forwards, in a fixed order that indexes
// pendingSince.
static const int quitKinds[] = {SIGINT, SIGQUIT, SIGTERM};
// One entry per kind: 0 while none of it is pending, else its place in the
// order of arrival (a value of lastTicket). Repeats of a pending kind are
// one, as the kernel makes them; a different kind never replaces it. Set
// by the handler, cleared by dorv_next_signal with the signals blocked.
static volatile sig_atomic_t pendingSince[3];
static volatile sig_atomic_t lastTicket;   // the latest place given; 0 when none is pending

void quitSignalHandler(int sig)
{
    dorvSignal = sig;
    for (int i = 0; i < 3; i++)
        if (quitKinds[i] == sig && pendingSince[i] == 0) {
            lastTicket = lastTicket + 1;
            pendingSince[i] = lastTicket;
        }
    dorv_wake();
}

void dorv_quit_signal_set(sigset_t *set)
{
    sigemptyset(set);
    for (int sig : quitKinds)
        sigaddset(set, sig);
}

int dorv_next_signal(void)
{
    int first = -1;
    for (int i = 0; i < 3; i++)
        if (pendingSince[i] != 0 && (first < 0 || pendingSince[i] < pendingSince[first]))
            first = i;
    if (first < 0)
        return 0;
    pendingSince[first] = 0;
    bool more = false;
    for (int i = 0; i < 3; i++)
        more = more || pendingSince[i] != 0;
    if (!more) {
        lastTicket = 0;
        dorvSignal = 0;
    }
    return quitKinds[first];
}

// The write end of the file access server's lifeline pipe (-1 while none):
// held open for as long as the server is to run.
static int serverWatch = -1;

void dorvAccess_stop(void)
{
    // Only a server that still runs is signalled; its id is forgotten
    // either way, so that no later stop can reach a process that reused it.
    dorvAccess_kill(dorvServerPid, serverWatch);
    dorvServerPid = -1;
    if (serverWatch >= 0)
        close(serverWatch);
    serverWatch = -1;
}

void dorv_launch(void)
{
    DorvRun &run = dorvRun;
    Window own = run.ownWindow;

    // The file server must be listening before the terminal learns its
    // port. A socket that cannot be bound at all ends the run: the command
    // would otherwise start without the host files it was promised.
    if (run.accessCode == ZQ_ACCESS_DORV &&
        dorvAccess_start(dpy, own, dpyname, &dorvServerPid, &serverWatch) != 0)
        ZqFatalError("cannot start the dorv file access server");

    // Select first, so our own writes notify us too (the loop ignores them).
    XSelectInput(dpy, own, PropertyChangeMask);

    // The launch request, in the order the terminal expects.
    ZqSetPropertyStrList(dpy, own, ZqAtom[ZQ_DORV_ENV], environ);
    ZqSetPropertyStrListn(dpy, own, ZqAtom[ZQ_DORV_ARG], run.cmdv, run.cmdc);
    const char *command = run.cmdv[0];
    XChangeProperty(dpy, own, ZqAtom[ZQ_DORV_CMD], XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(command),
                    static_cast<int>(strlen(command) + 1));
    static const unsigned char nul = 0;
    XChangeProperty(dpy, own, ZqAtom[ZQ_DORV_LCK], XA_STRING, 8, PropModeReplace, &nul, 1);
    long bits = run.optionBits;
    XChangeProperty(dpy, own, ZqAtom[ZQ_DORV_OPT], XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&bits), 1);

    // From here on our own environment, which the programs of remote
    // calls inherit, is the one we started with.
    environ = run.startEnviron;

    // A quit signal from here to the handlers is held, not lost.
    sigset_t quitSignals, previous;
    dorv_quit_signal_set(&quitSignals);
    sigprocmask(SIG_BLOCK, &quitSignals, &previous);

    // The rex channel opens (our notice to the rex window that the daemon
    // names) before the command can use it.
    dorvCtx.display = dpy;
    dorvCtx.daemonWindow = run.daemonWindow;
    dorvCtx.ownWindow = own;
    rex_send_AuthInfo();

    // The launch message: tells the daemon which window holds the request.
    ZqSendClientMessageInt(dpy, run.daemonWindow, ZqAtom[ZQ_DORV_WID], static_cast<long>(own));

    // The handlers wake the loop through its pipe, made before them.
    dorv_prepare_wake();

    // Quit handlers, except where the signal was inherited as ignored (a
    // background job must not forward an interrupt meant for the shell).
    static const int quits[] = {SIGINT, SIGQUIT, SIGTERM};
    for (int sig : quits) {
        struct sigaction old = {};
        sigaction(sig, nullptr, &old);
        if (old.sa_handler == SIG_IGN)
            continue;
        struct sigaction handler = {};
        handler.sa_handler = quitSignalHandler;
        // The handler runs with all three held, so that it is never
        // interrupted by another of them while it notes the order.
        handler.sa_mask = quitSignals;
        handler.sa_flags = SA_RESTART;
        sigaction(sig, &handler, nullptr);
    }

    // Let held quit signals through to the handlers, and reap ended children.
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    ZqSignal(SIGCHLD, ZqHandlerSIGCHLD);
}
