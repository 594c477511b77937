// dorvfs: the name operations that the file access protocol lacks, made
// as rex calls through the launch daemon's rex client, and the map from
// the rex channel's error codes back to local errno values. Requests are
// encoded and replies read with the channel's own wire code (rex_wire.h),
// bounded by the length that came.
#include "dorvfs.h"
#include "fdio.h"
#include "rex_wire.h"
#include "rexctl.h"

#include <array>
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

// A reply as it came: its bytes and its length.
struct Reply {
    std::array<unsigned char, REX_MAX_REPLY> data;
    int length = 0;
};

void probeWhileSilent(void);

// One call: 0 with the reply in *reply, or -errno when none came. probe:
// made while the host is silent, to learn when it answers again.
int call(const RexRequest &req, Reply *reply, bool probe = false)
{
    if (dfs_link_dead() || (silent && !probe))
        return -dfs_link_error();
    std::array<unsigned char, REX_MAX_REQUEST> bytes;
    int length = rex_encode_request(&req, bytes.data(), bytes.size());
    // Every call made here is one the host serves: only a request too
    // long for the channel fails to encode.
    if (length < 0)
        return -ENAMETOOLONG;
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
        n = rexctl_call_display(dfsConfig.displayName.c_str(), dfsConfig.daemonWindow,
                                dfsConfig.hostWindow, bytes.data(), length, reply->data.data(),
                                static_cast<int>(reply->data.size()),
                                static_cast<int>(left));
        // Unanswered for all that time: the host is silent, and the calls
        // that follow fail at once until it answers again.
        if (n < 1 && ZqNowMs() >= deadline && !dfs_link_dead() && !silent.exchange(true)) {
            std::call_once(probeStarted, [] { std::thread(probeWhileSilent).detach(); });
        }
        if (n >= 1)
            silent = false;
    }
    if (n < 1)
        return -dfs_link_error();
    reply->length = n;
    return 0;
}

// Makes the call and opens its reply: 0 with *r read from a success, the
// host's error as -errno for an error reply, -EIO for anything else.
int callAndOpen(const RexRequest &req, Reply *reply, RexReply *r)
{
    int err = call(req, reply);
    if (err < 0)
        return err;
    if (!rex_decode_reply(reply->data.data(), static_cast<size_t>(reply->length), r))
        return -EIO;
    if (r->ok)
        return 0;
    return r->hasCode ? -dfs_rex_errno(r->code) : -EIO;
}

// A call whose success reply is the status byte alone.
int simple(const RexRequest &req)
{
    Reply reply;
    RexReply r;
    return callAndOpen(req, &reply, &r);
}

RexRequest pathCall(unsigned number, const std::string &path)
{
    RexRequest r{};
    r.call = number;
    r.str[0] = path.c_str();
    return r;
}

RexRequest twoPaths(unsigned number, const std::string &a, const std::string &b)
{
    RexRequest r = pathCall(number, a);
    r.str[1] = b.c_str();
    return r;
}

RexRequest pathWord(unsigned number, const std::string &path, int32_t word)
{
    RexRequest r = pathCall(number, path);
    r.num[0] = word;
    return r;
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
        RexRequest req{};
        req.call = SYSCALL_ACCESS;
        req.str[0] = "/";
        req.num[0] = F_OK;
        Reply reply;
        call(req, &reply, true);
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

std::string dfs_shell_quote(const std::string &text)
{
    std::string out = "'";
    for (char ch : text) {
        if (ch == '\'')
            out += "'\\''";
        else
            out += ch;
    }
    out += "'";
    return out;
}

int dfs_rex_rename(const std::string &from, const std::string &to)
{
    if (dfs_path_loops(from) || dfs_path_loops(to))
        return -ELOOP;
    return simple(twoPaths(SYSCALL_RENAME, from, to));
}

int dfs_rex_link(const std::string &existing, const std::string &created)
{
    if (dfs_path_loops(existing) || dfs_path_loops(created))
        return -ELOOP;
    return simple(twoPaths(SYSCALL_LINK, existing, created));
}

int dfs_rex_symlink(const std::string &contents, const std::string &created)
{
    if (dfs_path_loops(created))
        return -ELOOP;
    if (hasNul(contents))
        return -EINVAL;
    return simple(twoPaths(SYSCALL_SYMLINK, contents, created));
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
    return simple(pathWord(SYSCALL_TRUNCATE, path, static_cast<int32_t>(length)));
}

int dfs_rex_access(const std::string &path, int mode)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    return simple(pathWord(SYSCALL_ACCESS, path, mode));
}

int dfs_rex_rmdir(const std::string &path)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    return simple(pathCall(SYSCALL_RMDIR, path));
}

int dfs_rex_mkdir(const std::string &path, mode_t mode)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    return simple(pathWord(SYSCALL_MKDIR, path, static_cast<int32_t>(mode)));
}

int dfs_rex_remove(const std::string &path)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    return simple(pathCall(SYSCALL_REMOVE, path));
}

int dfs_rex_readlink(const std::string &path, std::string *contents)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    Reply reply;
    RexReply rr;
    int r = callAndOpen(pathWord(SYSCALL_READLINK, path, readlinkMax), &reply, &rr);
    if (r < 0)
        return r;
    int32_t count = 0;
    const unsigned char *text = nullptr;
    if (!rex_reply_counted(rr, &text, &count))
        return -EIO;
    // Contents of the largest size the channel carries may have been cut:
    // say so rather than give a wrong target.
    if (count >= readlinkMax)
        return -ENAMETOOLONG;
    contents->assign(reinterpret_cast<const char *>(text), static_cast<size_t>(count));
    return 0;
}

int dfs_rex_system(const std::string &command)
{
    if (hasNul(command))
        return -EINVAL;
    Reply reply;
    RexReply rr;
    int r = callAndOpen(pathCall(SYSCALL_SYSTEM, command), &reply, &rr);
    if (r < 0)
        return r;
    int32_t status = 0;
    if (!rex_reply_word(rr, 0, &status))
        return -EIO;
    // The host's wait status: exited, with status 0.
    return status == 0 ? 0 : -EPERM;
}

int dfs_rex_statfs(const std::string &path, struct statvfs *sv)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    Reply reply;
    RexReply rr;
    int r = callAndOpen(pathCall(SYSCALL_STATFS, path), &reply, &rr);
    if (r < 0)
        return r;
    // The type and the volume names are not used.
    RexStatfs st;
    if (!rex_decode_statfs(rr.results, rr.size, &st))
        return -EIO;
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
