// Shared pieces of the loop tests: a dorv run against the fake daemon,
// files written by host commands, and the process table.
#pragma once

#include "fake_daemon.h"

#include "proc.h"
#include "xproxy.h"
#include "xserver.h"

#include <X11/Xlib.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

inline const std::string &dorv_bin()
{
    static const std::string path = DORV_BIN;
    return path;
}

struct DorvRunning {
    FakeDaemon d;
    Proc p;
    Window w = 0;
};

// Starts dorv against a fresh fake daemon and waits for its launch message.
inline bool start(DorvRunning *run, const std::vector<std::string> &argv,
                  const std::vector<std::string> &env = test_env(""))
{
    if (!fake_open(&run->d, shared_xserver().local)) {
        ADD_FAILURE() << "cannot open " << shared_xserver().local;
        return false;
    }
    fake_publish(&run->d);
    if (!proc_spawn(&run->p, argv, env))
        return false;
    run->w = fake_wait_launch(&run->d, 15000);
    if (run->w == 0) {
        ProcResult r;
        proc_wait(&run->p, 1000, &r);
        ADD_FAILURE() << "no launch; dorv ended with " << r.status << " and said: " << r.err;
        return false;
    }
    fake_watch(&run->d, run->w);
    return true;
}

inline int finish(DorvRunning *run, long status, ProcResult *r)
{
    fake_send_exit(&run->d, run->w, status);
    proc_wait(&run->p, 10000, r);
    fake_close(&run->d);
    return r->status;
}

// The next value dorv writes to _KAV_DORV_SIG, within timeoutMs. The
// property is left for the caller to take.
inline bool next_signal(FakeDaemon *d, Window w, int timeoutMs, long *value)
{
    for (int waited = 0; waited <= timeoutMs; waited += 2) {
        XEvent e;
        while (XCheckTypedWindowEvent(d->display, w, PropertyNotify, &e)) {
            if (e.xproperty.atom == ZqAtom[ZQ_DORV_SIG] && e.xproperty.state == PropertyNewValue) {
                *value = fake_int(d, w, ZQ_DORV_SIG);
                return true;
            }
        }
        usleep(2000);
        XSync(d->display, False);
    }
    return false;
}

// What the terminal does with a forwarded signal: delete the property.
inline void take_signal(FakeDaemon *d, Window w)
{
    XDeleteProperty(d->display, w, ZqAtom[ZQ_DORV_SIG]);
    XSync(d->display, False);
}

inline bool window_exists(Display *display, Window w)
{
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    XSync(display, False);
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n))
        return false;
    bool found = false;
    for (unsigned int i = 0; i < n; i++)
        found = found || children[i] == w;
    if (children)
        XFree(children);
    return found;
}

inline std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline bool wait_for_file(const std::string &path, int timeoutMs = 5000)
{
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && st.st_size > 0) {
            usleep(100000);   // let the writer finish
            return true;
        }
        usleep(20000);
    }
    return false;
}

// The lines of an env(1) listing, without what a shell adds on its own.
inline std::vector<std::string> env_lines(const std::string &path)
{
    std::vector<std::string> out;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("PWD=", 0) == 0 || line.rfind("OLDPWD=", 0) == 0 ||
            line.rfind("SHLVL=", 0) == 0 || line.rfind("_=", 0) == 0)
            continue;
        out.push_back(line);
    }
    return out;
}

// Children of pid as "pid state" texts, from /proc.
inline std::vector<std::string> children_of(pid_t pid)
{
    std::vector<std::string> out;
    DIR *proc = opendir("/proc");
    if (!proc)
        return out;
    while (struct dirent *e = readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
            out.push_back(std::string(e->d_name) + " " + state);
    }
    closedir(proc);
    return out;
}

struct TempDir {
    std::string path;
    TempDir()
    {
        char t[] = "/tmp/dorvtestXXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};
