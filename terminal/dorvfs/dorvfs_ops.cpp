// dorvfs: the file-system operations. Status, listings and open files go
// through the file access protocol; names are made, changed and removed
// with rex calls. Every operation fails at once with ENOTCONN once the
// host is gone.
#define FUSE_USE_VERSION 31
#include "dorvfs.h"

#include <errno.h>
#include <fcntl.h>
#include <deque>
#include <fuse.h>
#include <functional>
#include <map>
#include <mutex>
#include <string.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// A write whose reply has not been read yet.
struct PendingWrite {
    int32_t offset;
    int32_t count;
};

// An open file: a connection of its own while it is open, so that one
// program's large transfer never waits behind another's, and the host's
// handle on it. The connection comes from the pool and goes back to it
// after the close: opening a file then costs the open alone.
struct OpenFile {
    DfsConn *conn = nullptr;
    int32_t handle = -1;
    std::string hostPath;
    std::mutex lock;       // one request on fc at a time
    int64_t position = -1; // the host handle's file position, -1 unknown
    bool broken = false;   // the connection failed: every request fails
    bool written = false;  // attributes cached for the path are stale
    bool created = false;  // made by this open: its times are "now" already
    // Read-ahead for sequential reads: data at [aheadStart, +ahead.size()).
    std::vector<unsigned char> ahead;
    int64_t aheadStart = 0;
    int64_t lastEnd = -1;  // where the previous read ended
    // Writes sent whose replies are still to be read, oldest first, and
    // the bytes they carry. Each travels behind a seek to its own offset,
    // so one that fails leaves the others where they belong.
    std::deque<PendingWrite> inflight;
    int64_t inflightBytes = 0;
    // The first failure among them not yet reported (local errno): the
    // next write, flush or fsync reports it, as with any write-back.
    int writeError = 0;
};

// Largest sequential read asked of the host at once.
constexpr int32_t readAheadMax = 1 << 20;
// Largest offset the protocol's signed 32-bit words can carry.
constexpr int64_t offsetMax = INT32_MAX;

OpenFile *fileOf(const struct fuse_file_info *fi)
{
    return fi ? reinterpret_cast<OpenFile *>(fi->fh) : nullptr;
}

// Writes in flight on one open file: at most this many bytes, and this
// many requests, are sent ahead of their replies. The replies are small,
// so the server never waits on us while we are sending.
constexpr int64_t writeWindowBytes = 8 << 20;
constexpr size_t writeWindowCount = 32;

void noteWriteError(OpenFile *f, int err)
{
    if (f->writeError == 0)
        f->writeError = err;
    f->position = -1;
}

// Reads the replies of the oldest write in flight (its seek's and its
// own). A failure is kept for the next write, flush or fsync.
void collectWrite(OpenFile *f)
{
    PendingWrite w = f->inflight.front();
    f->inflight.pop_front();
    f->inflightBytes -= w.count;
    if (f->broken)
        return;
    int32_t at = fc_recv_reply(&f->conn->fc);
    int32_t status = at == FC_ERR_LINK ? FC_ERR_LINK : fc_recv_reply(&f->conn->fc);
    if (status == FC_ERR_LINK) {
        f->broken = true;
        noteWriteError(f, dfs_errno(FC_ERR_LINK));
        return;
    }
    if (at != w.offset) {
        // The seek failed, so the write went to the wrong place.
        noteWriteError(f, EIO);
        return;
    }
    if (status < 0) {
        if (dfs_status_closes(DRV_WRITE, status))
            f->broken = true;
        noteWriteError(f, dfs_write_errno(f->hostPath, status));
        return;
    }
    if (status != w.count) {
        // The host took only part: its disk is full, most likely.
        noteWriteError(f, ENOSPC);
        return;
    }
    f->position = static_cast<int64_t>(w.offset) + status;
}

// Reads the replies of every write in flight.
void drainWrites(OpenFile *f)
{
    while (!f->inflight.empty())
        collectWrite(f);
}

// The write failure not yet reported, as -errno, or 0; reported once.
int takeWriteError(OpenFile *f)
{
    int err = f->writeError;
    f->writeError = 0;
    return -err;
}

int withFile(OpenFile *f, const std::function<int32_t(FcConn *)> &op, int opCode)
{
    std::lock_guard<std::mutex> hold(f->lock);
    drainWrites(f);
    if (f->broken || dfs_link_dead())
        return -ENOTCONN;
    int32_t status = op(&f->conn->fc);
    if (dfs_status_closes(opCode, status))
        f->broken = true;
    return status < 0 ? -dfs_op_errno(opCode, status) : status;
}

// Opens a path on a pooled connection just long enough to run op on the
// handle (fchmod and the like, for paths that no program has open).
int withPath(const std::string &hostPath, int op, int32_t arg)
{
    if (dfs_path_loops(hostPath))
        return -ELOOP;
    DfsConn *c = dfs_conn_get();
    if (!c)
        return -dfs_link_error();
    int32_t h = fc_open(&c->fc, hostPath.c_str(), DRV_O_RDONLY | DRV_O_NOSTAT, 0, nullptr);
    if (h == -EACCES)
        h = fc_open(&c->fc, hostPath.c_str(), DRV_O_WRONLY | DRV_O_NOSTAT, 0, nullptr);
    if (h < 0) {
        dfs_conn_put(c, dfs_status_closes(DRV_OPEN, h));
        return -dfs_errno(h);
    }
    int32_t status = op == DRV_FCHMOD ? fc_fchmod(&c->fc, h, arg) : fc_fsync(&c->fc, h);
    int32_t closed = fc_close(&c->fc, h);
    dfs_conn_put(c, status == FC_ERR_LINK || closed == FC_ERR_LINK);
    return status < 0 ? -dfs_op_errno(op, status) : 0;
}

// Open files by host path, so that operations by name on a file we hold
// open (a program that unpacks sets each file's mode and times by name
// while it still has it open) use its handle: no open of their own, and
// no check for a symbolic link, since what we opened is a regular file.
// A name that is renamed or removed leaves the map.
std::multimap<std::string, OpenFile *> openByPath;
std::mutex openByPathLock;

// Runs use on fi's open file, else on one of ours open at path, and
// gives its result in *result; false when there is none. The map's lock
// is held meanwhile, so the file is not released under us.
bool withOpen(const std::string &p, struct fuse_file_info *fi,
              const std::function<int(OpenFile *)> &use, int *result)
{
    if (OpenFile *f = fileOf(fi)) {
        *result = use(f);
        return true;
    }
    std::lock_guard<std::mutex> hold(openByPathLock);
    auto it = openByPath.find(p);
    if (it == openByPath.end())
        return false;
    *result = use(it->second);
    return true;
}

// Names that no longer lead to the files we hold open under them.
void forgetOpen(const std::string &path)
{
    std::lock_guard<std::mutex> hold(openByPathLock);
    openByPath.erase(path);
    std::string prefix = path == "/" ? path : path + "/";
    for (auto it = openByPath.lower_bound(prefix);
         it != openByPath.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = openByPath.erase(it);
}

int opGetattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    std::string p = dfs_host_path(path);
    int r = 0;
    if (withOpen(p, fi,
                 [&](OpenFile *f) {
                     DrvStat h;
                     int status = withFile(
                         f, [&](FcConn *fc) { return fc_fstat(fc, f->handle, &h); }, DRV_FSTAT);
                     if (status < 0)
                         return status;
                     dfs_stat_from_host(h, st);
                     dfs_times_patch(f->hostPath, st);
                     return 0;
                 },
                 &r) &&
        r != -EOVERFLOW)
        return r;
    // A file of 2 GiB or more: its handle's status does not fit the
    // protocol's words, the status by name comes another way.
    r = dfs_lstat(p, st);
    if (r == 0)
        dfs_times_patch(p, st);
    return r;
}

int opReadlink(const char *path, char *buf, size_t size)
{
    std::string hostPath = dfs_host_path(path);
    std::string target;
    int r = dfs_readlink(hostPath, &target);
    if (r < 0)
        return r;
    if (size == 0)
        return -EINVAL;
    size_t n = target.size() < size - 1 ? target.size() : size - 1;
    memcpy(buf, target.data(), n);
    buf[n] = '\0';
    return 0;
}

int opMkdir(const char *path, mode_t mode)
{
    std::string p = dfs_host_path(path);
    int r = dfs_rex_mkdir(p, mode);
    if (r == 0) {
        // Made by us just now, so empty: no need to ask for its listing.
        dfs_cache_added(p);
        dfs_cache_put_dir(p, {}, true);
    } else {
        dfs_cache_forget(p);
    }
    return r;
}

int opUnlink(const char *path)
{
    std::string p = dfs_host_path(path);
    dfs_times_flush();
    forgetOpen(p);
    int r = dfs_rex_remove(p);
    if (r == 0)
        dfs_cache_removed(p);
    else
        dfs_cache_forget(p);
    return r;
}

// Neither the file access protocol nor the rex calls make FIFOs, devices
// or sockets: refused as by a file system that cannot make them. (Regular
// files come through create, never here.)
int opMknod(const char *, mode_t, dev_t)
{
    return -EPERM;
}

int opRmdir(const char *path)
{
    std::string p = dfs_host_path(path);
    dfs_times_flush();
    forgetOpen(p);
    int r = dfs_rex_rmdir(p);
    if (r == 0)
        dfs_cache_removed(p);
    else
        dfs_cache_forget(p);
    return r;
}

int opSymlink(const char *target, const char *path)
{
    std::string p = dfs_host_path(path);
    int r = dfs_rex_symlink(target, p);
    if (r == 0)
        dfs_cache_added(p);
    else
        dfs_cache_forget(p);
    return r;
}

int opRename(const char *from, const char *to, unsigned int flags)
{
    // The host's call has no flags: no exchange, no refusal to replace.
    if (flags != 0)
        return -EINVAL;
    std::string a = dfs_host_path(from);
    std::string b = dfs_host_path(to);
    dfs_times_flush();
    dfs_cache_forget(a);
    dfs_cache_forget(b);
    forgetOpen(a);
    forgetOpen(b);
    int r = dfs_rex_rename(a, b);
    dfs_cache_forget(a);
    dfs_cache_forget(b);
    return r;
}

int opLink(const char *from, const char *to)
{
    std::string a = dfs_host_path(from);
    std::string b = dfs_host_path(to);
    dfs_times_flush();
    dfs_cache_forget(a);
    dfs_cache_forget(b);
    return dfs_rex_link(a, b);
}

int opChmod(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    std::string p = dfs_host_path(path);
    dfs_cache_forget_attr(p);
    int r = 0;
    if (withOpen(p, fi,
                 [&](OpenFile *f) {
                     return withFile(
                         f, [&](FcConn *fc) { return fc_fchmod(fc, f->handle, mode & 07777); },
                         DRV_FCHMOD);
                 },
                 &r))
        return r < 0 ? r : 0;
    return withPath(p, DRV_FCHMOD, static_cast<int32_t>(mode & 07777));
}

int opChown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi)
{
    // Nothing on the host changes owners; asking for the owner a file
    // already has succeeds, anything else is refused.
    struct stat st;
    int r = opGetattr(path, &st, fi);
    if (r < 0)
        return r;
    if ((uid != static_cast<uid_t>(-1) && uid != st.st_uid) ||
        (gid != static_cast<gid_t>(-1) && gid != st.st_gid))
        return -EPERM;
    return 0;
}

int opTruncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    std::string p = dfs_host_path(path);
    dfs_times_flush_path(p);
    dfs_cache_forget_attr(p);
    if (size < 0)
        return -EINVAL;
    if (size > offsetMax)
        return -EFBIG;
    if (OpenFile *f = fileOf(fi)) {
        f->ahead.clear();
        int r = withFile(f,
                         [&](FcConn *fc) {
                             return fc_ftruncate(fc, f->handle, static_cast<int32_t>(size));
                         },
                         DRV_FTRUNCATE);
        return r < 0 ? r : 0;
    }
    return dfs_rex_truncate(p, size);
}

bool isNow(const struct timespec &t)
{
    return t.tv_nsec == UTIME_NOW || t.tv_nsec == UTIME_OMIT;
}

int opUtimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi)
{
    // Neither the file protocol nor the rex calls set times: the host's
    // own touch does, through the rex call that runs a command.
    std::string p = dfs_host_path(path);
    if (dfs_path_loops(p))
        return -ELOOP;
    // Ours, new and still open (by fi, or by name as programs that unpack
    // do): its times are "now" already, others are set later, with the
    // times of other files.
    int created = 0;
    if (withOpen(p, fi, [](OpenFile *f) { return f->created ? 1 : 0; }, &created) && created) {
        if (!(isNow(tv[0]) && isNow(tv[1])))
            dfs_times_defer(p, tv);
        return 0;
    }
    OpenFile *f = fileOf(fi);
    // Kept times of this path must not land after these.
    dfs_times_flush_path(p);
    // An open file is no symbolic link; a path may be one.
    struct stat st;
    bool link = !f && dfs_lstat(p, &st) == 0 && S_ISLNK(st.st_mode);
    dfs_cache_forget_attr(p);
    std::string command;
    const char *which[2] = {"-a", "-m"};
    for (int i = 0; i < 2; i++) {
        if (tv[i].tv_nsec == UTIME_OMIT)
            continue;
        if (!command.empty())
            command += " && ";
        command += std::string("touch -c ") + (link ? "-h " : "") + which[i];
        if (tv[i].tv_nsec != UTIME_NOW) {
            char when[64];
            snprintf(when, sizeof when, " -d @%lld.%09ld", static_cast<long long>(tv[i].tv_sec),
                     tv[i].tv_nsec);
            command += when;
        }
        command += " -- " + dfs_shell_quote(p);
    }
    if (command.empty())
        return 0;
    return dfs_rex_system(command);
}

int openFile(const char *path, int flags, mode_t mode, bool create, struct fuse_file_info *fi)
{
    std::string p = dfs_host_path(path);
    if (dfs_path_loops(p))
        return -ELOOP;
    int32_t fcFlags = flags & O_ACCMODE;
    if (flags & O_TRUNC)
        fcFlags |= DRV_O_TRUNC;
    if (create)
        fcFlags |= DRV_O_CREAT;
    if (flags & O_TRUNC)
        dfs_times_flush_path(p);
    if (flags & O_TRUNC)
        dfs_cache_forget_attr(p);
    OpenFile *f = new OpenFile;
    f->hostPath = p;
    f->conn = dfs_conn_get();
    if (!f->conn) {
        delete f;
        return -dfs_link_error();
    }
    int32_t h = fc_open(&f->conn->fc, p.c_str(), fcFlags, static_cast<int32_t>(mode & 07777),
                        nullptr);
    // A regular file of 2 GiB or more (the server's status check found it
    // one, and its size too large to tell): opened without that check, so
    // that its first 2 GiB can be read and written.
    if (h == -EOVERFLOW)
        h = fc_open(&f->conn->fc, p.c_str(), fcFlags | DRV_O_NOSTAT,
                    static_cast<int32_t>(mode & 07777), nullptr);
    if (h < 0) {
        dfs_conn_put(f->conn, dfs_status_closes(DRV_OPEN, h));
        delete f;
        return -dfs_errno(h);
    }
    f->handle = h;
    f->position = 0;
    f->created = create;
    if (create)
        dfs_cache_added(p);
    {
        std::lock_guard<std::mutex> hold(openByPathLock);
        openByPath.emplace(p, f);
    }
    fi->fh = reinterpret_cast<uint64_t>(f);
    return 0;
}

int opOpen(const char *path, struct fuse_file_info *fi)
{
    return openFile(path, fi->flags, 0, false, fi);
}

int opCreate(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    return openFile(path, fi->flags, mode, true, fi);
}

// Reads count bytes at offset from the host into buf: one round trip,
// the seek sent ahead of the read when the host's position differs.
int32_t hostRead(OpenFile *f, int64_t offset, unsigned char *buf, int32_t count)
{
    bool seek = f->position != offset;
    if (seek && fc_send_request(&f->conn->fc, DRV_VERSION, DRV_LSEEK, static_cast<int32_t>(offset), f->handle,
                                nullptr, 0) != 0)
        return FC_ERR_LINK;
    if (fc_send_request(&f->conn->fc, DRV_VERSION, DRV_READ, count, f->handle, nullptr, 0) != 0)
        return FC_ERR_LINK;
    if (seek) {
        int32_t at = fc_recv_reply(&f->conn->fc);
        if (at != offset) {
            // The read still answers; take it off the line.
            int32_t status = fc_recv_reply(&f->conn->fc);
            if (status > 0 && (status > count || fc_recv_bytes(&f->conn->fc, buf, status) != 0))
                return FC_ERR_LINK;
            f->position = -1;
            return -EIO;
        }
    }
    int32_t status = fc_recv_reply(&f->conn->fc);
    if (status > count)
        return FC_ERR_LINK;
    if (status > 0 && fc_recv_bytes(&f->conn->fc, buf, static_cast<size_t>(status)) != 0)
        return FC_ERR_LINK;
    f->position = status >= 0 ? offset + status : -1;
    return status;
}

int opRead(const char *, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    OpenFile *f = fileOf(fi);
    std::lock_guard<std::mutex> hold(f->lock);
    drainWrites(f);
    if (f->broken || dfs_link_dead())
        return -ENOTCONN;
    if (offset < 0)
        return -EINVAL;
    // The bytes a 32-bit seek reaches, up to 2 GiB, are served; a read
    // that goes past them is refused whole rather than cut short, which
    // the kernel would take for the end of the file (and shrink it to).
    if (offset + static_cast<int64_t>(size) > offsetMax + 1)
        return -EOVERFLOW;
    size_t done = 0;
    int64_t aheadEnd = f->aheadStart + static_cast<int64_t>(f->ahead.size());
    if (offset >= f->aheadStart && offset < aheadEnd) {
        done = static_cast<size_t>(aheadEnd - offset) < size ? static_cast<size_t>(aheadEnd - offset)
                                                            : size;
        memcpy(buf, f->ahead.data() + (offset - f->aheadStart), done);
        if (done == size) {
            f->lastEnd = offset + static_cast<int64_t>(done);
            return static_cast<int>(done);
        }
    }
    int64_t at = offset + static_cast<int64_t>(done);
    size_t want = size - done;
    // Sequential reading asks the host for more than the kernel did and
    // keeps the rest for the reads that follow.
    bool sequential = f->lastEnd == offset && want < static_cast<size_t>(readAheadMax);
    int32_t count = static_cast<int32_t>(sequential ? readAheadMax : want);
    if (at + count > offsetMax + 1)
        count = static_cast<int32_t>(offsetMax + 1 - at);
    unsigned char *target = reinterpret_cast<unsigned char *>(buf) + done;
    if (sequential)
        f->ahead.resize(static_cast<size_t>(count));
    int32_t n = hostRead(f, at, sequential ? f->ahead.data() : target, count);
    if (n < 0) {
        f->ahead.clear();
        if (dfs_status_closes(DRV_READ, n))
            f->broken = true;
        return done > 0 ? static_cast<int>(done) : -dfs_errno(n);
    }
    size_t got = static_cast<size_t>(n);
    if (sequential) {
        f->ahead.resize(got);
        f->aheadStart = at;
        size_t take = got < want ? got : want;
        memcpy(target, f->ahead.data(), take);
        got = take;
    } else {
        f->ahead.clear();
    }
    f->lastEnd = at + static_cast<int64_t>(got);
    return static_cast<int>(done + got);
}

int opWrite(const char *, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    OpenFile *f = fileOf(fi);
    std::lock_guard<std::mutex> hold(f->lock);
    if (f->writeError != 0)
        return takeWriteError(f);
    if (f->broken || dfs_link_dead())
        return -ENOTCONN;
    if (offset < 0)
        return -EINVAL;
    if (offset + static_cast<int64_t>(size) > offsetMax)
        return -EFBIG;
    f->ahead.clear();
    f->lastEnd = -1;
    // Times kept for the file are set first: this write then changes
    // them as it would have.
    dfs_times_flush_path(f->hostPath);
    if (!f->written) {
        dfs_cache_forget_attr(f->hostPath);
        f->written = true;
    }
    // Sent now, answered later: the kernel gets the write as done, and a
    // failure comes back with a later write, the flush on close or fsync.
    int32_t at = static_cast<int32_t>(offset);
    int32_t count = static_cast<int32_t>(size);
    if (fc_send_request(&f->conn->fc, DRV_VERSION, DRV_LSEEK, at, f->handle, nullptr, 0) != 0 ||
        fc_send_request(&f->conn->fc, DRV_VERSION, DRV_WRITE, count, f->handle, buf, size) != 0) {
        f->broken = true;
        drainWrites(f);
        f->writeError = 0;
        return -dfs_errno(FC_ERR_LINK);
    }
    f->inflight.push_back(PendingWrite{at, count});
    f->inflightBytes += count;
    f->position = -1;
    while (f->inflightBytes > writeWindowBytes || f->inflight.size() > writeWindowCount)
        collectWrite(f);
    return static_cast<int>(size);
}

// Every close of a descriptor: the writes made through it are answered
// before close returns, with their error if one failed.
int opFlush(const char *, struct fuse_file_info *fi)
{
    OpenFile *f = fileOf(fi);
    std::lock_guard<std::mutex> hold(f->lock);
    drainWrites(f);
    if (f->written)
        dfs_cache_forget_attr(f->hostPath);
    return takeWriteError(f);
}

int opFsync(const char *, int, struct fuse_file_info *fi)
{
    OpenFile *f = fileOf(fi);
    {
        std::lock_guard<std::mutex> hold(f->lock);
        drainWrites(f);
        if (f->writeError != 0)
            return takeWriteError(f);
    }
    int r = withFile(f, [&](FcConn *fc) { return fc_fsync(fc, f->handle); }, DRV_FSYNC);
    return r < 0 ? r : 0;
}

int opRelease(const char *, struct fuse_file_info *fi)
{
    OpenFile *f = fileOf(fi);
    {
        std::lock_guard<std::mutex> hold(openByPathLock);
        auto range = openByPath.equal_range(f->hostPath);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == f) {
                openByPath.erase(it);
                break;
            }
        }
    }
    {
        std::lock_guard<std::mutex> hold(f->lock);
        drainWrites(f);
        // The pooled connection's anchor keeps it open after this close.
        if (!f->broken && !dfs_link_dead() && fc_close(&f->conn->fc, f->handle) == FC_ERR_LINK)
            f->broken = true;
        dfs_conn_put(f->conn, f->broken);
    }
    if (f->written)
        dfs_cache_forget_attr(f->hostPath);
    delete f;
    return 0;
}

int opStatfs(const char *, struct statvfs *sv)
{
    return dfs_rex_statfs(dfsConfig.root, sv);
}

int opAccess(const char *path, int mask)
{
    std::string p = dfs_host_path(path);
    if (mask == F_OK) {
        struct stat st;
        return dfs_lstat(p, &st);
    }
    return dfs_rex_access(p, mask);
}

int opReaddir(const char *path, void *buf, fuse_fill_dir_t filler, off_t offset,
              struct fuse_file_info *, enum fuse_readdir_flags)
{
    std::string dir = dfs_host_path(path);
    std::vector<std::string> names;
    // Not cached: the host lists the whole tree at once where it can,
    // since a program that lists a directory tends to go on below it.
    if (!dfs_cache_get_dir(dir, &names) &&
        (dfs_tree_list(dir, true) != 0 || !dfs_cache_get_dir(dir, &names))) {
        uint64_t since = dfs_cache_changes();
        int r = dfs_list_dir(dir, &names);
        if (r < 0)
            return r;
        dfs_cache_put_dir_since(dir, names, since);
    }
    if (offset == 0)
        dfs_fill_dir(dir, names);
    // Entries carry their own offsets (1 and 2 for "." and "..", then one
    // per name), and a full buffer ends this call: the next one goes on
    // from the offset it is given. Filled this way, each entry reaches the
    // kernel with its status, and ls -l then asks nothing per entry.
    const auto none = static_cast<fuse_fill_dir_flags>(0);
    if (offset < 1 && filler(buf, ".", nullptr, 1, none) != 0)
        return 0;
    if (offset < 2 && filler(buf, "..", nullptr, 2, none) != 0)
        return 0;
    for (size_t i = offset > 2 ? static_cast<size_t>(offset - 2) : 0; i < names.size(); i++) {
        const std::string &name = names[i];
        struct stat st;
        int err = ENOENT;
        std::string p = dfs_join_path(dir, name);
        bool known = dfs_cache_get_attr(p, &st, &err) && err == 0;
        if (known)
            dfs_times_patch(p, &st);
        if (filler(buf, name.c_str(), known ? &st : nullptr, static_cast<off_t>(i) + 3,
                   known ? FUSE_FILL_DIR_PLUS : none) != 0)
            break;
    }
    return 0;
}

void *opInit(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
    cfg->attr_timeout = dfsConfig.cacheSeconds;
    cfg->entry_timeout = dfsConfig.cacheSeconds;
    cfg->negative_timeout = 0;
    // Our own inode numbers: the host's are cut to 32 bits on the wire.
    cfg->use_ino = 0;
    // The host keeps an unlinked file's data for as long as its handle is
    // open, so there is no need to hide it under another name.
    cfg->hard_remove = 1;
    conn->max_write = 1 << 20;
    conn->max_readahead = 1 << 20;
    // The watcher starts here, after the mount has gone to the background.
    if (dfs_link_start() != 0)
        dfs_link_lost();
    dfs_times_start();
    return nullptr;
}

void opDestroy(void *)
{
    if (!dfs_link_dead())
        dfs_times_flush();
}

struct fuse_operations makeOperations(void)
{
    struct fuse_operations o;
    memset(&o, 0, sizeof o);
    o.getattr = opGetattr;
    o.readlink = opReadlink;
    o.mkdir = opMkdir;
    o.mknod = opMknod;
    o.unlink = opUnlink;
    o.rmdir = opRmdir;
    o.symlink = opSymlink;
    o.rename = opRename;
    o.link = opLink;
    o.chmod = opChmod;
    o.chown = opChown;
    o.truncate = opTruncate;
    o.open = opOpen;
    o.read = opRead;
    o.write = opWrite;
    o.statfs = opStatfs;
    o.release = opRelease;
    o.fsync = opFsync;
    o.flush = opFlush;
    o.readdir = opReaddir;
    o.init = opInit;
    o.destroy = opDestroy;
    o.access = opAccess;
    o.create = opCreate;
    o.utimens = opUtimens;
    return o;
}

const struct fuse_operations operations = makeOperations();

} // namespace

const struct fuse_operations *dfs_operations(void)
{
    return &operations;
}

std::string dfs_host_path(const char *path)
{
    const std::string &root = dfsConfig.root;
    if (path[0] == '/' && path[1] == '\0')
        return root;
    if (root == "/")
        return path;
    return root + path;
}

