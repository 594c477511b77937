// A relaying proxy in front of a test X server, for watching what a client
// sends and for simulating a terminal whose X server stops answering. It
// runs in a child process and listens on a free TCP display port, so a
// client reaches it as "127.0.0.1:M".
#pragma once

#include <string>
#include <sys/types.h>

struct XProxy {
    pid_t pid = -1;
    int display = -1;        // M: the proxy's own display number
    std::string name;        // "127.0.0.1:M"
    int controlFd = -1;      // commands to the proxy
    int reportFd = -1;       // one byte 'K' per watched client message seen
};

// Starts a proxy for the server listening on TCP display serverDisplay.
// Every SendEvent of a ClientMessage whose type is watchAtom is reported.
bool xproxy_start(XProxy *proxy, int serverDisplay, unsigned long watchAtom);
// Stops relaying in both directions (connections stay open) or resumes.
void xproxy_pause(XProxy *proxy, bool paused);
// Number of watched messages reported within timeoutMs (returns early as
// soon as at least `want` have been seen).
int xproxy_count(XProxy *proxy, int want, int timeoutMs);
void xproxy_stop(XProxy *proxy);
