// Shared pieces of the loop tests: a dorv run against the terminal
// stand-in, files written by host commands, and the process table.
#pragma once

#include "standin.h"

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

// One dorv run: the stand-in holds its launch, the test's own connection
// (peer) watches and writes on its window. Whatever a failed assertion
// leaves behind ends with the run.
struct DorvRunning {
    Display *peer = nullptr;
    Proc p;
    Window w = 0;
    bool open = false;   // the stand-in is open for this run

    ~DorvRunning()
    {
        if (p.pid > 0) {
            ProcResult r;
            proc_wait(&p, 0, &r);   // kills it
        }
        if (peer)
            XCloseDisplay(peer);
        if (open)
            standin_close();
    }
};

// Opens a fresh stand-in and the test's own connection (run->peer).
inline bool open_standin_and_peer(DorvRunning *run)
{
    run->open = standin_open();
    if (!run->open) {
        ADD_FAILURE() << "cannot open the stand-in on " << shared_xserver().local;
        return false;
    }
    run->peer = XOpenDisplay(shared_xserver().local.c_str());
    if (run->peer == nullptr) {
        ADD_FAILURE() << "cannot open " << shared_xserver().local;
        return false;
    }
    return true;
}

// Starts dorv against the stand-in already open and waits for its launch
// message.
inline bool spawn_and_wait_launch(DorvRunning *run, const std::vector<std::string> &argv,
                                  const std::vector<std::string> &env)
{
    if (!proc_spawn(&run->p, argv, env))
        return false;
    run->w = standin_wait_launch(15000);
    if (run->w == 0) {
        ProcResult r;
        proc_wait(&run->p, 1000, &r);
        ADD_FAILURE() << "no launch; dorv ended with " << r.status << " and said: " << r.err;
        return false;
    }
    return true;
}

// Starts dorv against a fresh stand-in and waits for its launch message.
inline bool start(DorvRunning *run, const std::vector<std::string> &argv,
                  const std::vector<std::string> &env = test_env(""))
{
    return open_standin_and_peer(run) && spawn_and_wait_launch(run, argv, env);
}

// The command ends with status; dorv's own end follows.
inline int finish(DorvRunning *run, long status, ProcResult *r)
{
    EXPECT_TRUE(dorvd_end_launch(run->w, static_cast<int>(status)));
    proc_wait(&run->p, 10000, r);
    return r->status;
}

// Interns the atoms in this process, for tests that need their numbers
// before any daemon runs (the proxy recognises the keepalive by type).
inline void intern_atoms()
{
    Display *d = XOpenDisplay(shared_xserver().local.c_str());
    ASSERT_NE(d, nullptr);
    ZqInternAtoms(d);
    XCloseDisplay(d);
}

// A terminal that stops taking forwarded signals: the stand-in's pump
// stops (it reads nothing more until standin_resume), and the test's own
// connection watches dorv's window in its place. What it leaves in
// _KAV_DORV_SIG is the test's to take (take_signal) or to leave there.
inline void standin_hold(DorvRunning *run)
{
    dorvd_stop_thread();
    XSelectInput(run->peer, run->w, PropertyChangeMask);
    XSync(run->peer, False);
}

// The stand-in takes over again; the notices it missed name a property the
// test has deleted, which it leaves alone.
inline void standin_resume()
{
    dorvd_start_thread();
}

// The next value dorv writes to _KAV_DORV_SIG, within timeoutMs, seen on
// the test's connection (after standin_hold). The property is left for the
// caller to take.
inline bool next_signal(Display *d, Window w, int timeoutMs, long *value)
{
    for (int waited = 0; waited <= timeoutMs; waited += 2) {
        XEvent e;
        while (XCheckTypedWindowEvent(d, w, PropertyNotify, &e)) {
            if (e.xproperty.atom == ZqAtom[ZQ_DORV_SIG] && e.xproperty.state == PropertyNewValue) {
                *value = published_int(d, w, ZQ_DORV_SIG);
                return true;
            }
        }
        usleep(2000);
        XSync(d, False);
    }
    return false;
}

// What the terminal does with a forwarded signal: delete the property.
inline void take_signal(Display *d, Window w)
{
    XDeleteProperty(d, w, ZqAtom[ZQ_DORV_SIG]);
    XSync(d, False);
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
