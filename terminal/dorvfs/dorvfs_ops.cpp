// dorvfs: the file-system operations. Status, listings and open files go
// through the file access protocol; names are made, changed and removed
// with rex calls. Every operation fails at once with ENOTCONN once the
// host is gone.
#define FUSE_USE_VERSION 31
#include "dorvfs.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <functional>
#include <limits.h>
#include <string.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

namespace {

DfsFile *fileOf(const struct fuse_file_info *fi)
{
    return fi ? reinterpret_cast<DfsFile *>(fi->fh) : nullptr;
}

// Locks are refused unless -l asked for locks kept on this terminal
// alone (no lock op at all: the kernel then keeps them).
int opLock(const char *, struct fuse_file_info *, int cmd, struct flock *lock)
{
    // Every close unlocks, whether or not a lock was taken.
    if (cmd != F_GETLK && lock->l_type == F_UNLCK)
        return 0;
    return -ENOLCK;
}

int opFlock(const char *, struct fuse_file_info *, int op)
{
    return (op & LOCK_UN) ? 0 : -ENOLCK;
}

// The path under the mount of a host path at or below the root.
std::string mountPath(const std::string &hostPath)
{
    const std::string &root = dfsConfig.root;
    if (root == "/")
        return hostPath;
    if (hostPath.compare(0, root.size(), root) != 0)
        return std::string();
    return hostPath.size() == root.size() ? "/" : hostPath.substr(root.size());
}

// Other names of one file, as dfs_links_others found them.
struct OtherNames {
    std::vector<std::string> all;
    std::vector<std::string> shown;
    uint64_t asked = 0;
};

// Tells every other name of the file at hostPath that it changed (found
// before the change in names, else now): our writes through hostPath are
// answered before anything by another name reaches the host, open files
// under the other names drop what they read ahead, and the kernel
// forgets the status and data it keeps for them. self: the path FUSE
// gave the operation, whose file the kernel may hold locked meanwhile
// (a write holds its pages): never one to forget now. FUSE may know that
// file by another name than we do (after a rename onto its own link).
void otherNamesChanged(const std::string &hostPath, const char *self,
                       const OtherNames *names = nullptr)
{
    OtherNames found;
    if (!names) {
        if (hostPath.empty() || dfs_links_none() ||
            !dfs_links_others(hostPath, &found.all, &found.shown, &found.asked))
            return;
        names = &found;
        dfs_files_settle(hostPath, false);
    }
    for (const std::string &other : names->all) {
        dfs_files_settle(other, false);
        // Found before the change: a status cached meanwhile is older.
        if (names != &found)
            dfs_cache_changed(DFS_CHANGED_STATUS, other);
    }
    struct fuse_context *context = fuse_get_context();
    if (!context || !context->fuse)
        return;
    // Shown lately, or open: the kernel keeps an open file's pages past
    // its status's period, and checks them against the modification
    // time, which the host gives in whole seconds.
    std::vector<std::string> forget = names->shown;
    for (const std::string &other : names->all) {
        int unused = 0;
        if (std::find(forget.begin(), forget.end(), other) == forget.end() &&
            dfs_files_with_path(other, false, [](DfsFile *) { return 0; }, &unused))
            forget.push_back(other);
    }
    if (self)
        forget.push_back(hostPath);
    for (const std::string &other : forget) {
        std::string m = mountPath(other);
        if (!m.empty() && (!self || m != self))
            fuse_invalidate_path(context->fuse, m.c_str());
    }
    dfs_links_forgotten(names->shown, names->asked);
}

// Opens a path on a pooled connection just long enough to run op on the
// handle (fchmod, for paths that no program has open).
int withPath(const std::string &hostPath, int op, int32_t arg)
{
    if (dfs_path_loops(hostPath))
        return -ELOOP;
    DfsConn *c = dfs_conn_get();
    if (!c)
        return -dfs_link_error();
    int32_t h = tk_fc_open(&c->fc, hostPath.c_str(), DRV_O_RDONLY | DRV_O_NOSTAT, 0, nullptr);
    if (h == -EACCES)
        h = tk_fc_open(&c->fc, hostPath.c_str(), DRV_O_WRONLY | DRV_O_NOSTAT, 0, nullptr);
    if (h < 0) {
        dfs_conn_put(c, dfs_status_closes(DRV_OPEN, h));
        return -dfs_errno(h);
    }
    int32_t status = op == DRV_FCHMOD ? tk_fc_fchmod(&c->fc, h, arg) : tk_fc_fsync(&c->fc, h);
    int32_t closed = tk_fc_close(&c->fc, h);
    dfs_conn_put(c, status == TK_FC_ERR_LINK || closed == TK_FC_ERR_LINK);
    return status < 0 ? -dfs_op_errno(op, status) : 0;
}

// Runs use on fi's open file, else on one open at the host path p (a
// program that unpacks sets each file's mode and times by name while it
// still holds it open), and gives its result in *result; false when
// there is none. writable: a descriptor open for writing is needed.
bool withOpen(const std::string &p, struct fuse_file_info *fi, bool writable,
              const std::function<int(DfsFile *)> &use, int *result)
{
    if (DfsFile *f = fileOf(fi)) {
        *result = use(f);
        return true;
    }
    return !p.empty() && dfs_files_with_path(p, writable, use, result);
}

int opGetattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    // An open file's status comes through its handle, after its writes:
    // also for a file whose name is gone (path null).
    std::string p = dfs_host_path(path);
    int r = 0;
    if (withOpen(p, fi, false, [&](DfsFile *f) { return dfs_file_stat(f, st); }, &r) &&
        (r != -EOVERFLOW || p.empty() || dfs_links_is_hidden(p))) {
        if (r == 0 && !p.empty()) {
            dfs_links_note(p, st, true);
            // FUSE takes one off the count of a file it hid, for the
            // hidden name it made: a name the host does not have here.
            if (dfs_links_is_hidden(p))
                st->st_nlink++;
        }
        return r;
    }
    if (p.empty())
        return -ESTALE;
    // A file of 2 GiB or more: its handle's status does not fit the
    // protocol's words, the status by name comes another way.
    r = dfs_lstat(p, st);
    if (r == 0)
        dfs_times_patch(p, st);
    if (r == 0)
        dfs_links_note(p, st, true);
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

// A change of names in the directory that holds path moves the
// directory's modification time on the host: times kept for it are set
// first, or they would land after that.
void namesChangeIn(const std::string &path)
{
    dfs_times_flush_path(dfs_parent_path(path));
}

int opMkdir(const char *path, mode_t mode)
{
    std::string p = dfs_host_path(path);
    namesChangeIn(p);
    return dfs_cache_change(DFS_MADE_DIR, {p}, [&] { return dfs_rex_mkdir(p, mode); });
}

// Removes a name: files open under it keep their data through their
// handles (the host keeps an unlinked file for as long as it is open).
int removeName(const char *path, bool dir)
{
    std::string p = dfs_host_path(path);
    // The last close of a file whose name was removed: FUSE drops the
    // name it knew the file by, which the host never had.
    if (!dir && dfs_links_is_hidden(p)) {
        dfs_files_unlinked(p);
        dfs_links_forget(p);
        return 0;
    }
    // A directory's kept times, and those of paths below it, would miss
    // their paths; a file's go with it (dfs_times_removed).
    if (dir)
        dfs_times_flush_below(p);
    namesChangeIn(p);
    dfs_files_settle(p, dir);
    // The file's other names lose a link.
    OtherNames others;
    bool linked = !dir && dfs_links_others(p, &others.all, &others.shown, &others.asked);
    int r = dfs_cache_change(DFS_REMOVED, {p}, [&] {
        int done = dir ? dfs_rex_rmdir(p)
                       : dfs_times_removed(p, [&] { return dfs_rex_remove(p); });
        if (done == 0)
            dfs_files_unlinked(p);
        return done;
    });
    if (r == 0) {
        dfs_links_forget(p);
        if (linked)
            otherNamesChanged(p, nullptr, &others);
    }
    return r;
}

int opUnlink(const char *path)
{
    return removeName(path, false);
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
    return removeName(path, true);
}

int opSymlink(const char *target, const char *path)
{
    std::string p = dfs_host_path(path);
    namesChangeIn(p);
    return dfs_cache_change(DFS_MADE, {p}, [&] { return dfs_rex_symlink(target, p); });
}

// A name that FUSE hides a file under while it is open (see opInit):
// ".fuse_hidden" and sixteen hexadecimal digits.
bool isHiddenName(const std::string &path)
{
    static const char prefix[] = ".fuse_hidden";
    constexpr size_t digits = 16;
    size_t slash = path.find_last_of('/');
    size_t at = slash == std::string::npos ? 0 : slash + 1;
    if (path.size() - at != sizeof prefix - 1 + digits ||
        path.compare(at, sizeof prefix - 1, prefix) != 0)
        return false;
    return path.find_first_not_of("0123456789abcdef", at + sizeof prefix - 1) == std::string::npos;
}

// After our link b of a: both names are noted as the file's (the kernel
// asks for b's status next), so that writes through either are seen by
// the other, and names known before show the new count. The kernel knows
// each name as a node of its own and keeps a's status, with the count
// before the link, until it is told to forget it: a link holds none of
// a's pages, so a may be forgotten now. self: the path FUSE gave the
// operation.
void linkMade(const std::string &a, const std::string &b, const char *self)
{
    struct stat st;
    if (dfs_lstat(b, &st) != 0)
        return;
    dfs_links_note(a, &st, false);
    dfs_links_note(b, &st, false);
    otherNamesChanged(a, self);
    struct fuse_context *context = fuse_get_context();
    if (self && context && context->fuse)
        fuse_invalidate_path(context->fuse, self);
}

// The name FUSE hid within the request being served, and the inode of
// its file. FUSE hides a name the same way for an unlink and for a
// rename onto it, and fills the request's context afresh for every
// request: a mark in its umask field, which we do not use otherwise,
// tells that the hiding was done for this request and not for an
// earlier unlink served by this thread (a marker of the thread's own
// would outlive that request and could not tell the two apart).
constexpr mode_t hidMark = 0x40000000;
thread_local std::string hidFrom;
thread_local uint64_t hidIno = 0;

// FUSE hides the file of a name removed while it is open: it renames the
// name to a hidden one, asks for the file by that name while it is open
// and removes it at the last close. The host needs no such name: the
// open file's handles keep it there (the host keeps an unlinked file for
// as long as it is open), and what FUSE asks by the hidden name is
// served through them. So the name a is removed on the host at once, as
// the program asked, and the hidden name b is this side's alone: link
// counts are the host's own, and the last close changes nothing there.
// Should no file of ours be open at a (FUSE may know an open file by
// another of its names, after a rename onto its own link), nothing here
// could serve the hidden name: a is renamed to it on the host, and FUSE
// removes it at the last close. 0 or -errno.
int hideName(const std::string &a, const std::string &b)
{
    struct stat st;
    int r = 0;
    bool open = dfs_files_with_path(a, false, [&](DfsFile *f) { return dfs_file_stat(f, &st); }, &r);
    if (!open) {
        std::vector<struct stat> sts;
        std::vector<int> errs;
        dfs_stat_many({a}, &sts, &errs);
        r = errs[0] == 0 ? 0 : -errs[0];
        st = sts[0];
    }
    uint64_t ino = r == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_ino) : 0;
    dfs_times_flush_below(a);
    namesChangeIn(a);
    dfs_files_settle(a, false);
    // The file's other names lose a link.
    OtherNames others;
    bool linked = dfs_links_others(a, &others.all, &others.shown, &others.asked);
    r = dfs_cache_change(open ? DFS_REMOVED : DFS_MOVED, {a, b}, [&] {
        int done = open ? dfs_rex_remove(a) : dfs_rex_rename(a, b);
        if (done == 0)
            dfs_files_renamed(a, b);
        return done;
    });
    if (r != 0)
        return r;
    // Noted under the hidden name: what is done through the open file
    // still reaches its other names.
    dfs_links_renamed(a, b);
    if (open)
        dfs_links_hidden(b, ino);
    if (linked)
        otherNamesChanged(a, nullptr, &others);
    if (struct fuse_context *context = fuse_get_context()) {
        context->umask |= hidMark;
        hidFrom = a;
        hidIno = ino;
    }
    return 0;
}

// True when a and b are names of one regular file: a rename of one onto
// the other then does nothing. Asked of the host only when both names
// are noted as one file's.
bool sameFile(const std::string &a, const std::string &b)
{
    if (dfs_links_none() || !dfs_links_same(a, b))
        return false;
    std::vector<struct stat> sts;
    std::vector<int> errs;
    dfs_stat_many({a, b}, &sts, &errs);
    return errs[0] == 0 && errs[1] == 0 && S_ISREG(sts[0].st_mode) &&
           sts[0].st_ino == sts[1].st_ino && sts[0].st_dev == sts[1].st_dev;
}

// A rename onto a name that a program holds open: FUSE first hides the
// file there, then renames onto the name. When both names were links of
// one file the rename is to do nothing: the name is made again as a
// link. 1: done so; 0: not such a rename; -errno: the link failed.
int renameOntoOwnLink(const std::string &a, const std::string &b, const char *from)
{
    struct fuse_context *context = fuse_get_context();
    if (!context || !(context->umask & hidMark) || hidFrom != b)
        return 0;
    context->umask &= ~hidMark;
    hidFrom.clear();
    namesChangeIn(b);
    std::vector<std::string> paths{a};
    std::vector<struct stat> sts;
    std::vector<int> errs;
    dfs_stat_many(paths, &sts, &errs);
    if (hidIno == 0 || errs[0] != 0 || static_cast<uint64_t>(sts[0].st_ino) != hidIno ||
        !S_ISREG(sts[0].st_mode))
        return 0;
    int r = dfs_cache_change(DFS_MOVED, {a, b}, [&] { return dfs_rex_link(a, b); });
    if (r != 0)
        return r;
    // FUSE now knows the files open at a by the name b (it hid the one
    // open there): so do we, or a later hiding of b would find none.
    dfs_files_renamed(a, b);
    linkMade(a, b, from);
    return 1;
}

int opRename(const char *from, const char *to, unsigned int flags)
{
    // The host's call has no flags: no exchange, no refusal to replace.
    if (flags != 0)
        return -EINVAL;
    std::string a = dfs_host_path(from);
    std::string b = dfs_host_path(to);
    if (isHiddenName(b))
        return hideName(a, b);
    int own = renameOntoOwnLink(a, b, from);
    if (own != 0)
        return own < 0 ? own : 0;
    // Names of one file: nothing to do on the host. FUSE now knows the
    // files open at a by the name b (it hid any open at b first).
    if (sameFile(a, b)) {
        dfs_files_renamed(a, b);
        return 0;
    }
    // Kept times of what is replaced would miss their path; those of what
    // moves follow it (dfs_times_renamed).
    dfs_times_flush_below(b);
    namesChangeIn(a);
    namesChangeIn(b);
    dfs_files_settle(a, true);
    dfs_files_settle(b, true);
    // A file replaced at b loses a name its other names count.
    OtherNames others;
    bool linked = dfs_links_others(b, &others.all, &others.shown, &others.asked);
    int r = dfs_cache_change(DFS_RENAMED, {a, b}, [&] {
        int done = dfs_times_renamed(a, b, [&] { return dfs_rex_rename(a, b); });
        if (done == 0)
            dfs_files_renamed(a, b);
        return done;
    });
    if (r == 0) {
        dfs_links_renamed(a, b);
        if (linked)
            otherNamesChanged(b, nullptr, &others);
    }
    return r;
}

int opLink(const char *from, const char *to)
{
    std::string a = dfs_host_path(from);
    std::string b = dfs_host_path(to);
    // The new name shows the host's times: kept ones are set first.
    dfs_times_flush_path(a);
    namesChangeIn(b);
    dfs_files_settle(a, false);
    int r = dfs_cache_change(DFS_MOVED, {a, b}, [&] { return dfs_rex_link(a, b); });
    if (r == 0)
        linkMade(a, b, from);
    return r;
}

int opChmod(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    std::string p = dfs_host_path(path);
    auto chmod = [&] {
        int r = 0;
        if (withOpen(p, fi, false, [&](DfsFile *f) { return dfs_file_chmod(f, mode); }, &r))
            return r;
        if (p.empty())
            return -ESTALE;
        return withPath(p, DRV_FCHMOD, static_cast<int32_t>(mode & 07777));
    };
    int r = p.empty() ? chmod() : dfs_cache_change(DFS_CHANGED_STATUS, {p}, chmod);
    if (r == 0)
        otherNamesChanged(p, path);
    return r;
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
    // Through a descriptor open for writing when there is one (by name
    // too): the host's handle then truncates after the writes before it.
    std::string p = dfs_host_path(path);
    int r = 0;
    if (!withOpen(p, fi, true, [&](DfsFile *f) { return dfs_file_truncate(f, size); }, &r)) {
        if (p.empty())
            return -ESTALE;
        dfs_times_flush_path(p);
        dfs_files_settle(p, false);
        r = dfs_cache_change(DFS_CHANGED_STATUS, {p}, [&] { return dfs_rex_truncate(p, size); });
    }
    if (r == 0) {
        if (p.empty() && fileOf(fi))
            p = dfs_file_path(fileOf(fi));
        otherNamesChanged(p, path);
    }
    return r;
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
    if (p.empty()) {
        // The name is gone: nothing on the host can set them. The open
        // file shows them for as long as it is open.
        if (DfsFile *f = fileOf(fi)) {
            dfs_file_keep_times(f, tv);
            return 0;
        }
        return -ESTALE;
    }
    if (dfs_links_is_hidden(p)) {
        // A name the host does not have: the times go to the file by
        // another of its names, else the open file shows them.
        OtherNames others;
        if (!dfs_links_others(p, &others.all, &others.shown, &others.asked) ||
            others.all.empty()) {
            int r = -ESTALE;
            withOpen(p, fi, false, [&](DfsFile *f) { dfs_file_keep_times(f, tv); return 0; }, &r);
            return r;
        }
        p = others.all.front();
    }
    if (dfs_path_loops(p))
        return -ELOOP;
    if (tv[0].tv_nsec == UTIME_OMIT && tv[1].tv_nsec == UTIME_OMIT)
        return 0;
    // Ours, new and still open (by fi, or by name as programs that unpack
    // do): its times are "now" already, others are set later, with the
    // times of other files.
    int created = 0;
    bool open = withOpen(p, fi, false, [](DfsFile *f) { return dfs_file_created(f) ? 1 : 0; },
                         &created);
    if (open && created) {
        if (!(isNow(tv[0]) && isNow(tv[1])))
            dfs_times_defer(p, tv);
        return 0;
    }
    // So are the times of any other file open here with one name (by its
    // status, and not noted as one of a file's names), and of
    // a directory (programs that unpack set a directory's times once its
    // entries are made): what would change its data or names through
    // this mount sets them first, and our answers show them meanwhile.
    // Not for files that another name could write (the late times would
    // land after that write), and only where the host's user owns the
    // file (or is the superuser), so that the host would not refuse
    // them once the program has been told they are set.
    DfsFile *f = fileOf(fi);
    struct stat st;
    int got = 0;
    bool known = open ? withOpen(p, fi, false, [&](DfsFile *g) { return dfs_file_stat(g, &st); }, &got) &&
                            got == 0
                      : dfs_lstat(p, &st) == 0;
    bool oneName = known && S_ISREG(st.st_mode) && st.st_nlink == 1 && !dfs_links_same(p, p);
    if (known && (open ? oneName : S_ISDIR(st.st_mode))) {
        int64_t uid = dfs_rex_host_uid();
        if (uid == 0 || (uid > 0 && static_cast<uid_t>(uid) == st.st_uid)) {
            dfs_times_defer(p, tv);
            return 0;
        }
    }
    // Kept times of this path must not land after these, nor writes in
    // flight.
    dfs_times_flush_path(p);
    dfs_files_settle(p, false);
    // An open file is no symbolic link; a path may be one.
    bool link = !f && !open && known && S_ISLNK(st.st_mode);
    std::string command = dfs_touch_command(p, tv, link);
    if (command.empty())
        return 0;
    int r = dfs_cache_change(DFS_CHANGED_STATUS, {p}, [&] { return dfs_rex_system(command); });
    if (r == 0 && !link)
        otherNamesChanged(p, path);
    if (r == 0 && link) {
        // A link's status by path is partly its target's (the file
        // protocol follows links): the times just set are kept for it,
        // so that the status that follows shows them.
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        if (tv[0].tv_nsec != UTIME_OMIT)
            st.st_atim = tv[0].tv_nsec == UTIME_NOW ? now : tv[0];
        if (tv[1].tv_nsec != UTIME_OMIT)
            st.st_mtim = tv[1].tv_nsec == UTIME_NOW ? now : tv[1];
        st.st_ctim = now;
        dfs_cache_keep(dfs_cache_changes(),
                       [&](DfsCacheBatch &b) { dfs_cache_put_attr(b, p, &st, 0); });
    }
    return r;
}

// A write through one name tells the kernel to forget the pages of the
// file's other names before it is answered, and the kernel keeps the
// pages it writes locked until then: two such writes at once through two
// names would each wait for the other's pages. So a file open for writing
// under one name is written past the kernel's pages (direct I/O: none
// held, none to forget) when it is open for writing under another too;
// the first such open keeps them, and with them shared mappings. Called
// once the new descriptor is counted among the open ones: of two opens
// at once under two names, the later to look sees the other. A file that
// gains its second name while open kept its pages for that open; the
// other name's opens see it. Reads hold pages only until their own
// answer, which waits for no write.
bool writtenThroughOtherName(const std::string &p)
{
    for (const std::string &other : dfs_links_names(p)) {
        int unused = 0;
        if (dfs_files_with_path(other, true, [](DfsFile *) { return 0; }, &unused))
            return true;
    }
    return false;
}

// Opens a name the host does not have (a removed file still open, opened
// again through /proc/self/fd): the new descriptor uses a host handle
// that an open descriptor of the file holds, one open for writing when it
// is opened for writing. A file open only for reading cannot be written
// so: EACCES. O_APPEND is then the first descriptor's. Sets *f, or leaves
// it null when no descriptor of ours is open at p.
int openHidden(const std::string &p, int flags, DfsFile **f)
{
    bool writing = (flags & O_ACCMODE) != O_RDONLY;
    int r = 0;
    auto share = [f](DfsFile *open) {
        dfs_file_share(open);
        *f = open;
        return 0;
    };
    if (!dfs_files_with_path(p, writing, share, &r))
        return writing && dfs_files_with_path(p, false, [](DfsFile *) { return 0; }, &r) ? -EACCES
                                                                                          : 0;
    if (flags & O_TRUNC)
        r = dfs_file_truncate(*f, 0);
    if (r < 0) {
        dfs_file_release(*f);
        *f = nullptr;
    }
    return r;
}

int openFile(const char *path, int flags, mode_t mode, bool create, struct fuse_file_info *fi)
{
    std::string p = dfs_host_path(path);
    if (p.empty())
        return -ESTALE;
    if (create)
        namesChangeIn(p);
    DfsFile *f = nullptr;
    int r = 0;
    if (dfs_links_is_hidden(p))
        r = openHidden(p, flags, &f);
    if (r == 0 && !f)
        r = dfs_file_open(p, flags, mode, create, &f);
    if (r == -ENOENT && !create) {
        // The kernel opens a name it holds as there (for the cache
        // period) without asking, also for O_CREAT, which it does not
        // pass on: gone on the host meanwhile, the name is forgotten and
        // the kernel told its entry is stale, on which it looks the name
        // up again once and then opens, or creates, as the flags say.
        dfs_cache_changed(DFS_REMOVED, p);
        return -ESTALE;
    }
    if (r < 0)
        return r;
    fi->fh = reinterpret_cast<uint64_t>(f);
    if ((flags & O_ACCMODE) != O_RDONLY && writtenThroughOtherName(p))
        fi->direct_io = 1;
    // Emptied by the open: the file's other names show it.
    if ((flags & O_TRUNC) && !dfs_links_none())
        otherNamesChanged(p, path);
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

int opRead(const char *, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    return dfs_file_read(fileOf(fi), buf, size, offset);
}

// What follows a write, from memory or from a pipe.
int written(const char *path, struct fuse_file_info *fi, int r)
{
    if (r > 0 && !dfs_links_none())
        otherNamesChanged(dfs_file_path(fileOf(fi)), path);
    return r;
}

int opWrite(const char *path, const char *buf, size_t size, off_t offset,
            struct fuse_file_info *fi)
{
    return written(path, fi, dfs_file_write(fileOf(fi), buf, size, offset));
}

// FUSE hands a large write over in a pipe when it can: its data then goes
// from that pipe to the host's connection without being copied into this
// process, and the request buffer of the thread that took it stays as
// small as the request's header (each worker thread would otherwise keep
// a buffer of the largest write, a megabyte, for its whole life).
int opWriteBuf(const char *path, struct fuse_bufvec *buf, off_t offset, struct fuse_file_info *fi)
{
    size_t size = fuse_buf_size(buf);
    if (size > INT_MAX)
        return -EINVAL;
    const struct fuse_buf &first = buf->buf[buf->idx];
    if (buf->count == 1 && buf->idx == 0 && buf->off == 0) {
        if (!(first.flags & FUSE_BUF_IS_FD))
            return opWrite(path, static_cast<const char *>(first.mem), size, offset, fi);
        if (!(first.flags & FUSE_BUF_FD_SEEK)) {
            int r = dfs_file_write_pipe(fileOf(fi), first.fd, size, offset);
            // Taken whole: nothing is left for FUSE to drain from the pipe.
            if (r >= 0)
                buf->idx = buf->count;
            return written(path, fi, r);
        }
    }
    // Not expected from FUSE: the data gathered into memory first.
    std::vector<char> flat(size);
    struct fuse_bufvec dst = FUSE_BUFVEC_INIT(size);
    dst.buf[0].mem = flat.data();
    ssize_t n = fuse_buf_copy(&dst, buf, static_cast<enum fuse_buf_copy_flags>(0));
    if (n < 0)
        return static_cast<int>(n);
    return opWrite(path, flat.data(), static_cast<size_t>(n), offset, fi);
}

// Every close of a descriptor: the writes made through it are answered
// before close returns, with their error if one failed.
int opFlush(const char *, struct fuse_file_info *fi)
{
    return dfs_file_flush(fileOf(fi));
}

int opFsync(const char *, int, struct fuse_file_info *fi)
{
    return dfs_file_fsync(fileOf(fi));
}

int opRelease(const char *, struct fuse_file_info *fi)
{
    dfs_file_release(fileOf(fi));
    return 0;
}

int opStatfs(const char *, struct statvfs *sv)
{
    if (dfs_cache_get_statfs(sv))
        return 0;
    int r = dfs_rex_statfs(dfsConfig.root, sv);
    if (r == 0)
        dfs_cache_put_statfs(*sv);
    return r;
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

// The names one open directory stream serves. Taken at its start (and
// again on a rewind), so that the offsets of one pass all count in the
// same listing: the cached listing may be read again from the host, in
// the host's order, or change between two reads of the stream, and a
// program would then see some names twice and miss others.
struct DirStream {
    std::vector<std::string> names;
    bool taken = false;
};

int opOpendir(const char *, struct fuse_file_info *fi)
{
    fi->fh = reinterpret_cast<uint64_t>(new DirStream);
    return 0;
}

int opReleasedir(const char *, struct fuse_file_info *fi)
{
    delete reinterpret_cast<DirStream *>(fi->fh);
    fi->fh = 0;
    return 0;
}

int opReaddir(const char *path, void *buf, fuse_fill_dir_t filler, off_t offset,
              struct fuse_file_info *fi, enum fuse_readdir_flags)
{
    std::string dir = dfs_host_path(path);
    DirStream *stream = fi ? reinterpret_cast<DirStream *>(fi->fh) : nullptr;
    std::vector<std::string> own;
    std::vector<std::string> &names = stream ? stream->names : own;
    if (!stream || !stream->taken || offset == 0) {
        int r = dfs_dir_names(dir, dfsTreeBelowListing, &names);
        if (r < 0)
            return r;
        if (stream)
            stream->taken = true;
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
        if (known) {
            dfs_times_patch(p, &st);
            dfs_links_note(p, &st, true);
        }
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
    // A name found absent is trusted as long as a status: the mount's own
    // cache keeps the answer that long too, and every change made through
    // the mount reaches the kernel's entry for the name. An O_EXCL
    // creation still asks the host.
    cfg->negative_timeout = dfsConfig.cacheSeconds;
    // The host's inode numbers (with its device, see dfs_stat_from_host):
    // the names of one file show one inode, so that programs that keep
    // hard links (tar, cp -a, rsync -H, du) see one file.
    cfg->use_ino = 1;
    // A name removed while its file is open is hidden: FUSE renames it to
    // a .fuse_hidden name beside it and removes that at the last close,
    // so that the file stays usable by name too (status queries of an
    // open file come by name, not through its handle, and with no name
    // left FUSE would answer them with ESTALE itself). That name lives on
    // this side only (hideName): the host's name goes at once.
    cfg->hard_remove = 0;
    // Large writes come in FUSE's pipe (opWriteBuf) only when the pipe
    // holds a whole request, header included, and an unprivileged pipe
    // holds at most a megabyte (/proc/sys/fs/pipe-max-size): half a
    // megabyte leaves room for the header and still divides the usual
    // write sizes.
    conn->max_write = 512 << 10;
    conn->max_readahead = 1 << 20;
    // Every listing request carries the entries' status, not only the
    // first of a directory: by default the kernel asks for status with
    // the first buffer alone, and a directory longer than one buffer
    // then costs a lookup per entry of the rest (du, find, ls -l over a
    // large directory). The status comes from the listing of the tree,
    // already kept, so the larger replies cost us nothing more.
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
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
    o.write_buf = opWriteBuf;
    o.statfs = opStatfs;
    o.release = opRelease;
    o.fsync = opFsync;
    o.flush = opFlush;
    o.opendir = opOpendir;
    o.readdir = opReaddir;
    o.releasedir = opReleasedir;
    o.init = opInit;
    o.destroy = opDestroy;
    o.access = opAccess;
    o.create = opCreate;
    o.utimens = opUtimens;
    if (!dfsConfig.localLocks) {
        o.lock = opLock;
        o.flock = opFlock;
    }
    return o;
}

} // namespace

const struct fuse_operations *dfs_operations(void)
{
    // Made on first use, after the options: -l leaves out the lock ops.
    static const struct fuse_operations operations = makeOperations();
    return &operations;
}

std::string dfs_host_path(const char *path)
{
    // No path: the file's name is gone (it was removed while open).
    if (!path)
        return std::string();
    const std::string &root = dfsConfig.root;
    if (path[0] == '/' && path[1] == '\0')
        return root;
    if (root == "/")
        return path;
    return root + path;
}

