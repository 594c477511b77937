// dorv against the terminal stand-in, run in this process on its own pump
// thread with launches held: the daemon takes dorv's launch and its
// forwarded signals as the real one does, while the test plays the
// launched command and ends it with whatever status it wants. What dorv
// published is read back byte for byte on a connection of the test's own,
// which also carries any traffic that no sound daemon would send.
#pragma once

#include <gtest/gtest.h>

#include "dorvd.h"
#include "xserver.h"
#include "zq.h"

#include <X11/Xatom.h>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

// dorv may end (and its window go) at any moment; requests on the test's
// own connection that name a vanished window must not end the test.
inline int standin_ignore_x_error(Display *, XErrorEvent *)
{
    return 0;
}

// Opens the stand-in on the shared server with launches held and starts
// its pump thread. With publish off the daemon's window is not yet on the
// root window (dorvd_publish does that later).
inline bool standin_open(bool publish = true)
{
    // Installed before the daemon's own, which passes on the errors of
    // every other connection to it.
    XSetErrorHandler(standin_ignore_x_error);
    DorvdOptions options;
    options.publish = publish;
    options.runCommands = false;
    if (!dorvd_open(shared_xserver().local.c_str(), options))
        return false;
    return dorvd_start_thread();
}

inline void standin_close()
{
    dorvd_close();
}

// Waits for the launch message; returns dorv's window or 0. The log has
// it even when dorv is gone before the daemon could read its request.
inline Window standin_wait_launch(int timeoutMs)
{
    Window w = 0;
    dorvd_wait_for(
        [&w] {
            for (const DorvdLogEntry &e : dorvd_log())
                if (e.what == "_KAV_DORV_WID") {
                    w = e.window;
                    return true;
                }
            return false;
        },
        timeoutMs);
    return w;
}

// The signal numbers dorv wrote in _KAV_DORV_SIG and the daemon took
// (and deleted), valid ones first; a value of another form shows as -1.
inline std::vector<long> standin_signals(Window w)
{
    DorvdLaunch rec;
    std::vector<long> out;
    if (!dorvd_find_launch(w, &rec))
        return out;
    out.assign(rec.signals.begin(), rec.signals.end());
    out.insert(out.end(), rec.badSignals.begin(), rec.badSignals.end());
    return out;
}

// Waits until the daemon has taken n signals from w.
inline bool standin_wait_signals(Window w, size_t n, int timeoutMs = 10000)
{
    return dorvd_wait_for([w, n] { return standin_signals(w).size() >= n; }, timeoutMs);
}

// --- what dorv published on its window, read on the test's connection ---

inline std::vector<std::string> published_list(Display *d, Window w, int atom)
{
    char **list = nullptr;
    ZqGetPropertyStrList(d, w, ZqAtom[atom], &list);
    std::vector<std::string> out;
    for (int i = 0; list && list[i]; i++)
        out.push_back(list[i]);
    if (list && list[0])
        XFree(list[0]);
    free(list);
    return out;
}

inline std::map<std::string, std::string> published_env(Display *d, Window w)
{
    std::map<std::string, std::string> env;
    for (auto &entry : published_list(d, w, ZQ_DORV_ENV)) {
        auto eq = entry.find('=');
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    return env;
}

// One INTEGER item of format 32; -1 for anything else.
inline long published_int(Display *d, Window w, int atom)
{
    unsigned long item = 0;
    if (ZqGetPropertyItem32(d, w, ZqAtom[atom], False, XA_INTEGER, &item) != 1)
        return -1;
    return static_cast<long>(item);
}
