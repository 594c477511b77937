// dorvfs: status of large files and of links that cannot be followed,
// nodes the mount cannot make, the host's errors as programs see them,
// a host that stops answering, and the mount's memory over repeated
// listings. Each test has a mount of its own, with the options it needs.
#include "fs_mount.h" // gtest, before the X headers, whose macros clash with it

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr off_t GiB = off_t(1) << 30;

// Each entry's path, type, size and link target, sorted: what listings
// of the tree tell.
std::string sizesOf(const std::string &dir)
{
    std::string listing = dir + ".sizes";
    sh("cd '" + dir + "' && find . -printf '%p %y %s %l\\n' | LC_ALL=C sort > '" + listing + "'");
    std::string text = file_bytes(listing);
    unlink(listing.c_str());
    return text;
}

// Resident memory of a process, in KiB; -1 when it cannot be read.
long residentKiB(pid_t pid)
{
    std::string status = file_bytes("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// Runs call in a child process; true when the child ends within limitMs,
// with *result and *err its result and errno.
bool inChild(const std::function<int()> &call, int limitMs, int *result, int *err)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        errno = 0;
        int out[2] = {call(), errno};
        _exit(write(pipeFds[1], out, sizeof out) == sizeof out ? 0 : 1);
    }
    close(pipeFds[1]);
    int status = 0;
    bool done = pid > 0 && waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limitMs);
    if (pid > 0 && !done) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    int out[2] = {0, 0};
    bool got = read(pipeFds[0], out, sizeof out) == sizeof out;
    close(pipeFds[0]);
    *result = out[0];
    *err = out[1];
    return done && got;
}

// Each test mounts with the options it needs; the run ends with the test.
class FsOwnMount : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string reason = fuseMissing();
        if (!reason.empty())
            GTEST_SKIP() << reason;
    }
    void TearDown() override { cleanRun(&run); }
    // Mounts with dorvfs's options, after ending the test's previous run.
    void mount(const std::string &options)
    {
        cleanRun(&run);
        run = FsRun{};
        startRun(&run, true, "", options);
    }
    FsRun run;
};
using FsLargeFiles = FsOwnMount;
using FsLinks = FsOwnMount;
using FsNodes = FsOwnMount;
using FsHostErrors = FsOwnMount;
using FsSilentHost = FsOwnMount;
using FsMemory = FsOwnMount;

// Files of 2 GiB and more: their whole size in status and listings,
// whether the status comes from the host's tree listing (with a cache)
// or path by path (without); their first 2 GiB open for reading and
// writing, what lies beyond refused as the protocol must.
TEST_F(FsLargeFiles, StatusAndListingsTellTheWholeSize)
{
    for (const char *options : {"-c 1", "-c 0"}) {
        SCOPED_TRACE(options);
        mount(options);
        ASSERT_FALSE(HasFatalFailure());
        const std::string h = run.host, m = run.mnt;
        ASSERT_EQ(sh("cd '" + h + "' && mkdir d && printf head > big && truncate -s 3G big && "
                     "truncate -s 2147483648 exact && truncate -s 2147483647 below && "
                     "truncate -s 5G d/huge && ln -s big biglink && printf x > small"),
                  0);

        struct Size {
            const char *name;
            off_t size;
        };
        for (const Size &s : {Size{"big", 3 * GiB}, Size{"exact", 2 * GiB},
                              Size{"below", 2 * GiB - 1}, Size{"d/huge", 5 * GiB},
                              Size{"biglink", 3 * GiB}, Size{"small", 1}}) {
            struct stat st;
            ASSERT_EQ(stat((m + "/" + s.name).c_str(), &st), 0) << s.name << ": " << strerror(errno);
            EXPECT_EQ(st.st_size, s.size) << s.name;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << s.name;
        }
        struct stat st;
        ASSERT_EQ(lstat((m + "/biglink").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(st.st_size, 3);
        EXPECT_EQ(sizesOf(m), sizesOf(h));
        EXPECT_EQ(sh("du -sb --apparent-size '" + m + "' > /dev/null 2>&1"), 0);
        EXPECT_EQ(sh("ls -lR '" + m + "' > /dev/null 2>&1"), 0);

        int fd = open((m + "/big").c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
        EXPECT_EQ(st.st_size, 3 * GiB);
        char buf[8] = {};
        EXPECT_EQ(pread(fd, buf, 4, 0), 4);
        EXPECT_EQ(std::string(buf, 4), "head");
        EXPECT_EQ(pread(fd, buf, 4, 2 * GiB - 8), 4);
        errno = 0;
        EXPECT_EQ(pread(fd, buf, 4, 2 * GiB + 5), -1);
        EXPECT_EQ(errno, EOVERFLOW) << strerror(errno);
        errno = 0;
        EXPECT_EQ(pread(fd, buf, 4, 2 * GiB), -1);
        EXPECT_EQ(errno, EOVERFLOW) << strerror(errno);
        errno = 0;
        EXPECT_EQ(pwrite(fd, "x", 1, 2 * GiB + 5), -1);
        EXPECT_EQ(errno, EFBIG) << strerror(errno);
        // Refused, not taken for the end of the file.
        ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
        EXPECT_EQ(st.st_size, 3 * GiB);
        EXPECT_EQ(pwrite(fd, "HEAD", 4, 0), 4);
        EXPECT_EQ(close(fd), 0);
        EXPECT_EQ(file_bytes(h + "/small"), "x");
        fd = open((h + "/big").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read(fd, buf, 4), 4);
        close(fd);
        EXPECT_EQ(std::string(buf, 4), "HEAD");
        EXPECT_EQ(endRun(&run), 7);
    }
}

// Symbolic links that cannot be followed, or whose contents are longer
// than a rex reply carries: made on the host, and shown as the links they
// are at once, not as the error of following them.
TEST_F(FsLinks, LinksThatCannotBeFollowedAreShownAsLinks)
{
    mount("-c 5");
    ASSERT_FALSE(HasFatalFailure());
    const std::string h = run.host, m = run.mnt;
    ASSERT_EQ(sh("printf data > '" + h + "/file' && mkdir '" + h + "/dir'"), 0);
    std::string deep;
    for (int i = 0; i < 300; i++)
        deep += "/d";
    struct Case {
        const char *name;
        std::string target;
        int followErrno; // what stat gives, following the link
    };
    const Case cases[] = {
        {"through-a-file", "../file/x", ENOTDIR},
        {"long", std::string(600, 'a'), ENAMETOOLONG},
        {"long-path", deep, ENOENT},
        {"dangling", "nowhere", ENOENT},
        {"looping", "looping", ELOOP},
        {"plain", "../file", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string link = m + "/dir/" + c.name;
        ASSERT_EQ(symlink(c.target.c_str(), link.c_str()), 0) << strerror(errno);
        struct stat st;
        ASSERT_EQ(lstat(link.c_str(), &st), 0) << strerror(errno);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(st.st_size, static_cast<off_t>(c.target.size()));
        std::vector<char> buf(c.target.size() + 16);
        ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
        ASSERT_EQ(n, static_cast<ssize_t>(c.target.size())) << strerror(errno);
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), c.target);
        errno = 0;
        EXPECT_EQ(stat(link.c_str(), &st), c.followErrno ? -1 : 0);
        EXPECT_EQ(errno, c.followErrno) << strerror(errno);
        struct stat hostSt;
        ASSERT_EQ(lstat((h + "/dir/" + c.name).c_str(), &hostSt), 0);
        EXPECT_TRUE(S_ISLNK(hostSt.st_mode));
    }
    // Listed, and listed again past the cache period, as the host has them.
    EXPECT_EQ(sizesOf(m + "/dir"), sizesOf(h + "/dir"));
    EXPECT_EQ(sh("cp -a '" + m + "/dir' '" + run.dir + "/copy'"), 0);
    EXPECT_EQ(sizesOf(run.dir + "/copy"), sizesOf(h + "/dir"));
    EXPECT_EQ(endRun(&run), 7);
    EXPECT_EQ(file_bytes(run.dir + "/fs.err").find("Ignoring invalid max threads"),
              std::string::npos)
        << file_bytes(run.dir + "/fs.err");
}

// Nodes the host cannot be asked to make are refused as by a file system
// that cannot make them; regular files made with mknod are made.
TEST_F(FsNodes, FifosAndDevicesAreRefusedWithEperm)
{
    mount("-c 1");
    ASSERT_FALSE(HasFatalFailure());
    struct Case {
        const char *name;
        mode_t mode;
        dev_t dev;
        int expected;
    };
    const Case cases[] = {
        {"fifo", S_IFIFO | 0644, 0, EPERM},
        {"chardev", S_IFCHR | 0644, makedev(1, 3), EPERM},
        {"blockdev", S_IFBLK | 0644, makedev(7, 0), EPERM},
        {"socket", S_IFSOCK | 0644, 0, EPERM},
        {"regular", S_IFREG | 0640, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(mknod((run.mnt + "/" + c.name).c_str(), c.mode, c.dev), c.expected ? -1 : 0);
        EXPECT_EQ(errno, c.expected) << strerror(errno);
        struct stat st;
        EXPECT_EQ(lstat((run.host + "/" + c.name).c_str(), &st) == 0, c.expected == 0);
    }
    EXPECT_EQ(endRun(&run), 7);
}

// The host's errors reach programs with their own meaning: a write that
// fills the host's file system is ENOSPC, changes on a read-only one are
// EROFS. Needs a small file system mounted on the host's side.
TEST_F(FsHostErrors, FullAndReadOnlyFileSystemsGiveTheirOwnErrors)
{
    mount("-c 1");
    ASSERT_FALSE(HasFatalFailure());
    const std::string small = run.host + "/small", m = run.mnt + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    if (sh("mount -t tmpfs -o size=1m tmpfs '" + small + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot mount a small file system here";
    struct Unmount {
        std::string dir;
        ~Unmount() { sh("umount -l '" + dir + "' 2>/dev/null"); }
    } unmount{small};
    ASSERT_EQ(sh("mkdir '" + small + "/sub' && printf keep > '" + small + "/kept'"), 0);

    // Full: the failure comes with a write or at the latest with close.
    // Writes of whole pages fill it exactly, so that the host's write
    // that fails is refused whole rather than taken in part.
    int fd = open((m + "/fill").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << strerror(errno);
    std::string chunk(4096, 'x');
    int err = 0;
    for (int i = 0; i < 1024 && err == 0; i++)
        if (write(fd, chunk.data(), chunk.size()) < 0)
            err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    EXPECT_EQ(err, ENOSPC) << strerror(err);
    ASSERT_EQ(unlink((m + "/fill").c_str()), 0);

    // Read-only: each change refused with EROFS, whichever way it goes.
    // The host's handle of the file goes with FUSE's release, which runs
    // after close returned: until then the host refuses (EBUSY).
    ASSERT_TRUE(waitFor([&] { return sh("mount -o remount,ro '" + small + "' 2>/dev/null") == 0; },
                        fsWaitMs));
    usleep(1200000); // past the cache period: the mount asks the host again
    struct Case {
        const char *what;
        std::function<int()> call;
    };
    const Case cases[] = {
        {"open for writing", [&] { return open((m + "/kept").c_str(), O_WRONLY); }},
        {"create", [&] { return open((m + "/new").c_str(), O_WRONLY | O_CREAT, 0644); }},
        {"mkdir", [&] { return mkdir((m + "/newdir").c_str(), 0755); }},
        {"rmdir", [&] { return rmdir((m + "/sub").c_str()); }},
        {"unlink", [&] { return unlink((m + "/kept").c_str()); }},
        {"rename", [&] { return rename((m + "/kept").c_str(), (m + "/moved").c_str()); }},
        {"symlink", [&] { return symlink("kept", (m + "/link").c_str()); }},
        {"truncate", [&] { return truncate((m + "/kept").c_str(), 1); }},
        {"chmod", [&] { return chmod((m + "/kept").c_str(), 0600); }},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, EROFS) << c.what << ": " << strerror(errno);
    }
    EXPECT_EQ(file_bytes(m + "/kept"), "keep");
    EXPECT_EQ(endRun(&run), 7);
}

// A host that stops answering: operations fail with EIO after the
// configured wait (-t 2) instead of waiting for the host to come back,
// those started later too, and the mount works again once the host does.
// First only dorv's own process is stopped (the rex side: names), then
// the file access server as well.
TEST_F(FsSilentHost, OperationsFailWithinTheTimeoutAndRecover)
{
    mount("-c 1 -t 2");
    ASSERT_FALSE(HasFatalFailure());
    const std::string h = run.host, m = run.mnt;
    ASSERT_EQ(sh("mkdir '" + h + "/dir' && printf data > '" + h + "/dir/f'"), 0);
    ASSERT_EQ(file_bytes(m + "/dir/f"), "data");
    pid_t server = accessServerOf();
    ASSERT_GT(server, 0) << "no file access server";

    struct Stopped {
        std::vector<pid_t> pids;
        void stop(pid_t pid)
        {
            pids.push_back(pid);
            kill(pid, SIGSTOP);
        }
        void resume()
        {
            for (pid_t pid : pids)
                kill(pid, SIGCONT);
            pids.clear();
        }
        ~Stopped() { resume(); }
    } stopped;

    struct Op {
        const char *what;
        std::function<int()> call;
    };
    int round = 0;
    for (bool serverToo : {false, true}) {
        SCOPED_TRACE(serverToo ? "dorv and its file access server stopped" : "dorv stopped");
        round++;
        const std::string tag = std::to_string(round);
        usleep(1200000); // past the cache period
        stopped.stop(run.dorv.pid);
        if (serverToo)
            stopped.stop(server);
        std::vector<Op> ops = {
            {"mkdir", [&] { return mkdir((m + "/dir/new" + tag).c_str(), 0755); }},
            {"rename", [&] { return rename((m + "/dir/f").c_str(), (m + "/dir/g" + tag).c_str()); }},
            {"symlink", [&] { return symlink("f", (m + "/dir/l" + tag).c_str()); }},
        };
        if (serverToo) {
            ops.push_back({"open", [&] { return open((m + "/dir/f").c_str(), O_RDONLY); }});
            ops.push_back({"stat", [&] {
                               struct stat st;
                               return stat((m + "/dir/other" + tag).c_str(), &st);
                           }});
        }
        // One after the other, each ending while the host is still
        // stopped; the deadline only keeps a broken run from hanging.
        for (const Op &op : ops) {
            int result = 0, err = 0;
            ASSERT_TRUE(inChild(op.call, fsWaitMs, &result, &err))
                << op.what << " still waits on the stopped host";
            EXPECT_EQ(result, -1) << op.what;
            EXPECT_EQ(err, EIO) << op.what << ": " << strerror(err);
        }
        stopped.resume();
        // Calls that timed out may still be carried out by the host now;
        // fresh names tell that the mount works again.
        int attempt = 0;
        EXPECT_TRUE(waitFor(
            [&] {
                std::string name = m + "/back" + tag + "-" + std::to_string(attempt++);
                return mkdir(name.c_str(), 0755) == 0;
            },
            fsWaitMs))
            << "the mount does not recover";
        EXPECT_TRUE(waitFor([&] { return file_bytes(m + "/dir/f") == "data"; }, fsWaitMs));
    }
    EXPECT_EQ(endRun(&run), 7);
}

// Repeated listings of the same large tree, each after the cache period
// has passed, leave the mount's memory where it was after the first few:
// it used to grow by megabytes with each.
TEST_F(FsMemory, RepeatedListingsOfALargeTreeDoNotGrowTheMount)
{
#if defined(__SANITIZE_ADDRESS__)
    // The address checker holds freed memory back in its quarantine, so
    // the mount's resident size grows with every listing whatever it does.
    GTEST_SKIP() << "resident size means nothing under the address checker";
#endif
    mount("-c 0.5");
    ASSERT_FALSE(HasFatalFailure());
    // 9,000 entries over 30 directories, a listing of /usr/include's size.
    ASSERT_EQ(sh("cd '" + run.host + "' && mkdir tree && cd tree && for d in $(seq 1 30); do "
                 "mkdir d$d && (cd d$d && seq -f 'header-file-%03g.h' 1 299 | xargs touch) "
                 "|| exit 1; done"),
              0);
    std::vector<long> rss;
    for (int i = 0; i < 12; i++) {
        ASSERT_EQ(sh("ls -lR '" + run.mnt + "/tree' > /dev/null"), 0);
        usleep(600000);
        rss.push_back(residentKiB(run.fsPid));
        ASSERT_GT(rss.back(), 0);
    }
    long early = std::max({rss[1], rss[2], rss[3]});
    long late = std::min({rss[9], rss[10], rss[11]});
    std::string figures;
    for (long kib : rss)
        figures += " " + std::to_string(kib);
    EXPECT_LT(late - early, 8 * 1024) << "resident KiB after each listing:" << figures;
    EXPECT_EQ(endRun(&run), 7);
}

} // namespace
