// dorvfs: connections to the host's file access server. A small pool
// serves the status queries and directory listings; each open file gets a
// connection of its own. A watcher keeps one idle connection and notices
// when the server goes away (dorv's run has ended), which ends the mount.
#include "dorvfs.h"
#include "fdio.h"

#include <atomic>
#include <errno.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

DfsConfig dfsConfig;

namespace {

// Idle pooled connections; taken and given back under poolLock.
std::vector<DfsConn *> idle;
std::mutex poolLock;
// Most idle connections kept; more are closed when given back.
constexpr size_t idleMax = 8;
// Set once the server is gone; read by every operation.
std::atomic<bool> dead{false};
// Set while the host is silent: a request of ours went unanswered for the
// configured time, and no answer has come since. Requests then fail at
// once instead of each waiting that long again; the watcher clears it
// when the host answers its probe.
std::atomic<bool> silent{false};
// How often the watcher asks the host whether it is there.
constexpr int probeEveryMs = 2000;
// The first loss asks for the unmount; later ones do nothing.
std::once_flag unmountOnce;

// Requests pipelined before their replies are read. Small enough that the
// replies of one batch fit the socket buffers, so the server never blocks
// writing while we are still sending.
constexpr size_t batch = 256;

// Every step on a connection, its making included, ends after the
// configured silence, so a host that stops answering never holds a
// program.
int connectHost(TkFcConn *fc)
{
    if (dead)
        return -ENOTCONN;
    if (silent)
        return -EIO;
    if (tk_fc_connect_within(fc, dfsConfig.host, dfsConfig.port, dfsConfig.local,
                          dfsConfig.timeoutMs) != 0) {
        int saved = errno;
        // Refused or reset: nobody listens any more, the run is over.
        if (saved == ECONNREFUSED || saved == ECONNRESET)
            dfs_link_lost();
        // No answer in time: the host is silent.
        if (saved == ETIMEDOUT || saved == EINPROGRESS || saved == EAGAIN)
            dfs_link_went_silent();
        return -dfs_link_error();
    }
    return 0;
}

DfsConn *newPooled(void)
{
    DfsConn *c = new DfsConn;
    if (connectHost(&c->fc) != 0) {
        delete c;
        return nullptr;
    }
    // The anchor keeps the server's open count above zero: "/" always
    // exists and opens read-only for anyone.
    c->anchor = tk_fc_open(&c->fc, "/", DRV_O_RDONLY | DRV_O_NOSTAT, 0, nullptr);
    if (c->anchor < 0) {
        tk_fc_disconnect(&c->fc);
        delete c;
        return nullptr;
    }
    return c;
}

void unmountNow(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Lazy: programs that still hold files on the mount get errors
        // from us until they let go; the mount is gone for everyone else.
        execlp("fusermount3", "fusermount3", "-u", "-z", "--", dfsConfig.mountpoint.c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid > 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Watches one connection of its own: the server never speaks unasked, so
// anything readable there but the answer to our probe is its end. The
// probe (a byte order query, every few seconds, and more often while the
// host is silent) tells when the host has gone silent and when it speaks
// again.
void watch(DfsConn *c)
{
    long long sentAt = -1; // when the probe still unanswered was sent
    long long lastAnswer = ZqNowMs();
    for (;;) {
        long long now = ZqNowMs();
        if (sentAt < 0 && (silent || now - lastAnswer >= probeEveryMs)) {
            if (tk_fc_probe_send(&c->fc) != 0)
                break;
            sentAt = now;
        }
        if (sentAt >= 0 && now - sentAt >= dfsConfig.timeoutMs && !silent) {
            if (dfsConfig.debug)
                fprintf(stderr, "dorvfs: the host is silent\n");
            silent = true;
        }
        struct pollfd p = {c->fc.sock, POLLIN, 0};
        int n = poll(&p, 1, 250);
        // Between probes, the cache loses what expired also while the
        // mount is idle.
        dfs_cache_sweep();
        if (n < 0 && errno == EINTR)
            continue;
        if (dead || n < 0)
            break;
        if (n == 0)
            continue;
        if (sentAt < 0 || tk_fc_probe_reply(&c->fc) < 0)
            break;
        sentAt = -1;
        lastAnswer = ZqNowMs();
        if (silent && dfsConfig.debug)
            fprintf(stderr, "dorvfs: the host answers again\n");
        silent = false;
    }
    dfs_link_lost();
}

} // namespace

bool dfs_link_dead(void)
{
    return dead;
}

bool dfs_link_silent(void)
{
    return silent;
}

void dfs_link_went_silent(void)
{
    if (!dead)
        silent = true;
}

int dfs_link_error(void)
{
    return dead ? ENOTCONN : EIO;
}

void dfs_link_lost(void)
{
    dead = true;
    std::call_once(unmountOnce, [] {
        if (dfsConfig.debug)
            fprintf(stderr, "dorvfs: the host is gone, unmounting\n");
        std::thread(unmountNow).detach();
    });
}

bool dfs_path_loops(const std::string &hostPath)
{
    const std::string &m = dfsConfig.mountpoint;
    return dfsConfig.hostIsLocal && hostPath.compare(0, m.size(), m) == 0 &&
           (hostPath.size() == m.size() || hostPath[m.size()] == '/');
}

bool dfs_dir_holds_mount(const std::string &dir)
{
    const std::string &m = dfsConfig.mountpoint;
    return dfsConfig.hostIsLocal && m.size() > dir.size() && m.compare(0, dir.size(), dir) == 0 &&
           (dir == "/" || m[dir.size()] == '/');
}

namespace {

// A pooled connection for one exchange of this module; errno is cleared,
// so that putBack can tell a receive that timed out.
DfsConn *takePooled(void)
{
    DfsConn *c = dfs_conn_get();
    errno = 0;
    return c;
}

// Gives the connection back after the exchange. One that broke because a
// reply did not come in time (the receive's EAGAIN is still in errno: the
// exchange makes no other failing call after it) means the server is
// silent.
void putBack(DfsConn *c, bool broken)
{
    if (broken && (errno == EAGAIN || errno == EWOULDBLOCK))
        dfs_link_went_silent();
    dfs_conn_put(c, broken);
}

// A fresh random name for a file of ours in the host's /tmp.
int hostTempName(const char *kind, std::string *name)
{
    unsigned char random[8];
    if (getrandom(random, sizeof random, 0) != sizeof random)
        return -EIO;
    char text[80];
    snprintf(text, sizeof text, "/tmp/.dorvfs-%.16s-%02x%02x%02x%02x%02x%02x%02x%02x", kind,
             random[0], random[1], random[2], random[3], random[4], random[5], random[6], random[7]);
    *name = text;
    return 0;
}

// Reads a whole host file of at most max bytes. 0 or -errno.
int readHostFile(const std::string &path, std::string *text, int32_t max)
{
    text->clear();
    DfsConn *c = takePooled();
    if (!c)
        return -dfs_link_error();
    int32_t size = 0;
    int32_t h = tk_fc_open(&c->fc, path.c_str(), DRV_O_RDONLY, 0, &size);
    if (h < 0) {
        putBack(c, dfs_status_closes(DRV_OPEN, h));
        return -dfs_errno(h);
    }
    int r = 0;
    bool broken = false;
    if (size < 0 || size > max) {
        r = -EFBIG;
    } else {
        text->resize(static_cast<size_t>(size));
        size_t got = 0;
        while (got < text->size()) {
            int32_t n = tk_fc_read(&c->fc, h, text->data() + got,
                                static_cast<int32_t>(text->size() - got));
            if (n <= 0) {
                broken = n < 0;
                r = n < 0 ? -dfs_errno(n) : -EIO;
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    if (!broken && tk_fc_close(&c->fc, h) == TK_FC_ERR_LINK)
        broken = true;
    putBack(c, broken);
    if (r < 0)
        text->clear();
    return r;
}

} // namespace

int dfs_host_output(const char *kind, const std::function<std::string(const std::string &out)> &command,
                    std::string *text, int32_t max)
{
    text->clear();
    std::string name;
    if (hostTempName(kind, &name) != 0)
        return -EIO;
    int r = dfs_rex_system(command(name));
    if (r == 0)
        r = readHostFile(name, text, max);
    dfs_rex_remove(name);
    return r;
}

int dfs_link_start(void)
{
    DfsConn *c = newPooled();
    if (!c) {
        errno = ECONNREFUSED;
        return -1;
    }
    std::thread(watch, c).detach();
    return 0;
}

DfsConn *dfs_conn_get(void)
{
    if (dead || silent)
        return nullptr;
    {
        std::lock_guard<std::mutex> hold(poolLock);
        if (!idle.empty()) {
            DfsConn *c = idle.back();
            idle.pop_back();
            return c;
        }
    }
    return newPooled();
}

void dfs_conn_put(DfsConn *conn, bool broken)
{
    if (!conn)
        return;
    if (!broken && !dead) {
        std::lock_guard<std::mutex> hold(poolLock);
        if (idle.size() < idleMax) {
            idle.push_back(conn);
            return;
        }
    }
    tk_fc_disconnect(&conn->fc);
    delete conn;
}

int dfs_conn_open_private(TkFcConn *fc)
{
    return connectHost(fc);
}

void dfs_conn_close_private(TkFcConn *fc)
{
    tk_fc_disconnect(fc);
}

int dfs_errno(int32_t status)
{
    if (status >= 0)
        return 0;
    // The connection broke or timed out, or the server answered with one
    // of its own codes: no host errno applies.
    if (status == TK_FC_ERR_LINK || status == DRV_ERR_INCOMPLETE || status == DRV_ERR_VERSION)
        return dead ? ENOTCONN : EIO;
    if (status < -4095)
        return EIO;
    // The host's error numbers are sent untranslated; the stand-in's host
    // numbers them as we do.
    return -status;
}

int dfs_op_errno(int op, int32_t status)
{
    // These pass the host call's failure on as a plain -1, which is no
    // error number (it is not EPERM): the cause is not told.
    if (status == -1 &&
        (op == DRV_CLOSE || op == DRV_WRITE || op == DRV_LSEEK || op == DRV_FSYNC))
        return EIO;
    return dfs_errno(status);
}

int dfs_write_errno(const std::string &hostPath, int32_t status)
{
    if (status != -1)
        return dfs_op_errno(DRV_WRITE, status);
    // The host refused a write without saying why. A full disk is by far
    // the likeliest cause and the one programs act on: the host's shell
    // tells whether the file's file system has any blocks left for us.
    if (dfs_link_dead() || dfs_path_loops(hostPath))
        return EIO;
    std::string probe = "[ \"$(stat -f -c %a -- " + dfs_shell_quote(hostPath) +
                        " 2>/dev/null)\" = 0 ]";
    return dfs_rex_system(probe) == 0 ? ENOSPC : EIO;
}

// The server's rule (drv_wire), plus the client's own: a connection the
// client found broken is closed whatever the request was.
bool dfs_status_closes(int op, int32_t status)
{
    return status == TK_FC_ERR_LINK || drv_status_closes(op, status);
}

void dfs_stat_from_host(const DrvStat &h, struct stat *st)
{
    memset(st, 0, sizeof *st);
    st->st_dev = static_cast<dev_t>(static_cast<uint32_t>(h.dev));
    // The inode number shown is the host's with its device above it: a
    // directory may hold other file systems, whose numbers overlap, and
    // both words come cut to 32 bits. The listing (dorvfs_listing.cpp)
    // makes the same number of the same file.
    st->st_ino = static_cast<ino_t>(static_cast<uint64_t>(static_cast<uint32_t>(h.dev)) << 32 |
                                    static_cast<uint32_t>(h.ino));
    st->st_mode = static_cast<mode_t>(h.mode);
    st->st_nlink = static_cast<nlink_t>(h.nlink);
    st->st_uid = static_cast<uid_t>(h.uid);
    st->st_gid = static_cast<gid_t>(h.gid);
    st->st_rdev = static_cast<dev_t>(static_cast<uint32_t>(h.rdev));
    // Sizes travel as signed words: a file of 2 GiB or more cannot be
    // told, and one the host shows as negative is shown as empty.
    st->st_size = h.size < 0 ? 0 : h.size;
    st->st_atime = static_cast<time_t>(static_cast<uint32_t>(h.atime));
    st->st_mtime = static_cast<time_t>(static_cast<uint32_t>(h.mtime));
    st->st_ctime = static_cast<time_t>(static_cast<uint32_t>(h.ctime));
    st->st_blksize = h.blksize > 0 ? h.blksize : 4096;
    st->st_blocks = h.blocks < 0 ? 0 : h.blocks;
}

void dfs_stat_many(const std::vector<std::string> &paths, std::vector<struct stat> *sts,
                   std::vector<int> *errs)
{
    sts->assign(paths.size(), {});
    errs->assign(paths.size(), EIO);
    size_t next = 0;
    // Each pass serves a batch on one connection; a connection that the
    // server closes part way leaves the rest for the next pass.
    while (next < paths.size()) {
        DfsConn *c = takePooled();
        if (!c) {
            for (size_t i = next; i < paths.size(); i++)
                (*errs)[i] = dfs_link_error();
            return;
        }
        size_t end = next + batch < paths.size() ? next + batch : paths.size();
        // A path too long for the protocol, or one into our own mount, is
        // answered here, not sent: the batch stops before it.
        size_t stop = next;
        while (stop < end && paths[stop].size() <= DRV_PATH_MAX && !dfs_path_loops(paths[stop]))
            stop++;
        std::vector<const char *> asked;
        for (size_t i = next; i < stop; i++)
            asked.push_back(paths[i].c_str());
        std::vector<DrvStat> hs(asked.size());
        std::vector<int32_t> statuses(asked.size());
        size_t answered =
            next + tk_fc_stat_paths(&c->fc, asked.data(), asked.size(), hs.data(), statuses.data());
        bool broken = c->fc.closed;
        for (size_t i = next; i < answered; i++) {
            if (statuses[i - next] == 0) {
                dfs_stat_from_host(hs[i - next], &(*sts)[i]);
                (*errs)[i] = 0;
            } else {
                (*errs)[i] = dfs_errno(statuses[i - next]);
            }
        }
        if (!broken && stop < end && answered == stop) {
            (*errs)[stop] = paths[stop].size() > DRV_PATH_MAX ? ENAMETOOLONG : ELOOP;
            answered++;
        }
        putBack(c, broken);
        if (answered == next && broken) {
            // Not even the first reply came: the host is unreachable for
            // this batch; do not spin on it.
            for (size_t i = next; i < end; i++)
                (*errs)[i] = dfs_link_dead() ? ENOTCONN : EIO;
            next = end;
            continue;
        }
        next = answered;
    }
}

int dfs_list_dir(const std::string &path, std::vector<std::string> *names)
{
    names->clear();
    if (dfs_path_loops(path))
        return -ELOOP;
    DfsConn *c = takePooled();
    if (!c)
        return -dfs_link_error();
    int32_t h = tk_fc_open(&c->fc, path.c_str(), DRV_O_DIRECTORY, 0, nullptr);
    if (h < 0) {
        putBack(c, dfs_status_closes(DRV_OPEN, h));
        return -dfs_errno(h);
    }
    bool done = false;
    int result = 0;
    // Entries are asked for a batch at a time.
    while (!done && !c->fc.closed) {
        std::vector<std::string> got;
        int32_t status = tk_fc_readdir_many(&c->fc, batch, &got, &done);
        if (status < 0)
            result = -dfs_errno(status);
        for (const std::string &name : got)
            if (name != "." && name != ".." && !name.empty() &&
                name.find('/') == std::string::npos && !dfs_path_loops(dfs_join_path(path, name)))
                names->push_back(name);
    }
    bool broken = c->fc.closed;
    if (!broken && tk_fc_close(&c->fc, h) == TK_FC_ERR_LINK)
        broken = true;
    if (broken && result == 0)
        result = -(dfs_link_dead() ? ENOTCONN : EIO);
    putBack(c, broken);
    return result;
}
