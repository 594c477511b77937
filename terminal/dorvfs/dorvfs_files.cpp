// dorvfs: the open-file engine. Open files share a few connections to
// the file access server ("lines"), so that a program may hold many
// files open: the server's descriptors are the limit, not one connection
// per file. Every descriptor of one host file uses the same line, and the
// server carries out one line's requests in the order they came: a read
// or status query through one descriptor is answered after every write
// sent before it through another, without waiting for those writes'
// replies. Writes are pipelined: sent at once, their replies read when
// the line is next needed or the window is full, and a failure reported
// by the file's next write, flush or fsync. Operations by name, which go
// elsewhere (rex calls, other connections), first wait for the writes in
// flight to the files they touch (dfs_files_settle).
#include "dorvfs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <errno.h>
#include <fcntl.h>
#include <future>
#include <map>
#include <mutex>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

struct DfsFile;

namespace {

// Largest offset the protocol's signed 32-bit words can carry.
constexpr int64_t offsetMax = INT32_MAX;
// Largest sequential read asked of the host at once.
constexpr int32_t readAheadMax = 1 << 20;
// Writes in flight on one line: at most this many bytes, and this many
// requests, are sent ahead of their replies. The replies are small, so
// the server never waits on us while we are sending.
constexpr int64_t writeWindowBytes = 8 << 20;
constexpr size_t writeWindowCount = 32;
// Lines at most. Each costs the server two descriptors (its socket and
// the anchor that keeps it open); the rest are left for open files.
constexpr size_t lineMax = 4;

struct Node;

// A write sent whose replies (its seek's and its own) are still to read.
// Or a close, whose reply only tells whether the line still works (file
// null).
struct Owed {
    DfsFile *file;
    int32_t offset;
    int32_t count;
    std::string path; // the file's host path when it was sent, for errors
};

struct Line {
    // One user of the connection at a time, held from a request to its
    // reply: the connection carries one request at a time and answers in
    // order, so the files that share a line wait for each other's round
    // trips (and, with the server held up, for the server). Nothing else
    // is waited for under it: no rex call, no host command, and of the
    // other locks only those of the cache and the connection pool, which
    // are held for work in memory.
    std::mutex lock;
    DfsConn *conn = nullptr;         // connected on first use
    std::atomic<bool> broken{false}; // failed: the handles opened on it are gone
    std::deque<Owed> owed;           // oldest first
    int64_t owedBytes = 0;
    int nodes = 0;                   // nodes bound to it, under nodesLock
};

// A host file open on the mount, shared by its descriptors.
struct Node {
    std::string path; // host path; empty once the name is gone
    Line *line;
    int opens = 0;    // descriptors, under nodesLock
    // Under the line's lock: writes and truncations made through the
    // mount (read-ahead taken before the latest is stale), and how many
    // of the line's owed writes are this file's.
    uint64_t changes = 0;
    int owed = 0;
    // The status the host last gave through a handle, trusted while no
    // change of ours came since and for the cache period (a program
    // that unpacks asks for it after every step); under the line's lock.
    bool statKnown = false;
    bool statTemp = false; // taken while the fresh name of its creation stayed
    uint64_t statChanges = 0;
    long long statUntil = 0; // a dfs_cache_until value
    struct stat st;
    std::vector<DfsFile *> files; // its descriptors, under nodesLock
    // The removal of the fresh name its exclusive creation used (a rex
    // call), while it runs; under tempLock, which is held only to copy it:
    // its waiters wait on their copy.
    std::mutex tempLock;
    std::shared_future<int> tempGone;
};

} // namespace

// One descriptor (FUSE file handle). Its fields after opening are guarded
// by its line's lock.
// Read-ahead memory is filled by the host's reply: growing it leaves the
// new bytes as they are. (Cleared, a file read from its start cost a
// fresh mebibyte cleared, page by page, for its first few kilobytes.)
template <typename T> struct Uncleared : std::allocator<T> {
    template <typename U> struct rebind {
        using other = Uncleared<U>;
    };
    Uncleared() = default;
    template <typename U> Uncleared(const Uncleared<U> &) noexcept {}
    template <typename U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
};

struct DfsFile {
    Node *node = nullptr;
    int32_t handle = -1;
    bool append = false;
    bool writable = false;
    bool created = false;    // made by this open: its times are "now" already
    bool written = false;    // attributes cached for the path are stale
    int64_t position = -1;   // the host handle's file position, -1 unknown
    // Read-ahead for sequential reads: data at [aheadStart, +ahead.size()),
    // valid while the node's change count is aheadChanges.
    std::vector<unsigned char, Uncleared<unsigned char>> ahead;
    int64_t aheadStart = 0;
    uint64_t aheadChanges = 0;
    int64_t lastEnd = -1;    // where the previous read ended
    // The first write failure not yet reported (local errno). With EIO,
    // the host path of a write the host refused without saying why: its
    // disk may be full, which a host command tells (dfs_write_errno) once
    // the line is let go.
    int writeError = 0;
    std::string writeErrorPath;
    // Times asked for after the name was gone: no host command can set
    // them, so the status shows them.
    bool hasTimes = false;
    struct timespec times[2];
    // More FUSE handles that use this one (opened again under a name the
    // host does not have, see dfs_file_share), and uses by path under way
    // (dfs_files_with_path); under nodesLock.
    int shares = 0;
};

namespace {

// Guards the map from paths to nodes and which descriptors each node
// has. Every write, open and close takes it for a moment, so it is never
// held across a request, a rex call or a host command: a use of a file
// found by path holds the file (dfs_file_share) instead, and a wait for a
// node's writes holds the node (its open count). Recursive: a file's path
// is asked for under it.
std::recursive_mutex nodesLock;
// Nodes that still have their name, by host path; under nodesLock.
std::map<std::string, Node *> byPath;
// The lines new nodes are bound to; under nodesLock. A broken line leaves
// this list and is deleted with its last node.
std::vector<Line *> lines;

int linkErrno(void)
{
    return dfs_link_error();
}

// The line has failed: every write in flight on it fails, and so does
// every later request on it.
void breakLine(Line *line)
{
    line->broken = true;
    for (const Owed &w : line->owed) {
        if (!w.file)
            continue;
        if (w.file->writeError == 0)
            w.file->writeError = linkErrno();
        w.file->node->owed--;
    }
    line->owed.clear();
    line->owedBytes = 0;
    dfs_conn_put(line->conn, true);
    line->conn = nullptr;
}

// The connection for a request, connected on first use; null when the
// line is broken or the host unreachable. Line lock held.
TkFcConn *lineConn(Line *line)
{
    if (line->broken || dfs_link_dead())
        return nullptr;
    if (!line->conn)
        line->conn = dfs_conn_get();
    return line->conn ? &line->conn->fc : nullptr;
}

void noteWriteError(DfsFile *f, int err, const std::string &unexplained = std::string())
{
    if (f->writeError == 0) {
        f->writeError = err;
        f->writeErrorPath = unexplained;
    }
    f->position = -1;
}

// The file's first write failure not yet reported, taken; 0 when none.
// Line lock held. Its errno comes from explained, once the line is let go.
int takeWriteError(DfsFile *f, std::string *unexplained)
{
    int err = f->writeError;
    *unexplained = std::move(f->writeErrorPath);
    f->writeError = 0;
    f->writeErrorPath.clear();
    return err;
}

// The errno of a write failure taken; asks the host why it refused a
// write without saying. Without the line's lock: the files that share
// the line do not wait for that host command.
int explained(int err, const std::string &unexplained)
{
    return unexplained.empty() ? err : dfs_write_errno(unexplained, -1);
}

// Reads the replies of the oldest write in flight on the line.
void collectOne(Line *line)
{
    Owed w = line->owed.front();
    line->owed.pop_front();
    if (!w.file) {
        if (tk_fc_close_reply(&line->conn->fc) == TK_FC_ERR_LINK)
            breakLine(line);
        return;
    }
    line->owedBytes -= w.count;
    w.file->node->owed--;
    int32_t status = tk_fc_write_at_reply(&line->conn->fc, w.offset);
    if (status == TK_FC_ERR_LINK) {
        noteWriteError(w.file, linkErrno());
        breakLine(line);
        return;
    }
    if (status < 0) {
        // Refused without a reason: asked why later (a file whose name
        // is gone has no path to ask about).
        if (status == -1)
            noteWriteError(w.file, EIO, w.path);
        else
            noteWriteError(w.file, dfs_write_errno(w.path, status));
        if (dfs_status_closes(DRV_WRITE, status))
            breakLine(line);
        return;
    }
    if (status != w.count) {
        // The host took only part: its disk is full, most likely.
        noteWriteError(w.file, ENOSPC);
        return;
    }
    w.file->position = static_cast<int64_t>(w.offset) + status;
}

// Reads the replies of every write in flight on the line, so that the
// next reply read is that of the next request sent.
void drainLine(Line *line)
{
    while (!line->owed.empty())
        collectOne(line);
}

// Reads replies until none of the node's writes is in flight.
void drainNode(Node *node)
{
    while (node->owed > 0 && !node->line->owed.empty())
        collectOne(node->line);
}

// The line of a file, locked, with nothing in flight on it, ready for a
// request and its reply: its connection, or null (the caller answers
// linkErrno()).
TkFcConn *readyLine(DfsFile *f)
{
    Line *line = f->node->line;
    TkFcConn *fc = lineConn(line);
    if (!fc)
        return nullptr;
    drainLine(line);
    return line->broken ? nullptr : fc;
}

// A host status after a request on the line: the line is broken when the
// server closes the connection after it.
int afterRequest(Line *line, int op, int32_t status)
{
    if (status >= 0)
        return status;
    if (!line->broken && dfs_status_closes(op, status))
        breakLine(line);
    return -dfs_op_errno(op, status);
}

// A node for hostPath with one more open, bound to a line; under nodesLock.
Node *takeNode(const std::string &hostPath)
{
    auto it = byPath.find(hostPath);
    if (it != byPath.end()) {
        it->second->opens++;
        return it->second;
    }
    // Broken lines leave the list; each is deleted with its last node.
    for (Line *&l : lines) {
        if (l->broken) {
            if (l->nodes == 0)
                delete l;
            l = new Line;
        }
    }
    Line *line = nullptr;
    if (lines.size() < lineMax) {
        line = new Line;
        lines.push_back(line);
    } else {
        line = *std::min_element(lines.begin(), lines.end(),
                                 [](const Line *a, const Line *b) { return a->nodes < b->nodes; });
    }
    Node *node = new Node;
    node->path = hostPath;
    node->line = line;
    node->opens = 1;
    line->nodes++;
    byPath[hostPath] = node;
    return node;
}

// One open less; the node goes with its last. Under nodesLock.
void dropNode(Node *node)
{
    if (--node->opens > 0)
        return;
    auto it = byPath.find(node->path);
    if (!node->path.empty() && it != byPath.end() && it->second == node)
        byPath.erase(it);
    Line *line = node->line;
    if (--line->nodes == 0 && line->broken &&
        std::find(lines.begin(), lines.end(), line) == lines.end())
        delete line;
    delete node;
}

std::string parentOf(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// The nodes at path, and those below it when below is set; under
// nodesLock.
std::vector<Node *> nodesAt(const std::string &path, bool below)
{
    std::vector<Node *> found;
    auto it = byPath.find(path);
    if (it != byPath.end())
        found.push_back(it->second);
    if (!below)
        return found;
    std::string prefix = path == "/" ? path : path + "/";
    for (it = byPath.lower_bound(prefix);
         it != byPath.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
        found.push_back(it->second);
    return found;
}

// A fresh name beside hostPath for a file made exclusively.
int tempNameBeside(const std::string &hostPath, std::string *name)
{
    unsigned char random[8];
    if (getrandom(random, sizeof random, 0) != sizeof random)
        return -EIO;
    char text[40];
    snprintf(text, sizeof text, ".dorvfs-new-%02x%02x%02x%02x%02x%02x%02x%02x", random[0],
             random[1], random[2], random[3], random[4], random[5], random[6], random[7]);
    *name = dfs_join_path(parentOf(hostPath), text);
    return 0;
}

// Opens a host path on the file's line: the handle, or -errno.
int openOnLine(DfsFile *f, const std::string &hostPath, int32_t fcFlags, mode_t mode)
{
    Line *line = f->node->line;
    std::lock_guard<std::mutex> hold(line->lock);
    TkFcConn *fc = readyLine(f);
    if (!fc)
        return -linkErrno();
    int32_t h = tk_fc_open(fc, hostPath.c_str(), fcFlags, static_cast<int32_t>(mode & 07777), nullptr);
    // A regular file of 2 GiB or more (the server's status check found it
    // one, and its size too large to tell): opened without that check, so
    // that its first 2 GiB can be read and written.
    if (h == -EOVERFLOW)
        h = tk_fc_open(fc, hostPath.c_str(), fcFlags | DRV_O_NOSTAT,
                    static_cast<int32_t>(mode & 07777), nullptr);
    return afterRequest(line, DRV_OPEN, h);
}

void closeOnLine(DfsFile *f, int32_t handle)
{
    Line *line = f->node->line;
    std::lock_guard<std::mutex> hold(line->lock);
    TkFcConn *fc = readyLine(f);
    if (!fc)
        return;
    // Its reply is read with the line's next use: a program that reads
    // many small files waits for two round trips each, not three.
    if (tk_fc_close_send(fc, handle) != 0) {
        breakLine(line);
        return;
    }
    line->owed.push_back(Owed{nullptr, 0, 0, std::string()});
}

// O_EXCL made exclusive on the host whatever our cache believes: the file
// is made under a fresh name, then given the wanted one with the host's
// link, which fails when that name exists, and the fresh name removed
// (by the time the file is closed).
// The handle, or -errno.
int openExclusive(DfsFile *f, const std::string &hostPath, int32_t fcFlags, mode_t mode)
{
    std::string temp;
    if (tempNameBeside(hostPath, &temp) != 0)
        return -EIO;
    int h = openOnLine(f, temp, (fcFlags & ~DRV_O_TRUNC) | DRV_O_CREAT, mode);
    if (h < 0)
        return h;
    int r = dfs_rex_link(temp, hostPath);
    if (r == -EPERM || r == -EOPNOTSUPP || r == -EMLINK) {
        // A host file system without hard links: the name is checked and
        // then taken by rename, which leaves a short window to a file
        // made on the host meanwhile.
        std::vector<struct stat> sts;
        std::vector<int> errs;
        dfs_stat_many({hostPath}, &sts, &errs);
        r = errs[0] == 0 ? -EEXIST : errs[0] != ENOENT ? -errs[0] : dfs_rex_rename(temp, hostPath);
    }
    if (r < 0) {
        dfs_rex_remove(temp);
        closeOnLine(f, h);
        return r;
    }
    // The fresh name is removed while the program goes on with the file;
    // its close waits for that (dfs_file_flush).
    std::lock_guard<std::mutex> hold(f->node->tempLock);
    f->node->tempGone =
        std::async(std::launch::async, [temp] { return dfs_rex_remove(temp); }).share();
    return h;
}

} // namespace

int dfs_file_open(const std::string &hostPath, int flags, mode_t mode, bool create, DfsFile **out)
{
    if (dfs_path_loops(hostPath))
        return -ELOOP;
    if (dfs_link_dead())
        return -ENOTCONN;
    int32_t fcFlags = flags & O_ACCMODE;
    if (flags & O_TRUNC)
        fcFlags |= DRV_O_TRUNC;
    if (create)
        fcFlags |= DRV_O_CREAT;
    if (flags & O_TRUNC) {
        dfs_times_flush_path(hostPath);
        dfs_cache_changed(DFS_CHANGED_STATUS, hostPath);
    }
    DfsFile *f = new DfsFile;
    {
        std::lock_guard<std::recursive_mutex> hold(nodesLock);
        f->node = takeNode(hostPath);
    }
    int h = create && (flags & O_EXCL) ? openExclusive(f, hostPath, fcFlags, mode)
                                       : openOnLine(f, hostPath, fcFlags, mode);
    if (h < 0) {
        std::lock_guard<std::recursive_mutex> hold(nodesLock);
        dropNode(f->node);
        delete f;
        return h;
    }
    f->handle = h;
    f->position = 0;
    f->append = (flags & O_APPEND) != 0;
    f->writable = (flags & O_ACCMODE) != O_RDONLY;
    f->created = create;
    if (flags & O_TRUNC) {
        std::lock_guard<std::mutex> hold(f->node->line->lock);
        f->node->changes++;
    }
    if (create)
        dfs_cache_changed(DFS_MADE, hostPath);
    {
        std::lock_guard<std::recursive_mutex> hold(nodesLock);
        f->node->files.push_back(f);
    }
    *out = f;
    return 0;
}

int dfs_file_read(DfsFile *f, char *buf, size_t size, int64_t offset)
{
    Line *line = f->node->line;
    std::lock_guard<std::mutex> hold(line->lock);
    TkFcConn *fc = readyLine(f);
    if (!fc)
        return -linkErrno();
    if (offset < 0)
        return -EINVAL;
    if (size == 0)
        return 0;
    // The bytes a 32-bit seek reaches, up to 2 GiB, are served; a read
    // that goes past them is refused whole rather than cut short, which
    // the kernel would take for the end of the file (and shrink it to).
    if (offset + static_cast<int64_t>(size) > offsetMax + 1)
        return -EOVERFLOW;
    if (f->aheadChanges != f->node->changes)
        f->ahead.clear();
    size_t done = 0;
    int64_t aheadEnd = f->aheadStart + static_cast<int64_t>(f->ahead.size());
    if (offset >= f->aheadStart && offset < aheadEnd) {
        done = std::min(static_cast<size_t>(aheadEnd - offset), size);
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
    int32_t n = tk_fc_read_at(fc, f->handle, static_cast<int32_t>(at),
                           sequential ? f->ahead.data() : target, count, f->position != at);
    if (n < 0) {
        f->ahead.clear();
        f->position = -1;
        int err = afterRequest(line, DRV_READ, n);
        return done > 0 ? static_cast<int>(done) : err;
    }
    f->position = at + n;
    size_t got = static_cast<size_t>(n);
    if (sequential) {
        f->ahead.resize(got);
        f->aheadStart = at;
        f->aheadChanges = f->node->changes;
        size_t take = std::min(got, want);
        memcpy(target, f->ahead.data(), take);
        got = take;
    } else {
        f->ahead.clear();
    }
    f->lastEnd = at + static_cast<int64_t>(got);
    return static_cast<int>(done + got);
}

namespace {

// A write's data: in memory (buf), or else waiting in a pipe.
int writeAt(DfsFile *f, const char *buf, int pipe, size_t size, int64_t offset)
{
    // This write's time overtakes a modification time kept for the file.
    std::string path = dfs_file_path(f);
    if (!path.empty())
        dfs_times_written(path);
    Line *line = f->node->line;
    std::unique_lock<std::mutex> hold(line->lock);
    std::string unexplained;
    if (int err = takeWriteError(f, &unexplained)) {
        hold.unlock();
        return -explained(err, unexplained);
    }
    TkFcConn *fc = lineConn(line);
    if (!fc)
        return -linkErrno();
    if (offset < 0)
        return -EINVAL;
    if (f->append) {
        // Every append goes to the host's end of the file as it is now:
        // the status query is answered after our own earlier writes, and
        // the seek and write follow its answer at once. A writer on the
        // host that appends in the round trip between the two is
        // overwritten: the protocol has no append of its own.
        drainLine(line);
        DrvStat st;
        int32_t status = line->broken ? TK_FC_ERR_LINK : tk_fc_fstat(fc, f->handle, &st);
        if (status < 0)
            return line->broken ? -linkErrno() : afterRequest(line, DRV_FSTAT, status);
        if (st.size < 0)
            return -EFBIG;
        offset = st.size;
    }
    if (offset + static_cast<int64_t>(size) > offsetMax)
        return -EFBIG;
    f->lastEnd = -1;
    f->node->changes++;
    if (!f->written && !path.empty()) {
        dfs_cache_changed(DFS_CHANGED_STATUS, path);
        f->written = true;
    }
    // Sent now, answered later: the kernel gets the write as done, and a
    // failure comes back with a later write, the flush on close or fsync.
    int32_t at = static_cast<int32_t>(offset);
    int32_t count = static_cast<int32_t>(size);
    if ((buf ? tk_fc_write_at_send(fc, f->handle, at, buf, count)
             : tk_fc_write_at_send_pipe(fc, f->handle, at, pipe, count)) != 0) {
        breakLine(line);
        takeWriteError(f, &unexplained);
        return -linkErrno();
    }
    line->owed.push_back(Owed{f, at, count, path});
    line->owedBytes += count;
    f->node->owed++;
    f->position = -1;
    if (f->append) {
        // An append is on the host when it returns: a writer there that
        // appends after it finds it in place, not overwritten later.
        drainNode(f->node);
        if (int err = takeWriteError(f, &unexplained)) {
            hold.unlock();
            return -explained(err, unexplained);
        }
        return static_cast<int>(size);
    }
    while (!line->broken &&
           (line->owedBytes > writeWindowBytes || line->owed.size() > writeWindowCount))
        collectOne(line);
    return static_cast<int>(size);
}

} // namespace

int dfs_file_write(DfsFile *f, const char *buf, size_t size, int64_t offset)
{
    return writeAt(f, buf != nullptr ? buf : "", -1, size, offset);
}

int dfs_file_write_pipe(DfsFile *f, int pipe, size_t size, int64_t offset)
{
    return writeAt(f, nullptr, pipe, size, offset);
}

namespace {

// Waits until the fresh name of the node's exclusive creation is gone.
void awaitTempGone(Node *node)
{
    std::shared_future<int> gone;
    {
        std::lock_guard<std::mutex> hold(node->tempLock);
        gone = node->tempGone;
    }
    if (gone.valid())
        gone.wait();
}

// True while the fresh name of the node's exclusive creation is still
// there: the host then counts one link more than the program made.
bool tempStays(Node *node)
{
    std::lock_guard<std::mutex> hold(node->tempLock);
    return node->tempGone.valid() &&
           node->tempGone.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

} // namespace

int dfs_file_flush(DfsFile *f)
{
    awaitTempGone(f->node);
    std::string path = dfs_file_path(f);
    int err;
    std::string unexplained;
    {
        std::lock_guard<std::mutex> hold(f->node->line->lock);
        if (lineConn(f->node->line))
            drainLine(f->node->line);
        err = takeWriteError(f, &unexplained);
    }
    if (f->written && !path.empty())
        dfs_cache_changed(DFS_CHANGED_STATUS, path);
    return -explained(err, unexplained);
}

int dfs_file_fsync(DfsFile *f)
{
    Line *line = f->node->line;
    std::unique_lock<std::mutex> hold(line->lock);
    TkFcConn *fc = readyLine(f);
    std::string unexplained;
    if (int err = takeWriteError(f, &unexplained)) {
        hold.unlock();
        return -explained(err, unexplained);
    }
    if (!fc)
        return -linkErrno();
    int r = afterRequest(line, DRV_FSYNC, tk_fc_fsync(fc, f->handle));
    return r < 0 ? r : 0;
}

void dfs_file_release(DfsFile *f)
{
    std::string path;
    {
        // No use by name finds it from here on; one that has found it
        // holds a share of it, and the last share closes it.
        std::lock_guard<std::recursive_mutex> hold(nodesLock);
        if (f->shares > 0) {
            f->shares--;
            return;
        }
        std::vector<DfsFile *> &files = f->node->files;
        files.erase(std::remove(files.begin(), files.end(), f), files.end());
        path = f->node->path;
    }
    awaitTempGone(f->node);
    closeOnLine(f, f->handle);
    if (f->written && !path.empty())
        dfs_cache_changed(DFS_CHANGED_STATUS, path);
    {
        std::lock_guard<std::recursive_mutex> hold(nodesLock);
        dropNode(f->node);
    }
    delete f;
}

void dfs_file_share(DfsFile *f)
{
    std::lock_guard<std::recursive_mutex> hold(nodesLock);
    f->shares++;
}

int dfs_file_stat(DfsFile *f, struct stat *st)
{
    // The fresh name of an exclusive creation is ours, not the program's:
    // while its removal runs it is not counted. A status taken then is
    // kept only until the removal is done, which moves the host's ctime
    // (a program that unpacks asks for the status after every step, most
    // of them before that).
    bool temp = tempStays(f->node);
    {
        Node *node = f->node;
        Line *line = node->line;
        std::lock_guard<std::mutex> hold(line->lock);
        if (node->statKnown && node->statTemp == temp && node->statChanges == node->changes &&
            dfs_cache_fresh(node->statUntil)) {
            *st = node->st;
        } else {
            TkFcConn *fc = readyLine(f);
            if (!fc)
                return -linkErrno();
            DrvStat h;
            int r = afterRequest(line, DRV_FSTAT, tk_fc_fstat(fc, f->handle, &h));
            if (r < 0)
                return r;
            dfs_stat_from_host(h, st);
            if (temp && st->st_nlink > 1)
                st->st_nlink--;
            node->statKnown = true;
            node->statTemp = temp;
            node->statChanges = node->changes;
            node->statUntil = dfs_cache_until();
            node->st = *st;
        }
        if (f->hasTimes) {
            if (f->times[0].tv_nsec != UTIME_OMIT)
                st->st_atim = f->times[0];
            if (f->times[1].tv_nsec != UTIME_OMIT)
                st->st_mtim = f->times[1];
        }
    }
    std::string path = dfs_file_path(f);
    if (!path.empty())
        dfs_times_patch(path, st);
    return 0;
}

namespace {

// A change through the file's handle (DRV_FTRUNCATE or DRV_FCHMOD with
// its argument), after the writes before it. 0 or -errno.
int changeByHandle(DfsFile *f, int op, int32_t arg)
{
    Line *line = f->node->line;
    std::lock_guard<std::mutex> hold(line->lock);
    TkFcConn *fc = readyLine(f);
    if (!fc)
        return -linkErrno();
    f->node->changes++;
    int32_t status = op == DRV_FTRUNCATE ? tk_fc_ftruncate(fc, f->handle, arg)
                                         : tk_fc_fchmod(fc, f->handle, arg);
    int r = afterRequest(line, op, status);
    return r < 0 ? r : 0;
}

} // namespace

int dfs_file_truncate(DfsFile *f, int64_t size)
{
    if (size < 0)
        return -EINVAL;
    if (size > offsetMax)
        return -EFBIG;
    std::string path = dfs_file_path(f);
    if (!path.empty()) {
        dfs_times_flush_path(path);
        dfs_cache_changed(DFS_CHANGED_STATUS, path);
    }
    return changeByHandle(f, DRV_FTRUNCATE, static_cast<int32_t>(size));
}

int dfs_file_chmod(DfsFile *f, mode_t mode)
{
    return changeByHandle(f, DRV_FCHMOD, static_cast<int32_t>(mode & 07777));
}

bool dfs_file_created(const DfsFile *f)
{
    return f->created;
}

bool dfs_file_writable(const DfsFile *f)
{
    return f->writable;
}

std::string dfs_file_path(const DfsFile *f)
{
    std::lock_guard<std::recursive_mutex> hold(nodesLock);
    return f->node->path;
}

void dfs_file_keep_times(DfsFile *f, const struct timespec tv[2])
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    std::lock_guard<std::mutex> hold(f->node->line->lock);
    for (int i = 0; i < 2; i++) {
        if (tv[i].tv_nsec != UTIME_OMIT || !f->hasTimes)
            f->times[i] = tv[i].tv_nsec == UTIME_NOW ? now : tv[i];
    }
    f->hasTimes = true;
}

bool dfs_files_with_path(const std::string &hostPath, bool writable,
                         const std::function<int(DfsFile *)> &use, int *result)
{
    // Found under the node lock and shared meanwhile, so that it is not
    // closed under us; used without that lock, which every other file's
    // writes need, since the use may wait for the host.
    DfsFile *found = nullptr;
    {
        std::lock_guard<std::recursive_mutex> hold(nodesLock);
        auto it = byPath.find(hostPath);
        if (it == byPath.end())
            return false;
        for (DfsFile *f : it->second->files) {
            if (!writable || f->writable) {
                found = f;
                break;
            }
        }
        if (!found)
            return false;
        found->shares++;
    }
    *result = use(found);
    dfs_file_release(found);
    return true;
}

void dfs_files_settle(const std::string &hostPath, bool below)
{
    // The nodes are held open while their writes are waited for, without
    // the node lock: other files' writes go on meanwhile.
    std::vector<Node *> nodes;
    {
        std::lock_guard<std::recursive_mutex> hold(nodesLock);
        nodes = nodesAt(hostPath, below);
        for (Node *node : nodes)
            node->opens++;
    }
    for (Node *node : nodes) {
        // A fresh name beside it, still there, would be in the way (of a
        // directory's removal, say).
        awaitTempGone(node);
        std::lock_guard<std::mutex> line(node->line->lock);
        if (lineConn(node->line))
            drainNode(node);
        // What happens by name next may change the data: read-ahead taken
        // before it is stale.
        node->changes++;
    }
    std::lock_guard<std::recursive_mutex> hold(nodesLock);
    for (Node *node : nodes)
        dropNode(node);
}

void dfs_files_renamed(const std::string &from, const std::string &to)
{
    std::lock_guard<std::recursive_mutex> hold(nodesLock);
    // Files open under the replaced name keep their data, not the name.
    for (Node *node : nodesAt(to, true)) {
        byPath.erase(node->path);
        node->path.clear();
    }
    std::vector<Node *> moved = nodesAt(from, true);
    for (Node *node : moved)
        byPath.erase(node->path);
    for (Node *node : moved) {
        node->path = to + node->path.substr(from.size());
        byPath[node->path] = node;
    }
}

void dfs_files_unlinked(const std::string &hostPath)
{
    std::lock_guard<std::recursive_mutex> hold(nodesLock);
    auto it = byPath.find(hostPath);
    if (it == byPath.end())
        return;
    it->second->path.clear();
    byPath.erase(it);
}
