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
    // Both fields are set by fake_open and released by fake_close. window is 0 before fake_open.
    Display *display = nullptr;
    Window window = 0;
};

// The host may end (and its window go) at any moment; requests of the fake
// that name a vanished window must not end the test.
inline int fake_ignore_x_error(Display *, XErrorEvent *)
{
    // Returning 0 lets Xlib carry on, instead of the default handler ending the process.
    return 0;
}

inline bool fake_open(FakeDaemon *d, const std::string &name)
{
    // The handler is installed before opening and applies to every display in the process.
    XSetErrorHandler(fake_ignore_x_error);
    d->display = XOpenDisplay(name.c_str());
    if (d->display == nullptr)
        return false;
    // ZqInternAtoms fills ZqAtom, which every later function indexes, so fake_open must come
    // first.
    ZqInternAtoms(d->display);
    // A 1x1 window is the target for dorv's client messages. XSync makes sure it exists on the
    // server before it is published.
    d->window = XCreateSimpleWindow(d->display, DefaultRootWindow(d->display), 0, 0, 1, 1, 0, 0, 0);
    XSync(d->display, False);
    return true;
}

inline void fake_publish(FakeDaemon *d)
{
    // The window id is published as one 32-bit INTEGER item on the root window. Format 32 data is
    // passed as a long.
    long id = static_cast<long>(d->window);
    XChangeProperty(d->display, DefaultRootWindow(d->display), ZqAtom[ZQ_DORVD_WID], XA_INTEGER,
                    32, PropModeReplace, reinterpret_cast<unsigned char *>(&id), 1);
    XSync(d->display, False);
}

inline void fake_close(FakeDaemon *d)
{
    if (d->display == nullptr)
        return;
    // The property is deleted before the window is destroyed, so the root no longer names a window
    // that is going away.
    XDeleteProperty(d->display, DefaultRootWindow(d->display), ZqAtom[ZQ_DORVD_WID]);
    XDestroyWindow(d->display, d->window);
    XCloseDisplay(d->display);
    d->display = nullptr;
}

// Waits for the launch message; returns dorv's window or 0.
inline Window fake_wait_launch(FakeDaemon *d, int timeoutMs)
{
    // Polling every 10 ms makes timeoutMs approximate; for example, 15000 gives up to 1500 polls.
    // Client messages of other types on the window are dropped.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        XEvent e;
        while (XCheckTypedWindowEvent(d->display, d->window, ClientMessage, &e)) {
            // Only the first ZQ_DORV_WID message counts, and its data.l[0] is dorv's window.
            if (e.xclient.message_type == ZqAtom[ZQ_DORV_WID])
                return static_cast<Window>(e.xclient.data.l[0]);
        }
        usleep(10000);
        // XSync flushes requests and reads in pending events for the next check.
        XSync(d->display, False);
    }
    return 0;
}

inline std::vector<std::string> fake_list(FakeDaemon *d, Window w, int atom)
{
    char **list = nullptr;
    ZqGetPropertyStrList(d->display, w, ZqAtom[atom], &list);
    std::vector<std::string> out;
    // Strings stop at the first null entry. If the property is absent, the result is an empty
    // vector.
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
        // Each entry is split at its first '='. An entry with no '=' becomes a name with an empty
        // value.
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    return env;
}

inline long fake_int(FakeDaemon *d, Window w, int atom, bool *present = nullptr)
{
    unsigned char *data = nullptr;
    unsigned long n = 0;
    ZqGetPropertyData(d->display, w, ZqAtom[atom], False, XA_INTEGER, &data, &n);
    // The result is -1 when the property is absent, of another type, or holds more than one item.
    // present separates a missing property from a stored -1.
    long v = data && n == 1 ? reinterpret_cast<long *>(data)[0] : -1;
    if (present)
        *present = data != nullptr;
    if (data)
        XFree(data);
    return v;
}

inline void fake_send_exit(FakeDaemon *d, Window w, long status)
{
    // XFlush sends the message without waiting for any reply.
    ZqSendClientMessageInt(d->display, w, ZqAtom[ZQ_DORV_EXIT], status);
    XFlush(d->display);
}

// Watches the property notices of dorv's window; returns the atoms written
// (new values) for the given atom within timeoutMs, deleting
// _KAV_DORV_SIG after each write as the terminal does (after holdMs).
struct SigWatch {
    std::vector<long> values;   // signal numbers seen, in order
};

inline void fake_watch(FakeDaemon *d, Window w)
{
    // This must be called before dorv writes signals; otherwise no PropertyNotify events reach
    // this connection.
    XSelectInput(d->display, w, PropertyChangeMask);
    XSync(d->display, False);
}

inline void fake_serve_signals(FakeDaemon *d, Window w, int timeoutMs, SigWatch *seen)
{
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        XEvent e;
        while (XCheckTypedWindowEvent(d->display, w, PropertyNotify, &e)) {
            // Only new values of the signal property count. The deletion that follows produces a
            // PropertyDelete notice, which this test ignores.
            if (e.xproperty.atom == ZqAtom[ZQ_DORV_SIG] && e.xproperty.state == PropertyNewValue) {
                seen->values.push_back(fake_int(d, w, ZQ_DORV_SIG));
                XDeleteProperty(d->display, w, ZqAtom[ZQ_DORV_SIG]);
                XSync(d->display, False);
            }
        }
        usleep(10000);
        XSync(d->display, False);
    }
}

// Writes a host command request and waits until dorv takes it.
inline bool fake_host_command(FakeDaemon *d, Window w, const std::string *cmd,
                              const std::vector<std::string> &argv,
                              const std::vector<std::string> &env, int timeoutMs = 5000)
{
    // Each string is followed by a NUL. For example, {"a","b"} becomes the 4 bytes "a\0b\0".
    auto put_list = [&](int atom, const std::vector<std::string> &list) {
        std::string bytes;
        for (auto &s : list)
            bytes += s + std::string(1, '\0');
        XChangeProperty(d->display, w, ZqAtom[atom], XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(bytes.data()),
                        static_cast<int>(bytes.size()));
    };
    // The command is written with its NUL, or the property is deleted when cmd is null.
    if (cmd)
        XChangeProperty(d->display, w, ZqAtom[ZQ_DORV_HCMD], XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(cmd->c_str()),
                        static_cast<int>(cmd->size() + 1));
    else
        XDeleteProperty(d->display, w, ZqAtom[ZQ_DORV_HCMD]);
    put_list(ZQ_DORV_HARG, argv);
    put_list(ZQ_DORV_HENV, env);
    // The lock is written last, after the command, arguments and environment. The loop below
    // returns true once dorv deletes the lock.
    static const unsigned char lock = 0;
    XChangeProperty(d->display, w, ZqAtom[ZQ_DORV_HLCK], XA_STRING, 8, PropModeReplace, &lock, 1);
    XSync(d->display, False);
    // The lock is polled about every 10 ms, and the result is false if it is still present when
    // timeoutMs runs out.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        unsigned char *data = nullptr;
        unsigned long n = 0;
        ZqGetPropertyData(d->display, w, ZqAtom[ZQ_DORV_HLCK], False, AnyPropertyType, &data, &n);
        if (data == nullptr)
            return true;
        XFree(data);
        usleep(10000);
    }
    return false;
}
