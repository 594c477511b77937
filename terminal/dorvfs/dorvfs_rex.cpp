// dorvfs: the name operations that the file access protocol lacks, made
// as rex calls through the launch daemon's rex client, and the map from
// the rex channel's error codes back to local errno values. The calls
// themselves are the toolkit's (rexcalls.h); this module carries them,
// one at a time and within the configured time.
#include "dorvfs.h"
#include "fdio.h"
#include "rexcalls.h"
#include "rexctl.h"

#include <atomic>
#include <chrono>
#include <errno.h>
#include <mutex>
#include <string.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

namespace {

// Most link contents asked for: what fits a reply after status and count.
constexpr int32_t readlinkMax = REX_MAX_REPLY - 5;

// The daemon serves one control client at a time and the channel's
// sequence byte allows one call in flight: calls queue here, each for no
// longer than the host's silence may last within it.
std::timed_mutex rexLock;

// Set while the host's rex side is silent: a call went unanswered for the
// configured time, and none has been answered since. Calls then fail at
// once instead of each waiting that long again, and a probe thread asks
// the host, one call at a time, until it answers. (The file access server
// is a process of its own on the host, and may well answer meanwhile.)
std::atomic<bool> silent{false};
std::once_flag probeStarted;
// How long the probe thread rests between unanswered calls.
constexpr auto probeRest = std::chrono::milliseconds(500);

void probeWhileSilent(void);

// Carries one request through the launch daemon: the reply's length, or
// -errno when none came. probe: made while the host is silent, to learn
// when it answers again.
int carry(const unsigned char *request, int length, unsigned char *reply, int cap, bool probe)
{
    if (dfs_link_dead() || (silent && !probe))
        return -dfs_link_error();
    // The whole call, the wait behind calls ahead of it included, ends
    // within the configured time.
    long long deadline = ZqNowMs() + dfsConfig.timeoutMs;
    int n;
    {
        std::unique_lock<std::timed_mutex> hold(rexLock,
                                                std::chrono::milliseconds(dfsConfig.timeoutMs));
        long long left = deadline - ZqNowMs();
        if (!hold.owns_lock() || (silent && !probe))
            return -dfs_link_error();
        if (left < 1)
            return -dfs_link_error();
        n = tk_rexctl_call_display(dfsConfig.displayName.c_str(), dfsConfig.daemonWindow,
                                dfsConfig.hostWindow, request, length, reply, cap,
                                static_cast<int>(left));
        // Unanswered for all that time: the host is silent, and the calls
        // that follow fail at once until it answers again.
        if (n < 1 && ZqNowMs() >= deadline && !dfs_link_dead() && !silent.exchange(true)) {
            std::call_once(probeStarted, [] { std::thread(probeWhileSilent).detach(); });
        }
        if (n >= 1)
            silent = false;
    }
    return n < 1 ? -dfs_link_error() : n;
}

int carryCall(const unsigned char *request, int length, unsigned char *reply, int cap)
{
    return carry(request, length, reply, cap, false);
}

// A call's end as 0 or -errno: the host's error mapped to ours; EIO for
// a reply that does not read as its call promises or an error without
// its code. Every call made here is one the host serves: only a request
// too long for the channel fails to encode.
int outcome(const TkRexResult &r)
{
    switch (r.end) {
    case TK_REX_OK:
        return 0;
    case TK_REX_ERROR:
        return r.hasCode ? -dfs_rex_errno(r.code) : -EIO;
    case TK_REX_NO_REPLY:
        return r.carried < 0 ? r.carried : -EIO;
    case TK_REX_TOO_LONG:
        return -ENAMETOOLONG;
    case TK_REX_MALFORMED:
        break;
    }
    return -EIO;
}

// Strings travel NUL-terminated: one with a NUL inside would be cut.
bool hasNul(const std::string &s)
{
    return s.find('\0') != std::string::npos;
}

// Asks the host for something harmless whenever its rex side is silent,
// until it answers; then waits for the next silence.
void probeWhileSilent(void)
{
    for (;;) {
        std::this_thread::sleep_for(probeRest);
        if (dfs_link_dead())
            return;
        if (!silent)
            continue;
        tk_rex_access(
            [](const unsigned char *request, int length, unsigned char *reply, int cap) {
                return carry(request, length, reply, cap, true);
            },
            "/", F_OK);
    }
}

} // namespace

int dfs_rex_errno(int32_t code)
{
    // 91 is every host error the host's table lacks and 92 a call the
    // host does not serve: neither is the error whose number they borrow
    // (ERESTART and ESTRPIPE), which a program must never see from a
    // file system.
    if (code == 91)
        return EIO;
    if (code == 92)
        return EOPNOTSUPP;
    int local = rex_errno_of_code(code);
    return local != 0 ? local : EIO;
}

int dfs_rex_rename(const std::string &from, const std::string &to)
{
    if (dfs_path_loops(from) || dfs_path_loops(to))
        return -ELOOP;
    return outcome(tk_rex_rename(carryCall, from.c_str(), to.c_str()));
}

int dfs_rex_link(const std::string &existing, const std::string &created)
{
    if (dfs_path_loops(existing) || dfs_path_loops(created))
        return -ELOOP;
    return outcome(tk_rex_link(carryCall, existing.c_str(), created.c_str()));
}

int dfs_rex_symlink(const std::string &contents, const std::string &created)
{
    if (dfs_path_loops(created))
        return -ELOOP;
    if (hasNul(contents))
        return -EINVAL;
    return outcome(tk_rex_symlink(carryCall, contents.c_str(), created.c_str()));
}

int dfs_rex_truncate(const std::string &path, int64_t length)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    // The call carries a signed 32-bit length.
    if (length < 0)
        return -EINVAL;
    if (length > INT32_MAX)
        return -EFBIG;
    return outcome(tk_rex_truncate(carryCall, path.c_str(), static_cast<int32_t>(length)));
}

int dfs_rex_access(const std::string &path, int mode)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    return outcome(tk_rex_access(carryCall, path.c_str(), mode));
}

int dfs_rex_rmdir(const std::string &path)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    return outcome(tk_rex_rmdir(carryCall, path.c_str()));
}

int dfs_rex_mkdir(const std::string &path, mode_t mode)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    return outcome(tk_rex_mkdir(carryCall, path.c_str(), static_cast<int32_t>(mode)));
}

int dfs_rex_remove(const std::string &path)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    return outcome(tk_rex_remove(carryCall, path.c_str()));
}

int dfs_rex_readlink(const std::string &path, std::string *contents)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    std::string text;
    int r = outcome(tk_rex_readlink(carryCall, path.c_str(), readlinkMax, &text));
    if (r < 0)
        return r;
    // Contents of the largest size the channel carries may have been cut:
    // say so rather than give a wrong target.
    if (text.size() >= static_cast<size_t>(readlinkMax))
        return -ENAMETOOLONG;
    *contents = text;
    return 0;
}

int dfs_rex_system(const std::string &command)
{
    if (hasNul(command))
        return -EINVAL;
    int32_t status = 0;
    int r = outcome(tk_rex_system(carryCall, command.c_str(), &status));
    if (r < 0)
        return r;
    // The host's wait status: exited, with status 0.
    return status == 0 ? 0 : -EPERM;
}

int dfs_rex_statfs(const std::string &path, struct statvfs *sv)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    // The type and the volume names are not used.
    RexStatfs st;
    int r = outcome(tk_rex_statfs(carryCall, path.c_str(), &st));
    if (r < 0)
        return r;
    memset(sv, 0, sizeof *sv);
    sv->f_bsize = st.bsize;
    sv->f_frsize = st.bsize;
    sv->f_blocks = st.blocks;
    sv->f_bfree = st.bfree;
    sv->f_bavail = st.bavail;
    sv->f_files = st.files;
    sv->f_ffree = st.ffree;
    sv->f_favail = st.ffree;
    sv->f_namemax = 255;
    return 0;
}

int64_t dfs_rex_host_uid(void)
{
    // Asked once: the host program's user does not change during a run.
    static std::atomic<int64_t> known{-1};
    int64_t uid = known;
    if (uid >= 0)
        return uid;
    int32_t got = -1;
    if (outcome(tk_rex_getuid(carryCall, &got)) < 0 || got < 0)
        return -1;
    known = got;
    return got;
}

