// POSIX cases as a table, one row per case: each row a short script of
// lines `expect <result> <call> <args...>`, run first on a local directory
// (which passes every row, so that the table itself is right) and then on
// a dorvfs mount of a host directory, with the host directory behind it
// at hand for the calls that act on the host (h...).
//
// A line may start with `local` or `mount` when the mount answers a call
// differently on purpose (a lock it refuses rather than keeps locally).
//
// Results: 0 or a count for calls that return one, the errno's name for a
// failure, the bytes read (non-printing bytes as \xNN, '' for none), a
// status field's value. Arguments: {text*n} is text repeated n times;
// \xNN in data is that byte. Descriptors are named by one letter.
#include <gtest/gtest.h>

#include "fs_mount.h"

#include <algorithm>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <ostream>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Row {
    const char *name;
    const char *script;
};

// clang-format off
const Row rows[] = {
    // A file unlinked while open stays usable until its last close.
    {"UnlinkedOpenFileStaysUsable", R"(
        expect 0 open a f O_RDWR,O_CREAT 0644
        expect 1 write a x
        expect 0 unlink f
        expect '' hlist .
        expect x pread a 0 1
        expect 1 fstat a size
        expect 2 pwrite a 1 yz
        expect xyz pread a 0 3
        expect 3 fstat a size
        expect 0 ftruncate a 2
        expect xy pread a 0 9
        expect ENOENT stat f size
        expect 0 close a
        expect '' list .
        expect 0 mkdir d 0755
    )"},
    // A file removed while open is opened again through its descriptor's
    // /proc entry (reopen b a: b from a's): the new descriptor reads and
    // writes the file and keeps it after the first is closed. On the mount
    // the host has no name left to open it by: a descriptor open for
    // writing is needed to open it again for writing.
    {"RemovedOpenFileOpenedAgainThroughProc", R"(
        expect 0 hwrite g data
        expect 0 open a g O_RDONLY
        expect 0 unlink g
        local expect 0 reopen b a O_RDWR
        mount expect EACCES reopen b a O_RDWR
        local expect 0 close b
        expect 0 reopen c a O_RDONLY
        expect data pread c 0 9
        expect 0 close a
        expect 0 close c
        expect 0 open a f O_RDWR,O_CREAT 0644
        expect 4 write a data
        expect 0 unlink f
        expect 0 reopen b a O_RDWR
        expect data pread b 0 9
        expect 2 pwrite b 4 xy
        expect dataxy pread a 0 9
        expect 0 reopen c a O_RDONLY
        expect 0 close a
        expect dataxy pread c 0 9
        expect 0 close c
        expect 1 pwrite b 0 D
        expect Dataxy pread b 0 9
        expect 6 fstat b size
        expect 0 close b
        expect '' list .
        expect '' hlist .
    )"},
    // Times given to an open file stay with it once its name is removed,
    // also when the mount asks the host again after its cache period.
    {"TimesOfAnOpenFileOutliveItsName", R"(
        expect 0 open a f O_RDWR,O_CREAT 0644
        expect 4 write a data
        expect 0 futimens a 1200000000
        expect 0 unlink f
        mount expect 0 pause 5500
        expect 1200000000 fstat a mtime
        expect 0 close a
        expect 0 open a g O_RDWR,O_CREAT 0644
        expect 0 futimens a 1300000000
        expect 0 close a
        expect 0 open b g O_RDONLY
        expect 0 unlink g
        mount expect 0 pause 5500
        expect 1300000000 fstat b mtime
        expect 0 close b
        expect '' list .
    )"},
    // Writes that returned on one descriptor are seen through another.
    {"WriteOnOneDescriptorReadOnAnother", R"(
        expect 0 open a f O_RDWR,O_CREAT 0644
        expect 0 open b f O_RDONLY
        expect 5 pwrite a 0 hello
        expect hello pread b 0 5
        expect 5 fstat b size
        expect 5 stat f size
        expect 0 stalereads f 2000
        expect 0 close a
        expect 0 close b
    )"},
    // truncate by name comes after every write that returned before it.
    {"SmallWritesThenTruncateByName", R"(
        expect 0 truncrounds f 200
    )"},
    // A name operation or a close sees the writes that returned before it.
    {"NameOperationsSeeEarlierWrites", R"(
        expect 0 open a f O_WRONLY,O_CREAT 0644
        expect 0 open b f O_RDONLY
        expect 4 pwrite a 0 data
        expect 0 close b
        expect data read f
        expect 4 pwrite a 4 more
        expect 0 rename f g
        expect datamore read g
        expect 4 pwrite a 8 last
        expect 0 link g h
        expect 12 stat h size
        expect 0 close a
        expect datamorelast hread h
    )"},
    // O_EXCL is exclusive on the host, whatever the mount believed.
    {"ExclusiveCreateAfterNegativeLookup", R"(
        expect ENOENT stat x size
        expect 0 hwrite x HOSTDATA
        expect EEXIST open a x O_WRONLY,O_CREAT,O_EXCL 0644
        expect HOSTDATA hread x
    )"},
    {"ExclusiveCreateInNewDirectory", R"(
        expect 0 mkdir d 0755
        expect 0 hwrite d/x HOSTDATA
        expect EEXIST open a d/x O_WRONLY,O_CREAT,O_EXCL 0644
        expect HOSTDATA hread d/x
    )"},
    {"ExclusiveCreateOfOwnFile", R"(
        expect 0 open a x O_WRONLY,O_CREAT,O_EXCL 0644
        expect EEXIST open b x O_WRONLY,O_CREAT,O_EXCL 0644
        expect 0 close a
        expect EEXIST mkdir x 0755
    )"},
    // O_APPEND writes go to the host's end of file at that moment.
    {"AppendAfterHostAppend", R"(
        expect 0 hwrite f AAAA
        expect AAAA read f
        expect 0 happend f BBBB
        expect 0 open a f O_WRONLY,O_APPEND
        expect 4 write a CCCC
        expect 0 close a
        expect AAAABBBBCCCC hread f
    )"},
    {"AppendsAlternatingWithHost", R"(
        expect 0 alternateappends f 200
    )"},
    // Files of 2 GiB or more: status and listings as the host has them.
    {"LargeSparseFileStatusAndListing", R"(
        expect 0 hsparse big 3221225472
        expect 3221225472 stat big size
        expect big=3221225472 list . size
        expect 0 open a big O_RDONLY
        expect 3221225472 fstat a size
        expect \x00\x00 pread a 0 2
        local expect \x00\x00 pread a 3000000000 2
        mount expect EOVERFLOW pread a 3000000000 2
        expect 0 close a
    )"},
    // Locks the mount cannot hold on the host are refused, not kept locally.
    {"RecordLocksRefused", R"(
        expect 0 open a f O_RDWR,O_CREAT 0644
        local expect 0 setlk a wr
        mount expect ENOLCK setlk a wr
        local expect 0 setlk a un
        expect 0 close a
    )"},
    {"SymlinkWithLongTarget", R"(
        expect 0 symlink {abcdefghi/*100} s
        expect {abcdefghi/*100} readlink s
        expect symlink lstat s type
        expect ENOENT stat s size
        expect 0 unlink s
    )"},
    {"SymlinkThroughNonDirectory", R"(
        expect 0 hwrite file x
        expect 0 symlink file/x s
        expect file/x readlink s
        expect symlink lstat s type
        expect ENOTDIR stat s size
    )"},
    // FIFOs and devices the host cannot be asked to make: EPERM, as a
    // file system that cannot make them answers.
    {"MakeFifoAndDevice", R"(
        local expect 0 mkfifo p 0644
        local expect fifo lstat p type
        mount expect EPERM mkfifo p 0644
        mount expect ENOENT lstat p type
        local expect 0 mknod null chr 0666
        mount expect EPERM mknod null chr 0666
    )"},
    // A host whose disk is full: the program learns ENOSPC (from a write,
    // fsync or close: writes may be answered before the host has them).
    {"HostDiskFull", R"(
        expect 0 htmpfs small 65536
        expect ENOSPC fill small/f 262144
        expect 0 unlink small/f
        expect 0 humount small
    )"},
    // A program may hold a thousand files open at once.
    {"ThousandOpenFiles", R"(
        expect 0 mkdir many 0755
        expect 0 openmany many 1000
    )"},
    // Owners cannot be changed through the mount: refused, not pretended.
    {"ChangeOwner", R"(
        expect 0 hwrite f x
        local expect 0 chown f 65534
        local expect 65534 stat f uid
        mount expect EPERM chown f 65534
        mount expect 0 stat f uid
        expect 0 chown f 0
    )"},
    // Renaming over a file that is open: the descriptor keeps the old file.
    {"RenameOverOpenFile", R"(
        expect 0 open a old O_RDWR,O_CREAT 0644
        expect 3 write a OLD
        expect 0 open b new O_RDWR,O_CREAT 0644
        expect 3 write b NEW
        expect 0 rename new old
        expect NEW read old
        expect OLD pread a 0 3
        expect 2 pwrite a 3 xx
        expect OLDxx pread a 0 9
        expect 5 fstat a size
        expect NEW pread b 0 3
        expect ENOENT stat new size
        expect 1 stat old nlink
        expect 0 close a
        expect 0 close b
        expect NEW read old
        expect old list .
    )"},
    // The name linked from shows the new count at once, also when its
    // status was just read.
    {"LinkCountsAtTheNameLinkedFrom", R"(
        expect 0 hwrite f data
        expect 1 stat f nlink
        expect 0 link f g
        expect 2 stat f nlink
        expect 2 stat g nlink
    )"},
    {"RenameOntoItsOwnHardLink", R"(
        expect 0 hwrite f data
        expect 0 link f g
        expect 0 rename f g
        expect 2 stat f nlink
        expect f,g list .
    )"},
    // The same while a program holds the name replaced open: the names
    // stay, and what is done through the descriptor shows under both.
    {"RenameOntoItsOwnOpenHardLink", R"(
        expect 0 hwrite f data
        expect 0 link f g
        expect 0 open a g O_RDWR
        expect 0 rename f g
        expect 2 stat f nlink
        expect 2 stat g nlink
        expect data read f
        expect 2 pwrite a 4 xy
        expect 6 stat f size
        expect dataxy read g
        expect 0 unlink g
        expect 1 stat f nlink
        expect 0 open b f O_WRONLY,O_APPEND
        expect 0 truncate f 2
        expect 3 pwrite a 10 xyz
        expect 13 stat f size
        expect 0 close a
        expect 0 close b
        expect 13 stat f size
        expect f list .
    )"},
    // A name removed on the host while the directory under test still
    // knew it: made again by an O_CREAT open, absent to a plain one. Both
    // names are made before the mount first looks at the directory: a name
    // made on the host later stays unseen for the cache period.
    {"CreateNameRemovedOnHost", R"(
        expect 0 hwrite x old
        expect 0 hwrite y old
        expect 3 stat x size
        expect 3 stat y size
        expect 0 hunlink x
        expect 0 hunlink y
        expect ENOENT open a y O_RDONLY
        expect 0 open a x O_WRONLY,O_CREAT 0644
        expect 3 write a new
        expect 0 close a
        expect new hread x
    )"},
    // Changes through one name are seen at once through a descriptor
    // open at the other, whatever it had read before.
    {"ChangeThroughOtherHardLink", R"(
        expect 0 open a f O_RDWR,O_CREAT 0644
        expect 4 write a data
        expect 0 link f g
        expect 0 open b g O_RDONLY
        expect data pread b 0 9
        expect 4 fstat b size
        expect 0 open c f O_WRONLY,O_TRUNC
        expect '' pread b 0 9
        expect 0 fstat b size
        expect 2 pwrite a 0 xy
        expect xy pread b 0 9
        expect 0 ftruncate a 1
        expect x pread b 0 9
        expect 0 close c
        expect 0 close b
        expect 0 unlink g
        expect 0 rename f g
        expect 0 link g f
        expect 2 pwrite a 0 zz
        expect zz pread a 0 9
        expect 2 stat f size
        expect 0 open c f O_WRONLY,O_TRUNC
        expect '' pread a 0 9
        expect 0 close c
        expect 0 close a
    )"},
    // A name removed while open, then its other name renamed onto it:
    // an ordinary rename (the source name goes).
    // Renaming one name of a file onto another does nothing, also while
    // it is open: removing that name afterwards leaves the first.
    {"RenameBetweenNamesOfAnOpenFile", R"(
        expect 0 hwrite f data
        expect 0 link f g
        expect 0 open a f O_RDWR
        expect 0 rename f g
        expect f,g list .
        expect 0 unlink g
        expect 1 stat f nlink
        expect f hlist .
        expect 2 pwrite a 4 xy
        expect dataxy read f
        expect 0 close a
        expect 1 stat f nlink
        expect f list .
    )"},
    // Names of a file removed while it is open: the host's go at once,
    // the other names count one less from then on, and the last close
    // changes nothing more.
    {"RemoveOpenNameOfLinkedFile", R"(
        expect 0 hwrite f data
        expect 0 link f g
        expect 0 open a f O_RDWR
        expect 0 unlink f
        expect g hlist .
        expect 1 stat g nlink
        expect 1 fstat a nlink
        expect 2 pwrite a 4 xy
        expect dataxy read g
        expect 6 stat g size
        expect 0 close a
        expect 1 stat g nlink
        expect g list .
        expect 0 mkdir d 0755
        expect 0 open b d/f O_RDWR,O_CREAT 0644
        expect 0 unlink d/f
        expect 0 rmdir d
        expect 1 write b x
        expect x pread b 0 1
        expect 0 close b
        expect g list .
    )"},
    {"RenameOntoRemovedOpenHardLink", R"(
        expect 0 hwrite f data
        expect 0 link f g
        expect 0 open a g O_RDONLY
        expect 0 unlink g
        expect 1 stat f nlink
        expect 0 rename f g
        expect ENOENT stat f size
        expect 1 stat g nlink
        expect data pread a 0 9
        expect 0 close a
        expect g list .
    )"},
    {"HardLinksAndLinkCount", R"(
        expect 0 open a f O_WRONLY,O_CREAT 0644
        expect 4 write a data
        expect 0 close a
        expect 0 link f g
        expect 2 stat f nlink
        expect 2 stat g nlink
        expect yes sameinode f g
        expect data read g
        expect 0 open a g O_WRONLY,O_APPEND
        expect 4 write a more
        expect 0 close a
        expect datamore read f
        expect 8 stat f size
        expect EEXIST link f g
        expect 0 unlink f
        expect 1 stat g nlink
        expect datamore read g
        expect EPERM link . d
    )"},
    {"TruncateAndExtend", R"(
        expect 0 open a f O_RDWR,O_CREAT 0644
        expect 2 write a ab
        expect 0 ftruncate a 5
        expect ab\x00\x00\x00 pread a 0 9
        expect 0 truncate f 1
        expect a read f
        expect 1 fstat a size
        expect 0 close a
    )"},
    // In a sticky directory only a file's owner (or root) removes it.
    // (What is made on the host comes first: what the mount has listed
    // it may trust for its cache period.)
    {"StickyDirectory", R"(
        expect 0 hmkdir s 1777
        expect 0 hwrite s/roots x
        expect 0 hwrite s/users x
        expect 0 hchown s/users 65534
        expect 1777 stat s mode
        expect 65534 stat s/users uid
        expect EPERM as 65534 unlink s/roots
        expect EPERM as 65534 rename s/roots s/other
        expect 0 as 65534 unlink s/users
        expect 0 unlink s/roots
        expect '' list s
    )"},
    // Permission bits hold for another user.
    {"PermissionsOfAnotherUser", R"(
        expect 0 hwrite secret x
        expect 0 hchmod secret 0600
        expect 0 hwrite public x
        expect 0 hchmod public 0644
        expect 0 hmkdir closed 0755
        expect 0 hmkdir private 0700
        expect 0 hwrite private/f x
        expect EACCES as 65534 open a secret O_RDONLY
        expect 0 as 65534 open a public O_RDONLY
        expect EACCES as 65534 open a public O_WRONLY
        expect EACCES as 65534 truncate public 0
        expect 0 chmod public 0666
        expect 0 as 65534 open a public O_WRONLY
        expect EACCES as 65534 open a closed/new O_WRONLY,O_CREAT 0644
        expect EACCES as 65534 mkdir closed/d 0755
        expect EACCES as 65534 rename public closed/public
        expect EACCES as 65534 stat private/f size
        expect EACCES as 65534 list private
        expect EPERM as 65534 chmod public 0600
    )"},
};
// clang-format on

constexpr int otherUser = 65534; // nobody: a user that owns nothing here

// Where a row runs: dir is what the calls act on, host the same files as
// the host has them (for a local run, the same directory).
struct Target {
    std::string dir, host;
    bool mount = false;
    int fds[26];
};

// A call's result that means the row cannot be tried here.
const std::string skipPrefix = "skip: ";

std::string errnoName(int err)
{
    const char *name = strerrorname_np(err);
    return name ? name : std::to_string(err);
}

std::string escape(const std::string &bytes)
{
    if (bytes.empty())
        return "''";
    std::string out;
    for (unsigned char c : bytes) {
        if (c > 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// {text*n} repeated; \xNN decoded when data is set.
std::string expand(const std::string &token, bool data)
{
    if (token == "''")
        return "";
    std::string out;
    size_t at = 0;
    while (at < token.size()) {
        size_t open = token.find('{', at);
        size_t star = open == std::string::npos ? open : token.find('*', open);
        size_t close = star == std::string::npos ? star : token.find('}', star);
        if (close == std::string::npos) {
            out += token.substr(at);
            break;
        }
        out += token.substr(at, open - at);
        std::string unit = token.substr(open + 1, star - open - 1);
        int times = atoi(token.substr(star + 1, close - star - 1).c_str());
        for (int i = 0; i < times; i++)
            out += unit;
        at = close + 1;
    }
    if (!data)
        return out;
    std::string bytes;
    for (size_t i = 0; i < out.size(); i++) {
        if (out[i] == '\\' && i + 3 < out.size() && out[i + 1] == 'x') {
            bytes += static_cast<char>(strtol(out.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            bytes += out[i];
        }
    }
    return bytes;
}

int parseFlags(const std::string &text)
{
    static const std::map<std::string, int> known = {
        {"O_RDONLY", O_RDONLY}, {"O_WRONLY", O_WRONLY}, {"O_RDWR", O_RDWR},
        {"O_CREAT", O_CREAT},   {"O_EXCL", O_EXCL},     {"O_TRUNC", O_TRUNC},
        {"O_APPEND", O_APPEND}, {"O_NOFOLLOW", O_NOFOLLOW}};
    int flags = 0;
    size_t at = 0;
    while (at <= text.size()) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos)
            comma = text.size();
        auto it = known.find(text.substr(at, comma - at));
        if (it == known.end())
            return -1;
        flags |= it->second;
        at = comma + 1;
    }
    return flags;
}

mode_t parseMode(const std::string &text)
{
    return static_cast<mode_t>(strtoul(text.c_str(), nullptr, 8));
}

std::string status(int rc)
{
    return rc == 0 ? "0" : errnoName(errno);
}

std::string count(ssize_t n)
{
    return n < 0 ? errnoName(errno) : std::to_string(n);
}

std::string field(const struct stat &st, const std::string &name)
{
    if (name == "size")
        return std::to_string(st.st_size);
    if (name == "nlink")
        return std::to_string(st.st_nlink);
    if (name == "uid")
        return std::to_string(st.st_uid);
    if (name == "mtime")
        return std::to_string(st.st_mtime);
    if (name == "mode") {
        char text[8];
        snprintf(text, sizeof text, "%o", st.st_mode & 07777);
        return text;
    }
    if (name == "type")
        return S_ISREG(st.st_mode)    ? "regular"
               : S_ISDIR(st.st_mode)  ? "dir"
               : S_ISLNK(st.st_mode)  ? "symlink"
               : S_ISFIFO(st.st_mode) ? "fifo"
                                      : "other";
    return "unknown field " + name;
}

std::string readFile(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return errnoName(errno);
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        data.append(buf, static_cast<size_t>(n));
    int err = errno;
    close(fd);
    return n < 0 ? errnoName(err) : escape(data);
}

bool writeFile(const std::string &path, const std::string &data, int flags)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    return close(fd) == 0 && ok;
}

// Names in a directory, sorted, with sizes (as ls -l shows them) if asked.
std::string listing(const std::string &dir, bool sizes)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return errnoName(errno);
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (sizes) {
            struct stat st;
            name += "=" + (lstat((dir + "/" + name).c_str(), &st) == 0 ? std::to_string(st.st_size)
                                                                       : errnoName(errno));
        }
        names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string &n : names)
        out += (out.empty() ? "" : ",") + n;
    return out.empty() ? "''" : out;
}

// Writes through one descriptor and reads the same bytes back through
// another, at scattered offsets, in sizes from a few bytes to 16 KiB; the
// number of reads that missed a write.
int staleReads(const std::string &path, int pairs)
{
    int a = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    int b = open(path.c_str(), O_RDONLY);
    int stale = 0;
    std::string want, got;
    for (int i = 0; i < pairs && a >= 0 && b >= 0; i++) {
        size_t length = 16u << (i % 11);
        want.assign(length, static_cast<char>('a' + i % 26));
        got.assign(length, '\0');
        off_t at = static_cast<off_t>((i * 7919) % 1000) * 4096 + i % 97;
        if (pwrite(a, want.data(), length, at) != static_cast<ssize_t>(length) ||
            pread(b, &got[0], length, at) != static_cast<ssize_t>(length) || got != want)
            stale++;
    }
    if (a < 0 || b < 0)
        stale = -1;
    if (a >= 0)
        close(a);
    if (b >= 0)
        close(b);
    return stale;
}

// Rounds of small writes then truncate(path): the rounds in which bytes
// past the new end came back.
int truncateRounds(const std::string &path, int rounds)
{
    int bad = 0;
    const std::string want(100, 'w');
    for (int r = 0; r < rounds; r++) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return -1;
        std::string chunk(512, 'w');
        for (int i = 0; i < 20; i++)
            if (pwrite(fd, chunk.data(), chunk.size(), i * 512) != 512)
                bad++;
        bool ok = truncate(path.c_str(), 100) == 0;
        struct stat st;
        ok = ok && fstat(fd, &st) == 0 && st.st_size == 100;
        ok = close(fd) == 0 && ok;
        ok = ok && readFile(path) == want;
        if (!ok)
            bad++;
    }
    return bad;
}

// Writes bytes in 16 KiB pieces, then fsync and close: the first error's
// name, or 0.
std::string fill(const std::string &path, off_t bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return errnoName(errno);
    std::string chunk(16384, 'f');
    std::string first;
    for (off_t done = 0; done < bytes && first.empty(); done += static_cast<off_t>(chunk.size()))
        if (write(fd, chunk.data(), chunk.size()) < 0)
            first = errnoName(errno);
    if (fsync(fd) != 0 && first.empty())
        first = errnoName(errno);
    if (close(fd) != 0 && first.empty())
        first = errnoName(errno);
    return first.empty() ? "0" : first;
}

// Makes files dir/0... and holds them all open, writes one byte through
// each and reads it back; 0, or the first error and where it came.
std::string openMany(const std::string &dir, int files)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < static_cast<rlim_t>(files) + 64)
        return skipPrefix + "the descriptor limit here is below " + std::to_string(files + 64);
    rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> fds;
    std::string result = "0";
    for (int i = 0; i < files && result == "0"; i++) {
        int fd = open((dir + "/" + std::to_string(i)).c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0 || write(fd, "x", 1) != 1)
            result = errnoName(errno) + " at file " + std::to_string(i);
        if (fd >= 0)
            fds.push_back(fd);
    }
    for (size_t i = 0; i < fds.size() && result == "0"; i++) {
        char c = 0;
        if (pread(fds[i], &c, 1, 0) != 1 || c != 'x')
            result = "reading file " + std::to_string(i) + ": " + errnoName(errno);
    }
    for (int fd : fds)
        if (close(fd) != 0 && result == "0")
            result = errnoName(errno) + " from close";
    limit.rlim_cur = before;
    setrlimit(RLIMIT_NOFILE, &limit);
    return result;
}

// Records appended in turn on the host and through one descriptor held
// open on the target, as a log written from both sides is; the number of
// records missing from the host's file at the end.
int alternateAppends(Target *t, const std::string &name, int records)
{
    const std::string hostPath = t->host + "/" + name, path = t->dir + "/" + name;
    if (!writeFile(hostPath, "", O_TRUNC))
        return -1;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    if (fd < 0)
        return -1;
    for (int i = 0; i < records; i++) {
        char rec[16];
        int n = snprintf(rec, sizeof rec, "h%08d\n", i);
        if (!writeFile(hostPath, std::string(rec, static_cast<size_t>(n)), O_APPEND))
            break;
        n = snprintf(rec, sizeof rec, "m%08d\n", i);
        if (write(fd, rec, static_cast<size_t>(n)) != n)
            break;
    }
    close(fd);
    std::string text = file_bytes(hostPath);
    int found = 0;
    for (size_t at = 0; at + 10 <= text.size(); at += 10)
        if ((text[at] == 'h' || text[at] == 'm') && text[at + 9] == '\n')
            found++;
    return 2 * records - found;
}

std::string call(Target *t, const std::vector<std::string> &w, size_t at);


// A call made by another user, in a child that drops to that user.
std::string callAs(Target *t, const std::vector<std::string> &w, size_t at)
{
    int uid = atoi(w[at].c_str());
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        std::string result;
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            result = "could not become user " + w[at];
        else
            result = call(t, w, at + 1);
        (void)!write(pipeFds[1], result.data(), result.size());
        _exit(0);
    }
    close(pipeFds[1]);
    std::string result;
    char buf[4096];
    ssize_t n;
    while ((n = read(pipeFds[0], buf, sizeof buf)) > 0)
        result.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    int st;
    waitpid(child, &st, 0);
    return result;
}

int *slot(Target *t, const std::string &letter)
{
    if (letter.size() != 1 || letter[0] < 'a' || letter[0] > 'z')
        return nullptr;
    return &t->fds[letter[0] - 'a'];
}

// Does the call of words w[at...] and returns its result as a row writes it.
std::string call(Target *t, const std::vector<std::string> &w, size_t at)
{
    if (at >= w.size())
        return "missing call";
    const std::string &c = w[at];
    auto arg = [&](size_t i) { return at + i < w.size() ? w[at + i] : std::string(); };
    auto path = [&](size_t i) { return t->dir + "/" + expand(arg(i), false); };
    auto hostPath = [&](size_t i) { return t->host + "/" + expand(arg(i), false); };
    auto number = [&](size_t i) { return static_cast<off_t>(strtoll(arg(i).c_str(), nullptr, 10)); };
    int *fd = slot(t, arg(1));
    bool needsSlot = c == "open" || c == "close" || c == "write" || c == "pwrite" ||
                     c == "pread" || c == "fstat" || c == "ftruncate" || c == "setlk" ||
                     c == "fsync" || c == "reopen" || c == "futimens";
    if (needsSlot && !fd)
        return "bad descriptor name " + arg(1);
    struct stat st;

    if (c == "as")
        return callAs(t, w, at + 1);
    if (c == "open") {
        int flags = parseFlags(arg(3));
        if (flags < 0)
            return "bad flags " + arg(3);
        *fd = open(path(2).c_str(), flags, parseMode(arg(4)));
        return *fd >= 0 ? "0" : errnoName(errno);
    }
    if (c == "reopen") {
        int *from = slot(t, arg(2));
        int flags = parseFlags(arg(3));
        if (!from || flags < 0)
            return "bad descriptor name or flags";
        *fd = open(("/proc/self/fd/" + std::to_string(*from)).c_str(), flags);
        return *fd >= 0 ? "0" : errnoName(errno);
    }
    if (c == "close") {
        int rc = close(*fd);
        *fd = -1;
        return status(rc);
    }
    if (c == "write") {
        std::string data = expand(arg(2), true);
        return count(write(*fd, data.data(), data.size()));
    }
    if (c == "pwrite") {
        std::string data = expand(arg(3), true);
        return count(pwrite(*fd, data.data(), data.size(), number(2)));
    }
    if (c == "pread") {
        std::string data(static_cast<size_t>(number(3)), '\0');
        ssize_t n = pread(*fd, &data[0], data.size(), number(2));
        if (n < 0)
            return errnoName(errno);
        data.resize(static_cast<size_t>(n));
        return escape(data);
    }
    if (c == "fstat")
        return fstat(*fd, &st) == 0 ? field(st, arg(2)) : errnoName(errno);
    if (c == "stat")
        return stat(path(1).c_str(), &st) == 0 ? field(st, arg(2)) : errnoName(errno);
    if (c == "lstat")
        return lstat(path(1).c_str(), &st) == 0 ? field(st, arg(2)) : errnoName(errno);
    if (c == "ftruncate")
        return status(ftruncate(*fd, number(2)));
    if (c == "truncate")
        return status(truncate(path(1).c_str(), number(2)));
    if (c == "fsync")
        return status(fsync(*fd));
    if (c == "pause") { // milliseconds: past a cache period, say
        usleep(static_cast<useconds_t>(number(1)) * 1000);
        return "0";
    }
    if (c == "futimens") { // both times to the given second
        const struct timespec times[2] = {{number(2), 0}, {number(2), 0}};
        return status(futimens(*fd, times));
    }
    if (c == "setlk") {
        struct flock lock = {};
        lock.l_type = arg(2) == "wr" ? F_WRLCK : arg(2) == "rd" ? F_RDLCK : F_UNLCK;
        lock.l_whence = SEEK_SET;
        return status(fcntl(*fd, F_SETLK, &lock));
    }
    if (c == "unlink")
        return status(unlink(path(1).c_str()));
    if (c == "mkdir")
        return status(mkdir(path(1).c_str(), parseMode(arg(2))));
    if (c == "rmdir")
        return status(rmdir(path(1).c_str()));
    if (c == "chmod")
        return status(chmod(path(1).c_str(), parseMode(arg(2))));
    if (c == "rename")
        return status(rename(path(1).c_str(), path(2).c_str()));
    if (c == "link")
        return status(link(path(1).c_str(), path(2).c_str()));
    if (c == "symlink")
        return status(symlink(expand(arg(1), false).c_str(), path(2).c_str()));
    if (c == "readlink") {
        char target[8192];
        ssize_t n = readlink(path(1).c_str(), target, sizeof target);
        return n < 0 ? errnoName(errno) : escape(std::string(target, static_cast<size_t>(n)));
    }
    if (c == "chown")
        return status(lchown(path(1).c_str(), static_cast<uid_t>(number(2)), static_cast<gid_t>(-1)));
    if (c == "mknod") // chr: a device like /dev/null
        return status(mknod(path(1).c_str(), S_IFCHR | parseMode(arg(3)), makedev(1, 3)));
    if (c == "mkfifo")
        return status(mkfifo(path(1).c_str(), parseMode(arg(2))));
    if (c == "read")
        return readFile(path(1));
    if (c == "openmany")
        return openMany(path(1), static_cast<int>(number(2)));
    if (c == "fill")
        return fill(path(1), number(2));
    if (c == "sameinode") {
        struct stat other;
        if (stat(path(1).c_str(), &st) != 0 || stat(path(2).c_str(), &other) != 0)
            return errnoName(errno);
        return st.st_ino == other.st_ino && st.st_dev == other.st_dev ? "yes" : "no";
    }
    if (c == "list")
        return listing(path(1), arg(2) == "size");
    if (c == "stalereads")
        return std::to_string(staleReads(path(1), static_cast<int>(number(2))));
    if (c == "truncrounds")
        return std::to_string(truncateRounds(path(1), static_cast<int>(number(2))));
    if (c == "alternateappends")
        return std::to_string(alternateAppends(t, expand(arg(1), false), static_cast<int>(number(2))));
    // On the host, behind the mount.
    if (c == "hwrite")
        return writeFile(hostPath(1), expand(arg(2), true), O_TRUNC) ? "0" : errnoName(errno);
    if (c == "happend")
        return writeFile(hostPath(1), expand(arg(2), true), O_APPEND) ? "0" : errnoName(errno);
    if (c == "hunlink")
        return status(unlink(hostPath(1).c_str()));
    if (c == "hread")
        return readFile(hostPath(1));
    if (c == "hlist")
        return listing(hostPath(1), false);
    if (c == "hsparse") {
        int f = open(hostPath(1).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int rc = f >= 0 ? ftruncate(f, number(2)) : -1;
        if (f >= 0)
            close(f);
        return status(rc);
    }
    if (c == "hchown")
        return status(lchown(hostPath(1).c_str(), static_cast<uid_t>(number(2)), static_cast<gid_t>(-1)));
    if (c == "htmpfs") { // a small file system of its own on the host
        std::string options = "size=" + arg(2);
        if (mkdir(hostPath(1).c_str(), 0755) != 0)
            return errnoName(errno);
        if (mount("tmpfs", hostPath(1).c_str(), "tmpfs", 0, options.c_str()) != 0)
            return skipPrefix + "cannot mount a tmpfs here: " + strerror(errno);
        return "0";
    }
    if (c == "humount")
        return status(umount2(hostPath(1).c_str(), MNT_DETACH));
    if (c == "hchmod")
        return status(chmod(hostPath(1).c_str(), parseMode(arg(2))));
    if (c == "hmkdir") {
        int rc = mkdir(hostPath(1).c_str(), 0700);
        return status(rc == 0 ? chmod(hostPath(1).c_str(), parseMode(arg(2))) : rc);
    }
    return "unknown call " + c;
}

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < line.size()) {
        size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string::npos)
            break;
        size_t end = line.find_first_of(" \t", start);
        if (end == std::string::npos)
            end = line.size();
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

// Runs a row's script; every line that gives another result is reported.
void runRow(Target *t, const Row &row)
{
    for (int &fd : t->fds)
        fd = -1;
    std::string script = row.script;
    size_t at = 0;
    while (at < script.size()) {
        size_t end = script.find('\n', at);
        if (end == std::string::npos)
            end = script.size();
        std::string line = script.substr(at, end - at);
        at = end + 1;
        std::vector<std::string> w = words(line);
        if (w.empty())
            continue;
        size_t first = 0;
        if (w[0] == "local" || w[0] == "mount") {
            if ((w[0] == "mount") != t->mount)
                continue;
            first = 1;
        }
        ASSERT_TRUE(w.size() >= first + 3 && w[first] == "expect") << "bad line: " << line;
        std::string want = escape(expand(w[first + 1], true));
        std::string got = call(t, w, first + 2);
        if (got.compare(0, skipPrefix.size(), skipPrefix) == 0)
            GTEST_SKIP() << got.substr(skipPrefix.size());
        EXPECT_EQ(got, want) << "line: " << line;
    }
    for (int &fd : t->fds)
        if (fd >= 0)
            close(fd);
}

void PrintTo(const Row &row, std::ostream *out)
{
    *out << row.name;
}

// The table on a local directory: every row passes here.
class PosixLocal : public ScratchCase<Row> {};

TEST_P(PosixLocal, Row)
{
    top = makeScratchDir();
    ASSERT_FALSE(top.empty());
    Target t;
    t.dir = t.host = top + "/row";
    ASSERT_EQ(mkdir(t.dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(t.dir.c_str(), 0755), 0);
    runRow(&t, GetParam());
}

// The table on a mount with the options that let other users in and have
// the kernel check permission bits; the cache period is dorvfs's default.
class PosixMount : public MountCase<Row> {};

TEST_P(PosixMount, Row)
{
    std::string skip = mountSkipReason(std::string("posix ") + GetParam().name);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    startRun(&run, true, "", "-o allow_other,default_permissions");
    ASSERT_FALSE(HasFatalFailure());
    Target t;
    t.mount = true;
    t.host = run.host + "/row";
    t.dir = run.mnt + "/row";
    ASSERT_EQ(mkdir(t.host.c_str(), 0755), 0);
    ASSERT_EQ(chmod(t.host.c_str(), 0755), 0);
    runRow(&t, GetParam());
    EXPECT_TRUE(isMounted(run.mnt)) << "the mount is gone; dorvfs said: "
                                    << file_bytes(run.dir + "/fs.err");
}

INSTANTIATE_TEST_SUITE_P(Table, PosixLocal, ::testing::ValuesIn(rows), caseName<Row>);
INSTANTIATE_TEST_SUITE_P(Table, PosixMount, ::testing::ValuesIn(rows), caseName<Row>);

} // namespace
