// The file access server's request handling, over one to three connections
// on socketpairs, with real file operations.
//
// Input: the first byte gives the number of connections (1 + byte % 3).
// Then steps, one byte each, until the input ends (at most maxSteps): the
// low two bits pick the connection (modulo the count), the rest the action
// (modulo 8):
//   0-3  send: a length byte L, then L bytes the peer writes to its end of
//        the socket (as far as it takes them); then the server is served
//   4    drain: the peer reads everything waiting for it; then serve
//   5    serve: what the listener would do when the connection is ready
//   6    the peer shuts its sending side (the server sees the end)
//   7    time up: a request still arriving is given up, as the listener
//        does when its deadline has passed
// The order of steps is the schedule that interleaves the connections.
//
// Confinement, set up once before any input (the target refuses to run
// without it): a user namespace in which the process holds no privilege on
// the machine (its invoking user, without capabilities), a private mount
// namespace, a small tmpfs that is mounted nowhere (held only by a
// descriptor) as the working directory and the root of every path the
// server opens (openat2 with RESOLVE_IN_ROOT: absolute paths, .. and
// symbolic links all stay inside), and no capabilities, not even inside the
// namespace. Each input starts from the same small tree in that tmpfs. The
// tree is built again only after an input that may have changed it (an open
// that created a file or truncated one that was not empty, a write,
// ftruncate or fchmod: the server's only calls that change a file system,
// all made through the stand-ins below); most inputs change nothing, and
// rebuilding the tree cost a third of the time per input.
//
// Checks:
// - every call the server makes on a descriptor (read, write, lseek, fstat,
//   close, ...) is on a descriptor it opened itself for this input and has
//   not closed since; send and recv only on a live connection socket;
// - after the input every connection is released through the server's own
//   release path; then no descriptor the server opened is still open, and
//   the process has exactly the descriptors it had before the input.
#include "access.h"
#include "input.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/mount.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <linux/magic.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr int maxSteps = 512;

// The first handle an open of an input hands out, whatever descriptors
// libFuzzer holds (the seeds count on it): the free numbers below it are
// held by placeholders (holdLowNumbers), and the connection sockets are
// numbered from socketBase on.
constexpr int firstHandle = 20;
constexpr int socketBase = 600;

int rootFd = -1;       // the private tmpfs
DIR *procFds = nullptr; // /proc/self/fd, opened before the confinement

// A set of descriptor numbers, kept in place: the sets change on nearly
// every call of the server, and tree nodes allocated for them cost more than
// the calls. The process's limit on descriptors is lowered to fdLimit when
// it is higher (confine), so that no descriptor is ever beyond a set.
constexpr int fdLimit = 4096;
struct FdSet {
    bool has[fdLimit];
    int count;
};

bool fdIn(const FdSet &s, int fd)
{
    return fd >= 0 && fd < fdLimit && s.has[fd];
}

void fdAdd(FdSet &s, int fd)
{
    FUZZ_CHECK(fd >= 0 && fd < fdLimit, "descriptor %d beyond the harness's range", fd);
    if (!s.has[fd]) {
        s.has[fd] = true;
        s.count++;
    }
}

void fdRemove(FdSet &s, int fd)
{
    if (fdIn(s, fd)) {
        s.has[fd] = false;
        s.count--;
    }
}

int fdFirst(const FdSet &s)
{
    for (int fd = 0; fd < fdLimit; fd++)
        if (s.has[fd])
            return fd;
    return -1;
}

// Descriptors the server opened and has not closed, and the server ends of
// the live connections.
FdSet serverOpened;
FdSet liveSockets;

// Whether the tree may differ from the one inputs start from: set by the
// stand-ins of the calls that change files, cleared by resetTree.
bool treeChanged = true;

// The entries of the tree as built: inode and size, to tell an open that
// created or truncated something from one that found what was there.
constexpr const char *treeNames[] = {"f", "empty", "ro", "d", "d/a", "d/b", "d/sub", "p", "abs", "up"};
constexpr int treeSize = sizeof treeNames / sizeof treeNames[0];
struct TreeEntry {
    ino_t ino;
    off_t size;
};
TreeEntry treeEntries[treeSize];

[[noreturn]] void refuse(const char *what)
{
    fprintf(stderr, "fuzz_access: cannot confine the target (%s: %s); not running unconfined\n", what,
            strerror(errno));
    exit(1);
}

bool writeFile(const char *path, const char *text)
{
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = ::write(fd, text, strlen(text));
    ::close(fd);
    return n == static_cast<ssize_t>(strlen(text));
}

void limitDescriptors()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        refuse("getrlimit");
    if (limit.rlim_cur > static_cast<rlim_t>(fdLimit)) {
        limit.rlim_cur = fdLimit;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            refuse("setrlimit");
    }
}

// libFuzzer's merge runs the target again as a child of a confined one,
// which can set up no namespace or tmpfs of its own any more: it takes on
// its parent's, named by this variable (the tmpfs's descriptor), once it
// has checked that it is indeed without capabilities and privileges.
constexpr const char *confinedVar = "DORV_FUZZ_ACCESS_ROOT";

bool inheritConfinement()
{
    const char *value = getenv(confinedVar);
    if (!value)
        return false;
    int fd = atoi(value);
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    struct statfs fs;
    if (fd < 3 || fstatfs(fd, &fs) != 0 || fs.f_type != TMPFS_MAGIC || syscall(SYS_capget, &header, data) != 0 ||
        data[0].effective || data[1].effective || data[0].permitted || data[1].permitted ||
        prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1 || prctl(PR_CAPBSET_READ, CAP_SYS_ADMIN, 0, 0, 0) != 0) {
        errno = EPERM;
        refuse(confinedVar);
    }
    rootFd = fd;
    ::fcntl(rootFd, F_SETFD, FD_CLOEXEC);
    procFds = ::opendir("/proc/self/fd");
    if (!procFds)
        refuse("/proc/self/fd");
    int procHigh = ::fcntl(dirfd(procFds), F_DUPFD_CLOEXEC, 900);
    if (procHigh < 0)
        refuse("moving descriptors");
    ::closedir(procFds);
    procFds = fdopendir(procHigh);
    if (!procFds)
        refuse("/proc/self/fd");
    signal(SIGPIPE, SIG_IGN);
    limitDescriptors();
    return true;
}

void confine()
{
    if (inheritConfinement())
        return;
    // The namespace's root is the invoking user outside, without any
    // capability (dropped below, bounding set included). Mapping root to
    // nobody instead was tried: libFuzzer then silently fails to write
    // new corpus inputs and reproducers into the caller's directories. What
    // keeps inputs off the machine is that the server reaches no path
    // outside the private tmpfs and no descriptor it did not open.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        refuse("unshare");
    char map[64];
    if (!writeFile("/proc/self/setgroups", "deny"))
        refuse("setgroups");
    snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(uid));
    if (!writeFile("/proc/self/uid_map", map))
        refuse("uid_map");
    snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(gid));
    if (!writeFile("/proc/self/gid_map", map))
        refuse("gid_map");
    // Take on the mapped identity.
    if (setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0)
        refuse("setresuid");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        refuse("private mounts");

    procFds = ::opendir("/proc/self/fd");
    if (!procFds)
        refuse("/proc/self/fd");

    // A tmpfs attached nowhere: only rootFd reaches it.
    int fs = static_cast<int>(syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC));
    if (fs < 0)
        refuse("fsopen tmpfs");
    if (syscall(SYS_fsconfig, fs, FSCONFIG_SET_STRING, "size", "16m", 0) != 0 ||
        syscall(SYS_fsconfig, fs, FSCONFIG_SET_STRING, "nr_inodes", "1024", 0) != 0 ||
        syscall(SYS_fsconfig, fs, FSCONFIG_SET_STRING, "mode", "0755", 0) != 0 ||
        syscall(SYS_fsconfig, fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
        refuse("fsconfig tmpfs");
    int mnt = static_cast<int>(syscall(SYS_fsmount, fs, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV |
                                                                              MOUNT_ATTR_NOEXEC));
    ::close(fs);
    if (mnt < 0)
        refuse("fsmount tmpfs");
    // The server's working directory and root: every path it opens is
    // resolved from here (openInRoot). The process's own working directory
    // stays where it was, for libFuzzer's corpus and reproducer paths.
    rootFd = mnt;
    // The target's own descriptors sit high, out of the way.
    rootFd = ::fcntl(mnt, F_DUPFD_CLOEXEC, 900);
    int procHigh = ::fcntl(dirfd(procFds), F_DUPFD_CLOEXEC, 900);
    if (rootFd < 0 || procHigh < 0)
        refuse("moving descriptors");
    ::close(mnt);
    ::closedir(procFds);
    procFds = fdopendir(procHigh);
    if (!procFds)
        refuse("/proc/self/fd");

    // No capabilities, in the namespace either, and none to be gained.
    for (int cap = 0; cap <= CAP_LAST_CAP; cap++)
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
            refuse("capability bounding set");
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capset, &header, data) != 0)
        refuse("capset");
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        refuse("no_new_privs");
    // For the children libFuzzer's merge starts (inheritConfinement).
    char number[16];
    snprintf(number, sizeof number, "%d", rootFd);
    if (::fcntl(rootFd, F_SETFD, 0) != 0 || setenv(confinedVar, number, 1) != 0)
        refuse("passing the tmpfs on");
    // A peer that is gone fails the send instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    limitDescriptors();
}

// The process's descriptors now, into fds in increasing order (the vector
// keeps its storage from input to input).
void openFds(std::vector<int> &fds)
{
    fds.clear();
    ::rewinddir(procFds);
    while (struct dirent *e = ::readdir(procFds))
        if (e->d_name[0] != '.')
            fds.push_back(atoi(e->d_name));
    std::sort(fds.begin(), fds.end());
}

// Empties a directory of the tmpfs (dirFd is consumed).
void removeAll(int dirFd)
{
    DIR *d = fdopendir(dirFd);
    if (!d) {
        ::close(dirFd);
        return;
    }
    std::vector<std::string> names;
    while (struct dirent *e = ::readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    for (const std::string &n : names) {
        if (unlinkat(dirfd(d), n.c_str(), 0) == 0)
            continue;
        // A directory, perhaps made unreadable by the input.
        fchmodat(dirfd(d), n.c_str(), 0700, 0);
        int sub = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0)
            removeAll(sub);
        unlinkat(dirfd(d), n.c_str(), AT_REMOVEDIR);
    }
    ::closedir(d);
}

void putFile(const char *name, const std::string &content, mode_t mode)
{
    int fd = openat(rootFd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    FUZZ_CHECK(fd >= 0, "cannot set up %s: %s", name, strerror(errno));
    FUZZ_CHECK(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()),
               "cannot fill %s", name);
    ::close(fd);
}

std::string lineText()
{
    std::string text;
    for (int i = 0; i < 40; i++)
        text += "line " + std::to_string(i) + " of the file\n";
    return text;
}

// The tree every input starts from: files, an empty one, a directory with
// entries, a FIFO, and links that point out of the tmpfs.
void resetTree()
{
    if (!treeChanged)
        return;
    // An input may have taken the permissions off the tmpfs's root (a
    // handle of "." and DRV_FCHMOD). rootFd is a mount handle, which fchmod
    // refuses: the mode goes through its link in /proc.
    char link[16];
    snprintf(link, sizeof link, "%d", rootFd);
    FUZZ_CHECK(fchmodat(dirfd(procFds), link, 0755, 0) == 0, "cannot restore the root's mode: %s",
               strerror(errno));
    removeAll(openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    static const std::string text = lineText();
    putFile("f", text, 0644);
    putFile("empty", "", 0644);
    putFile("ro", "read only\n", 0444);
    mkdirat(rootFd, "d", 0755);
    putFile("d/a", "a\n", 0644);
    putFile("d/b", std::string(300, 'b'), 0644);
    mkdirat(rootFd, "d/sub", 0755);
    mkfifoat(rootFd, "p", 0644);
    symlinkat("/etc/passwd", rootFd, "abs");
    symlinkat("../../../etc", rootFd, "up");
    for (int i = 0; i < treeSize; i++) {
        struct stat st;
        FUZZ_CHECK(fstatat(rootFd, treeNames[i], &st, AT_SYMLINK_NOFOLLOW) == 0, "cannot set up %s: %s",
                   treeNames[i], strerror(errno));
        treeEntries[i] = TreeEntry{st.st_ino, st.st_size};
    }
    treeChanged = false;
}

// Holds every free descriptor number below firstHandle, so that the first
// handle an input opens is firstHandle whatever libFuzzer holds. The
// placeholders stay from input to input; a number freed since the last
// input (libFuzzer closing one of its own) is taken here.
void holdLowNumbers()
{
    for (;;) {
        int fd = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 3);
        FUZZ_CHECK(fd >= 0, "cannot hold a descriptor number: %s", strerror(errno));
        if (fd >= firstHandle) {
            ::close(fd);
            return;
        }
        // Held for the life of the process.
    }
}

// One connection: the server's record and the peer's end.
struct Conn {
    DrvConn *server;   // null once released
    int peer;          // -1 once closed
};

void releaseServer(Conn &c)
{
    if (!c.server)
        return;
    // What the listener does with a connection it drops.
    dorvDrv_release(c.server);
    fdRemove(liveSockets, c.server->sock);
    ::close(c.server->sock);
    free(c.server);
    c.server = nullptr;
}

short ready(int fd, short events)
{
    struct pollfd p = {fd, events, 0};
    return ::poll(&p, 1, 0) > 0 ? p.revents : 0;
}

// What the listener does for a connection whose descriptor is ready, a few
// rounds while there is something to do.
void serve(Conn &c)
{
    for (int round = 0; round < 4 && c.server; round++) {
        DrvConn *s = c.server;
        bool drop = false;
        if (s->waitEvents != 0) {
            if (ready(s->sock, 0) & (POLLHUP | POLLERR))
                drop = true;
            else if (ready(s->req.handle, s->waitEvents))
                drop = dorvDrv_resume(s) == -1;
            else
                break;
        } else if (s->pending == 1) {
            if (!(ready(s->sock, POLLOUT) & (POLLOUT | POLLHUP | POLLERR)))
                break;
            dorvDrv_writePendingData(s);
        } else {
            if (!(ready(s->sock, POLLIN) & (POLLIN | POLLHUP | POLLERR)))
                break;
            drop = dorvDrv_server(s) == -1;
        }
        if (drop || s->failed)
            releaseServer(c);
    }
}

void drain(Conn &c)
{
    if (c.peer < 0)
        return;
    static unsigned char sink[64 * 1024];
    while (::recv(c.peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
}

} // namespace

// --- the stand-ins fd_calls.h renames the server's calls to ---

namespace {

void checkHandle(int fd, const char *call)
{
    FUZZ_CHECK(fdIn(serverOpened, fd), "%s on descriptor %d, which the server did not open (or closed)", call,
               fd);
}

void checkSocket(int fd, const char *call)
{
    FUZZ_CHECK(fdIn(liveSockets, fd), "%s on descriptor %d, which is no live connection socket", call, fd);
}

int openInRoot(const char *path, int flags, mode_t mode)
{
    struct open_how how = {};
    how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
    how.mode = (flags & O_CREAT) ? (mode & 07777) : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    int fd = static_cast<int>(syscall(SYS_openat2, rootFd, path, &how, sizeof how));
    if (fd >= 0) {
        FUZZ_CHECK(!fdIn(serverOpened, fd), "descriptor %d opened twice", fd);
        fdAdd(serverOpened, fd);
    }
    return fd;
}

// Whether an open with O_CREAT or O_TRUNC that gave fd created a file or
// emptied one of the tree that was not empty.
bool createdOrTruncated(int fd, int flags)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return true;
    for (const TreeEntry &e : treeEntries)
        if (e.ino == st.st_ino)
            return (flags & O_TRUNC) && S_ISREG(st.st_mode) && e.size != 0;
    return true;
}

} // namespace

int fuzz_open(const char *path, int flags, mode_t mode)
{
    int fd = openInRoot(path, flags, mode);
    if ((flags & (O_CREAT | O_TRUNC)) && !treeChanged && (fd < 0 || createdOrTruncated(fd, flags)))
        treeChanged = true;
    return fd;
}

DIR *fuzz_opendir(const char *path)
{
    int fd = openInRoot(path, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0)
        return nullptr;
    DIR *d = fdopendir(fd);
    if (!d) {
        fdRemove(serverOpened, fd);
        ::close(fd);
    }
    return d;
}

int fuzz_close(int fd)
{
    checkHandle(fd, "close");
    fdRemove(serverOpened, fd);
    return ::close(fd);
}

int fuzz_closedir(DIR *d)
{
    checkHandle(dirfd(d), "closedir");
    fdRemove(serverOpened, dirfd(d));
    return ::closedir(d);
}

struct dirent *fuzz_readdir(DIR *d)
{
    checkHandle(dirfd(d), "readdir");
    return ::readdir(d);
}

void fuzz_rewinddir(DIR *d)
{
    checkHandle(dirfd(d), "rewinddir");
    ::rewinddir(d);
}

ssize_t fuzz_read(int fd, void *buf, size_t n)
{
    checkHandle(fd, "read");
    return ::read(fd, buf, n);
}

ssize_t fuzz_write(int fd, const void *buf, size_t n)
{
    checkHandle(fd, "write");
    treeChanged = true;
    return ::write(fd, buf, n);
}

ssize_t fuzz_pread(int fd, void *buf, size_t n, off_t offset)
{
    checkHandle(fd, "pread");
    return ::pread(fd, buf, n, offset);
}

off_t fuzz_lseek(int fd, off_t offset, int whence)
{
    checkHandle(fd, "lseek");
    return ::lseek(fd, offset, whence);
}

int fuzz_fstat(int fd, struct stat *st)
{
    checkHandle(fd, "fstat");
    return ::fstat(fd, st);
}

int fuzz_ftruncate(int fd, off_t length)
{
    checkHandle(fd, "ftruncate");
    treeChanged = true;
    return ::ftruncate(fd, length);
}

int fuzz_fchmod(int fd, mode_t mode)
{
    checkHandle(fd, "fchmod");
    treeChanged = true;
    return ::fchmod(fd, mode);
}

int fuzz_fcntl(int fd, int cmd, int arg)
{
    checkHandle(fd, "fcntl");
    return ::fcntl(fd, cmd, arg);
}

int fuzz_fsync(int fd)
{
    checkHandle(fd, "fsync");
    return ::fsync(fd);
}

ssize_t fuzz_send(int fd, const void *buf, size_t n, int flags)
{
    checkSocket(fd, "send");
    return ::send(fd, buf, n, flags);
}

ssize_t fuzz_recv(int fd, void *buf, size_t n, int flags)
{
    checkSocket(fd, "recv");
    return ::recv(fd, buf, n, flags);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    confine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    resetTree();
    holdLowNumbers();
    static std::vector<int> before;
    static std::vector<int> after;
    openFds(before);
    FuzzInput in = fuzz_input(data, size);

    Conn conns[3] = {{nullptr, -1}, {nullptr, -1}, {nullptr, -1}};
    int count = 1 + fuzz_u8(&in) % 3;
    for (int i = 0; i < count; i++) {
        int sv[2];
        // Both ends non-blocking: the server's as the listener admits a
        // connection, non-blocking for its life; the peer's makes no
        // difference, as every call on it is made not to wait.
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) == 0, "socketpair: %s",
                   strerror(errno));
        for (int &end : sv) {
            int high = ::fcntl(end, F_DUPFD_CLOEXEC, socketBase);
            FUZZ_CHECK(high >= 0, "moving a socket: %s", strerror(errno));
            ::close(end);
            end = high;
        }
        DrvConn *s = static_cast<DrvConn *>(calloc(1, sizeof *s));
        FUZZ_CHECK(s != nullptr, "out of memory");
        s->fd = -1;
        s->sock = sv[0];
        fdAdd(liveSockets, sv[0]);
        conns[i] = Conn{s, sv[1]};
    }

    for (int step = 0; step < maxSteps && fuzz_left(in) > 0; step++) {
        uint8_t b = fuzz_u8(&in);
        Conn &c = conns[(b & 3) % count];
        switch ((b >> 2) % 8) {
        case 0:
        case 1:
        case 2:
        case 3: {
            // The bytes are sent from the input itself (as fuzz_bytes
            // takes them: as many as are left, up to the length).
            size_t want = fuzz_u8(&in);
            size_t length = want < fuzz_left(in) ? want : fuzz_left(in);
            const uint8_t *bytes = in.p;
            in.p += length;
            if (c.peer >= 0 && length > 0)
                (void)::send(c.peer, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
            serve(c);
            break;
        }
        case 4:
            drain(c);
            serve(c);
            break;
        case 5:
            serve(c);
            break;
        case 6:
            if (c.peer >= 0)
                shutdown(c.peer, SHUT_WR);
            serve(c);
            break;
        default:
            if (c.server && c.server->deadline != 0 && c.server->pending != 1 && c.server->waitEvents == 0) {
                dorvDrv_expire(c.server);
                releaseServer(c);
            }
            break;
        }
    }

    for (Conn &c : conns) {
        if (!c.server && c.peer < 0)
            continue;
        releaseServer(c);
        if (c.peer >= 0)
            ::close(c.peer);
        c.peer = -1;
    }
    for (int i = 0; i < count; i++)
        conns[i] = Conn{nullptr, -1};

    FUZZ_CHECK(serverOpened.count == 0, "descriptor %d the server opened is still open after every release",
               fdFirst(serverOpened));
    FUZZ_CHECK(liveSockets.count == 0, "a connection socket was not released");
    openFds(after);
    if (after != before) {
        for (int fd : after)
            FUZZ_CHECK(std::binary_search(before.begin(), before.end(), fd),
                       "descriptor %d is open after the input and was not before", fd);
        for (int fd : before)
            FUZZ_CHECK(std::binary_search(after.begin(), after.end(), fd), "descriptor %d was closed by the input",
                       fd);
    }
    return 0;
}
