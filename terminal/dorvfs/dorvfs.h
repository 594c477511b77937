// dorvfs: the host's file tree mounted on the terminal side. Data goes
// through the host's file access server (fileclient.h); the name
// operations that protocol lacks go through the rex channel (rexctl.h).
// This header joins the program's modules: the link to the host
// (dorvfs_link.cpp), the rex calls (dorvfs_rex.cpp), the cache layer that
// every change and every kept answer goes through (dorvfs_cache.h), path
// status (dorvfs_attr.cpp), the open-file engine (dorvfs_files.cpp) and
// the file-system operations (dorvfs_ops.cpp), with times set late
// (dorvfs_times.cpp).
#pragma once

#include "dorvfs_cache.h"
#include "dorvfs_shell.h"
#include "fileclient.h"

#include <X11/Xlib.h>
#include <stddef.h>
#include <stdint.h>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

// Where the host is and how long to wait for it; filled by main before
// the mount, read by every module.
struct DfsConfig {
    uint32_t host = 0;         // file access server's address (host order)
    int port = 0;              // and port
    uint32_t local = 0;        // the terminal's own address, which the server admits
    std::string displayName;   // the display as the daemon's socket is named
    Window daemonWindow = 0;   // the launch daemon, for rex calls
    Window hostWindow = 0;     // dorv's own window (KAVZQ_DORV_WID)
    std::string root = "/";    // host directory shown at the mount's root
    std::string mountpoint;    // for the unmount when the run ends
    double cacheSeconds = 5.0; // how long answers are trusted: given to the cache and to FUSE
    int timeoutMs = 30000;     // longest silence of the host within one request
    bool debug = false;
    // Locks kept by the kernel on this terminal alone (-l); else refused.
    bool localLocks = false;
    // The host is this machine (the stand-in): the host then sees the
    // mount point too, and a host call into it would wait on ourselves.
    bool hostIsLocal = false;
};
extern DfsConfig dfsConfig;

// ---- link to the host (dorvfs_link.cpp) ----

// A pooled connection kept open by an anchor handle, so that closing other
// handles on it never brings its open count to zero.
struct DfsConn {
    TkFcConn fc;
    int32_t anchor = -1;
};

// Checks that the server answers and starts the watcher that notices the
// end of dorv's run. Returns 0, or -1 with errno.
int dfs_link_start(void);
// True once the host is gone: every operation then fails at once.
bool dfs_link_dead(void);
// Marks the host gone and asks for the unmount (once).
void dfs_link_lost(void);
// True while the host's file access server is silent: a request went
// unanswered for the configured time (dfsConfig.timeoutMs) and the server
// has not answered since. Requests then fail at once with EIO; the link's
// watcher notices when the server answers again.
bool dfs_link_silent(void);
// Called when a request to the server went unanswered for that time.
void dfs_link_went_silent(void);
// The errno of a request that could not be made: ENOTCONN once the host
// is gone, else EIO.
int dfs_link_error(void);

// A connection of the pool, for the caller alone until dfs_conn_put.
DfsConn *dfs_conn_get(void);
// Gives it back; broken: the caller saw the link fail or the server
// close it, and it is dropped.
void dfs_conn_put(DfsConn *conn, bool broken);

// A fresh connection of its own for one open file (the server ends it
// when that file's handle is closed). 0, or -errno.
int dfs_conn_open_private(TkFcConn *fc);
void dfs_conn_close_private(TkFcConn *fc);

// True for host paths at or below our own mount point on a host that is
// this machine: they are refused (ELOOP) rather than sent.
bool dfs_path_loops(const std::string &hostPath);
// True when our own mount point lies below the host directory dir (on a
// host that is this machine): the host's shell must not walk it.
bool dfs_dir_holds_mount(const std::string &dir);

// Runs a command on the host that writes its output into the file it is
// given (a fresh random name in the host's /tmp, to be created only if
// nothing has that name: noclobber), then reads that output, at most max
// bytes, and removes the file. 0 or -errno (-EPERM: the command failed).
int dfs_host_output(const char *kind, const std::function<std::string(const std::string &out)> &command,
                    std::string *text, int32_t max);

// Host status as a local errno (TK_FC_ERR_LINK and the protocol's own codes
// become EIO; the link is marked lost on TK_FC_ERR_LINK).
int dfs_errno(int32_t status);
// The same for the status of op: a plain -1 of the ops that pass the host
// call's failure on unchanged (close, write, seek, fsync) is EIO, not EPERM.
int dfs_op_errno(int op, int32_t status);
// Why a write to hostPath failed with status: for a plain -1, ENOSPC when
// the host's file system has no blocks left for us, else EIO (one rex
// call). Other statuses as dfs_op_errno gives them.
int dfs_write_errno(const std::string &hostPath, int32_t status);
// True for statuses after which the server closes the connection.
bool dfs_status_closes(int op, int32_t status);

// The host's status record in local form.
void dfs_stat_from_host(const DrvStat &h, struct stat *st);

// Attributes of many host paths, the way the file access protocol allows:
// each is opened without a status query, queried and closed, requests
// pipelined in batches. errs[i] is 0 or a local errno. Symbolic links are
// not told apart here: their target's status is given.
void dfs_stat_many(const std::vector<std::string> &paths, std::vector<struct stat> *sts,
                   std::vector<int> *errs);
// The names in a host directory, "." and ".." left out. 0 or -errno.
int dfs_list_dir(const std::string &path, std::vector<std::string> *names);

// ---- rex calls (dorvfs_rex.cpp) ----
// Each returns 0 or -errno (EIO when no reply came).
int dfs_rex_rename(const std::string &from, const std::string &to);
int dfs_rex_link(const std::string &existing, const std::string &created);
int dfs_rex_symlink(const std::string &contents, const std::string &created);
int dfs_rex_truncate(const std::string &path, int64_t length);
int dfs_rex_access(const std::string &path, int mode);
int dfs_rex_rmdir(const std::string &path);
int dfs_rex_mkdir(const std::string &path, mode_t mode);
int dfs_rex_remove(const std::string &path);
// Contents of a symbolic link; -EINVAL when path is no link.
int dfs_rex_readlink(const std::string &path, std::string *contents);
// The user the host's side runs as (asked once), or -1 when unknown.
int64_t dfs_rex_host_uid(void);
// Runs a shell command line on the host; 0 when it exited with 0.
int dfs_rex_system(const std::string &command);
int dfs_rex_statfs(const std::string &path, struct statvfs *sv);
// The local errno for a peer error code of the rex channel.
int dfs_rex_errno(int32_t code);

// ---- names of files with more than one (dorvfs_hardlinks.cpp) ----
// Notes the status of path that went to the kernel (shown) or was learnt
// otherwise: a regular file with more than one link is remembered under
// its inode number, any other status forgets path. A path new here is
// taken as shown either way: the kernel may hold its status from before.
void dfs_links_note(const std::string &path, const struct stat *st, bool shown);
// True when no file with more than one name is noted (one atomic read).
bool dfs_links_none(void);
// Before or after our change to the file at path: false when path is not
// known to have other names. Else true, with the other names known in
// *others, their cached status forgotten; those whose status the kernel
// may still hold are also in *shown. *asked marks the moment, for
// dfs_links_forgotten.
bool dfs_links_others(const std::string &path, std::vector<std::string> *others,
                      std::vector<std::string> *shown, uint64_t *asked);
// The kernel has been told to forget the status of the names shown
// (from dfs_links_others at asked): those not shown again since need no
// telling until they are.
void dfs_links_forgotten(const std::vector<std::string> &shown, uint64_t asked);
// Path and everything below it are gone or moved.
void dfs_links_forget(const std::string &path);
// After our rename: what was noted at from (and below) is now at to;
// what was at to is gone.
void dfs_links_renamed(const std::string &from, const std::string &to);
// The other names noted for the file at path (hidden ones too); none
// when path is not noted. Changes nothing.
std::vector<std::string> dfs_links_names(const std::string &path);
// True when a and b are both noted, as names of one file.
bool dfs_links_same(const std::string &a, const std::string &b);
// A file open on the mount (host inode ino) is known to FUSE under path
// once its name was removed: a name of this side only, which the host
// never has.
void dfs_links_hidden(const std::string &path, uint64_t ino);
// True when path is such a name.
bool dfs_links_is_hidden(const std::string &path);

// ---- times set late (dorvfs_times.cpp) ----
// Keeps the times asked for a file that this mount made and holds open;
// the host gets them soon after, with those of other files. tv as for
// utimensat.
void dfs_times_defer(const std::string &path, const struct timespec tv[2]);
// Sets every kept time on the host now.
void dfs_times_flush(void);
// The same, when path has kept times: before its data or name changes.
void dfs_times_flush_path(const std::string &path);
// Before a write to path: a kept modification time is dropped (the
// write's own time overtakes it), a kept access time stays kept.
void dfs_times_written(const std::string &path);
// The same, when path or a path below it has kept times: before a name
// there is removed or renamed, which the kept times' paths would miss.
void dfs_times_flush_below(const std::string &path);
// Runs rename, which renames from to to on the host (0 or -errno); the
// times kept for from and the paths below it then move to their new
// paths instead of being set first. No flush runs meanwhile, so that none
// misses the files between the two paths.
int dfs_times_renamed(const std::string &from, const std::string &to,
                      const std::function<int()> &rename);
// Runs remove, which removes the name path of a regular file on the host
// (0 or -errno). Times kept for path are set first, unless the host tells
// that it is the file's only name: they then go with the file once it is
// removed.
int dfs_times_removed(const std::string &path, const std::function<int()> &remove);
// Gives st the times kept for path, if any.
void dfs_times_patch(const std::string &path, struct stat *st);
// Starts the thread that sets kept times after a short while.
void dfs_times_start(void);

// ---- open files (dorvfs_files.cpp) ----
// One descriptor of a host file. An operation on a file sees every write
// made before it through any descriptor of this mount: descriptors of one
// file share a connection, on which the server keeps their order, and
// operations by name wait for the writes in flight (dfs_files_settle).
struct DfsFile;
// Opens hostPath with open(2)'s flags (create: O_CREAT was given; with
// O_EXCL the name is taken exclusively on the host). 0 or -errno.
int dfs_file_open(const std::string &hostPath, int flags, mode_t mode, bool create,
                  DfsFile **file);
// Bytes read, or -errno.
int dfs_file_read(DfsFile *f, char *buf, size_t size, int64_t offset);
// Sends the write and returns size; a failure is reported by the next
// write, flush or fsync. O_APPEND: at the host's end of the file.
int dfs_file_write(DfsFile *f, const char *buf, size_t size, int64_t offset);
// The same for size bytes waiting in a pipe, which go to the host without
// passing through here. The pipe is emptied when size is returned; after
// a failure it may still hold some of them.
int dfs_file_write_pipe(DfsFile *f, int pipe, size_t size, int64_t offset);
// A descriptor's close: its writes are answered. 0 or the first failure.
int dfs_file_flush(DfsFile *f);
int dfs_file_fsync(DfsFile *f);
// Closes the host's handle and frees f.
void dfs_file_release(DfsFile *f);
int dfs_file_stat(DfsFile *f, struct stat *st);
int dfs_file_truncate(DfsFile *f, int64_t size);
int dfs_file_chmod(DfsFile *f, mode_t mode);
// Times asked for a file whose name is gone: shown while it is open.
void dfs_file_keep_times(DfsFile *f, const struct timespec tv[2]);
bool dfs_file_created(const DfsFile *f);
bool dfs_file_writable(const DfsFile *f);
// The file's host path now, "" once its name is gone.
std::string dfs_file_path(const DfsFile *f);
// One more FUSE handle uses f (call it from dfs_files_with_path's use);
// each is released with dfs_file_release, the last one closes f.
void dfs_file_share(DfsFile *f);
// Runs use on a descriptor open at hostPath (writable: open for writing)
// with the result in *result; false when there is none. The descriptor
// stays open until use returns; no lock of the open files is held
// meanwhile, so use may wait for the host.
bool dfs_files_with_path(const std::string &hostPath, bool writable,
                         const std::function<int(DfsFile *)> &use, int *result);
// Before an operation by name on hostPath (and below it, with below):
// every write to the files open there has been answered.
void dfs_files_settle(const std::string &hostPath, bool below);
// After our rename: files open at from (or below) are now at to; those
// open at to lose their name.
void dfs_files_renamed(const std::string &from, const std::string &to);
// After our unlink: files open at hostPath keep their handles, not the name.
void dfs_files_unlinked(const std::string &hostPath);

// ---- file-system operations (dorvfs_ops.cpp) ----
struct fuse_operations;
const struct fuse_operations *dfs_operations(void);
// Host path for a path under the mount; "" for no path (FUSE gives none
// for a file whose name was removed while it was open).
std::string dfs_host_path(const char *path);

// ---- status of paths (dorvfs_attr.cpp) ----
// The status of a host path as lstat gives it, from the cache or the host.
int dfs_lstat(const std::string &hostPath, struct stat *st);
// The contents of a symbolic link, from the cache or the host, also when
// they are longer than a rex reply carries. 0 or -errno.
int dfs_readlink(const std::string &hostPath, std::string *target);
// dir's names, from the cache or the host (with about below bytes of the
// tree below it where the host lists trees in one command). 0 or -errno.
// child: as for dfs_tree_list.
int dfs_dir_names(const std::string &dir, int32_t below, std::vector<std::string> *names,
                  const std::string &child = std::string());
// Caches the status of every entry of a listed directory.
void dfs_fill_dir(const std::string &dir, const std::vector<std::string> &names);
std::string dfs_join_path(const std::string &dir, const std::string &name);

// ---- whole trees in one host command (dorvfs_tree.cpp) ----
// Caches dir's listing and its entries' status and link contents, and
// as much of the tree below as about below bytes of the host's text hold
// (0: dir alone). 0 when dir's listing is now cached; -errno when the
// host could not list it this way (the caller then asks path by path).
// child: with below 0, the name of an entry of dir that is listed along
// with it, in the same command, when it is a directory, with about
// dfsTreeBelowLookup bytes of the tree below it ("": none).
int dfs_tree_list(const std::string &dir, int32_t below, const std::string &child = std::string());
// How much of the tree below comes with a directory's listing (about
// 25,000 entries: a program that lists a directory tends to walk on
// below it), and with a first lookup in a directory (about 3,000: one
// that looks up paths, as git does for each file it tracks, goes on to
// the neighbouring directories, each of which would cost a host command
// of its own).
constexpr int32_t dfsTreeBelowListing = 2 << 20;
constexpr int32_t dfsTreeBelowLookup = 256 << 10;
// The status of one host path as lstat gives it (and a link's contents),
// from one run of the host's find: for files of 2 GiB or more, whose size
// the file access protocol refuses to tell (EOVERFLOW). 0 or -errno.
int dfs_tree_stat(const std::string &path, struct stat *st, std::string *link);
