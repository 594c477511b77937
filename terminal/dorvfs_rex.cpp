// dorvfs: the name operations that the file access protocol lacks, made
// as rex calls through the launch daemon's rex client, and the map from
// the rex channel's error codes back to local errno values.
#include "dorvfs.h"
#include "rexerr.h"
#include "rexctl.h"
#include "bytes.h"

#include <errno.h>
#include <mutex>
#include <string.h>
#include <sys/statvfs.h>

namespace {

enum {
    callSystem = 0,
    callRename = 3,
    callLink = 4,
    callTruncate = 5,
    callSymlink = 10,
    callAccess = 11,
    callStatfs = 14,
    callReadlink = 15,
    callRmdir = 16,
    callMkdir = 17,
    callRemove = 18,
};

// Largest request the daemon's control socket takes, and largest reply of
// the channel.
constexpr size_t requestMax = 4088;
constexpr int replyMax = 512;
// Most link contents asked for: what fits a reply after status and count.
constexpr int32_t readlinkMax = replyMax - 5;

// The daemon serves one control client at a time and the channel's
// sequence byte allows one call in flight: calls queue here.
std::mutex rexLock;


void putString(std::vector<unsigned char> *req, const std::string &s)
{
    req->insert(req->end(), s.begin(), s.end());
    req->push_back(0);
}

void putWord(std::vector<unsigned char> *req, uint32_t v)
{
    unsigned char w[4];
    ZqPutBE32(w, v);
    req->insert(req->end(), w, w + 4);
}

// One call: the reply's length, or -errno when there was none.
int call(const std::vector<unsigned char> &req, unsigned char *reply)
{
    if (dfs_link_dead())
        return -ENOTCONN;
    if (req.size() > requestMax)
        return -ENAMETOOLONG;
    int n;
    {
        std::lock_guard<std::mutex> hold(rexLock);
        n = rexctl_call_display(dfsConfig.displayName.c_str(), dfsConfig.daemonWindow,
                                dfsConfig.hostWindow, req.data(), static_cast<int>(req.size()),
                                reply, replyMax, dfsConfig.timeoutMs);
    }
    if (n < 1)
        return dfs_link_dead() ? -ENOTCONN : -EIO;
    return n;
}

// A call whose success reply is the status byte alone.
int simple(const std::vector<unsigned char> &req)
{
    unsigned char reply[replyMax];
    int n = call(req, reply);
    if (n < 0)
        return n;
    if (reply[0] == 0)
        return 0;
    if (reply[0] == 0xFF && n >= 5)
        return -dfs_rex_errno(static_cast<int32_t>(ZqGetBE32(reply + 1)));
    return -EIO;
}

std::vector<unsigned char> twoPaths(int number, const std::string &a, const std::string &b)
{
    std::vector<unsigned char> req{static_cast<unsigned char>(number)};
    putString(&req, a);
    putString(&req, b);
    return req;
}

std::vector<unsigned char> pathWord(int number, const std::string &path, uint32_t word)
{
    std::vector<unsigned char> req{static_cast<unsigned char>(number)};
    putString(&req, path);
    putWord(&req, word);
    return req;
}

bool hasNul(const std::string &s)
{
    return s.find('\0') != std::string::npos;
}

} // namespace

int dfs_rex_errno(int32_t code)
{
    int local = rexerr_local(code);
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
    return simple(twoPaths(callRename, from, to));
}

int dfs_rex_link(const std::string &existing, const std::string &created)
{
    if (dfs_path_loops(existing) || dfs_path_loops(created))
        return -ELOOP;
    return simple(twoPaths(callLink, existing, created));
}

int dfs_rex_symlink(const std::string &contents, const std::string &created)
{
    if (dfs_path_loops(created))
        return -ELOOP;
    if (hasNul(contents))
        return -EINVAL;
    return simple(twoPaths(callSymlink, contents, created));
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
    return simple(pathWord(callTruncate, path, static_cast<uint32_t>(length)));
}

int dfs_rex_access(const std::string &path, int mode)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    return simple(pathWord(callAccess, path, static_cast<uint32_t>(mode)));
}

int dfs_rex_rmdir(const std::string &path)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    std::vector<unsigned char> req{callRmdir};
    putString(&req, path);
    return simple(req);
}

int dfs_rex_mkdir(const std::string &path, mode_t mode)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    return simple(pathWord(callMkdir, path, static_cast<uint32_t>(mode)));
}

int dfs_rex_remove(const std::string &path)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    std::vector<unsigned char> req{callRemove};
    putString(&req, path);
    return simple(req);
}

int dfs_rex_readlink(const std::string &path, std::string *contents)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    unsigned char reply[replyMax];
    int n = call(pathWord(callReadlink, path, readlinkMax), reply);
    if (n < 0)
        return n;
    if (reply[0] == 0xFF)
        return n >= 5 ? -dfs_rex_errno(static_cast<int32_t>(ZqGetBE32(reply + 1))) : -EIO;
    if (reply[0] != 0 || n < 5)
        return -EIO;
    int32_t count = static_cast<int32_t>(ZqGetBE32(reply + 1));
    if (count < 0 || count > n - 5)
        return -EIO;
    // Contents of the largest size the channel carries may have been cut:
    // say so rather than give a wrong target.
    if (count >= readlinkMax)
        return -ENAMETOOLONG;
    contents->assign(reinterpret_cast<const char *>(reply + 5), static_cast<size_t>(count));
    return 0;
}

int dfs_rex_system(const std::string &command)
{
    std::vector<unsigned char> req{callSystem};
    putString(&req, command);
    unsigned char reply[replyMax];
    int n = call(req, reply);
    if (n < 0)
        return n;
    if (reply[0] == 0xFF)
        return n >= 5 ? -dfs_rex_errno(static_cast<int32_t>(ZqGetBE32(reply + 1))) : -EIO;
    if (reply[0] != 0 || n < 5)
        return -EIO;
    // The host's wait status: exited, with status 0.
    return ZqGetBE32(reply + 1) == 0 ? 0 : -EPERM;
}

int dfs_rex_statfs(const std::string &path, struct statvfs *sv)
{
    if (dfs_path_loops(path))
        return -ELOOP;
    std::vector<unsigned char> req{callStatfs};
    putString(&req, path);
    unsigned char reply[replyMax];
    int n = call(req, reply);
    if (n < 0)
        return n;
    if (reply[0] == 0xFF)
        return n >= 5 ? -dfs_rex_errno(static_cast<int32_t>(ZqGetBE32(reply + 1))) : -EIO;
    if (reply[0] != 0 || n < 35)
        return -EIO;
    const unsigned char *r = reply + 1;
    memset(sv, 0, sizeof *sv);
    sv->f_bsize = ZqGetBE32(r + 2);
    sv->f_frsize = sv->f_bsize;
    sv->f_blocks = ZqGetBE32(r + 6);
    sv->f_bfree = ZqGetBE32(r + 10);
    sv->f_bavail = ZqGetBE32(r + 14);
    sv->f_files = ZqGetBE32(r + 18);
    sv->f_ffree = ZqGetBE32(r + 22);
    sv->f_favail = sv->f_ffree;
    sv->f_namemax = 255;
    return 0;
}
