// A minimal terminal daemon for start-up tests: publishes its window on the
// root window, waits for dorv's launch message and reads the request back.
#pragma once

#include <gtest/gtest.h>

#include "zq.h"

#include <X11/Xatom.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

struct FakeDaemon {
    Display *display = nullptr;
    Window window = 0;
};

inline bool fake_open(FakeDaemon *d, const std::string &name)
{
    d->display = XOpenDisplay(name.c_str());
    if (d->display == nullptr)
        return false;
    ZqInternAtoms(d->display);
    d->window = XCreateSimpleWindow(d->display, DefaultRootWindow(d->display), 0, 0, 1, 1, 0, 0, 0);
    XSync(d->display, False);
    return true;
}

inline void fake_publish(FakeDaemon *d)
{
    long id = static_cast<long>(d->window);
    XChangeProperty(d->display, DefaultRootWindow(d->display), ZqAtom[ZQ_DORVD_WID], XA_INTEGER,
                    32, PropModeReplace, reinterpret_cast<unsigned char *>(&id), 1);
    XSync(d->display, False);
}

inline void fake_close(FakeDaemon *d)
{
    if (d->display == nullptr)
        return;
    XDeleteProperty(d->display, DefaultRootWindow(d->display), ZqAtom[ZQ_DORVD_WID]);
    XDestroyWindow(d->display, d->window);
    XCloseDisplay(d->display);
    d->display = nullptr;
}

// Waits for the launch message; returns dorv's window or 0.
inline Window fake_wait_launch(FakeDaemon *d, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        XEvent e;
        while (XCheckTypedWindowEvent(d->display, d->window, ClientMessage, &e)) {
            if (e.xclient.message_type == ZqAtom[ZQ_DORV_WID])
                return static_cast<Window>(e.xclient.data.l[0]);
        }
        usleep(10000);
        XSync(d->display, False);
    }
    return 0;
}

inline std::vector<std::string> fake_list(FakeDaemon *d, Window w, int atom)
{
    char **list = nullptr;
    ZqGetPropertyStrList(d->display, w, ZqAtom[atom], &list);
    std::vector<std::string> out;
    for (int i = 0; list && list[i]; i++)
        out.push_back(list[i]);
    if (list && list[0])
        XFree(list[0]);
    free(list);
    return out;
}

inline std::map<std::string, std::string> fake_env(FakeDaemon *d, Window w)
{
    std::map<std::string, std::string> env;
    for (auto &entry : fake_list(d, w, ZQ_DORV_ENV)) {
        auto eq = entry.find('=');
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    return env;
}

inline long fake_int(FakeDaemon *d, Window w, int atom, bool *present = nullptr)
{
    unsigned char *data = nullptr;
    unsigned long n = 0;
    ZqGetPropertyData(d->display, w, ZqAtom[atom], False, XA_INTEGER, &data, &n);
    long v = data && n == 1 ? reinterpret_cast<long *>(data)[0] : -1;
    if (present)
        *present = data != nullptr;
    if (data)
        XFree(data);
    return v;
}

inline void fake_send_exit(FakeDaemon *d, Window w, long status)
{
    ZqSendClientMessageInt(d->display, w, ZqAtom[ZQ_DORV_EXIT], status);
    XFlush(d->display);
}
