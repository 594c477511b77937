// dorvfs end to end: dorv with access "dorv" launches, through the
// stand-in daemon running in this process, a command that mounts a host
// directory with dorvfs; the test then works on the mount like any program
// would and checks the host's side directly.
#include <gtest/gtest.h> // before the X headers, whose macros clash with it

#include "fs_mount.h"

#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// What a program sees of a tree: each entry's path, permission bits, type
// and link target, sorted.
std::string treeShape(const std::string &dir)
{
    std::string listing = dir + ".shape";
    sh("cd '" + dir + "' && find . -printf '%p %m %y %l %s\\n' | LC_ALL=C sort > '" + listing +
       "'");
    return file_bytes(listing);
}

// What ls -lnR shows of a tree (times in seconds), run from inside it so
// that the host's side and the mount's compare.
std::string longListing(const std::string &dir)
{
    std::string listing = dir + ".ls";
    sh("cd '" + dir + "' && LC_ALL=C ls -lnR --time-style=+%s . > '" + listing + "' 2>&1");
    std::string text = file_bytes(listing);
    unlink(listing.c_str());
    return text;
}

// A tree with every kind of entry a listing must show as the host has it.
void makeVariedTree(const std::string &root)
{
    ASSERT_EQ(sh("mkdir -p '" + root + "/a/b/c/d' '" + root + "/empty' '" + root +
                 "/a/also empty' && cd '" + root +
                 "' && printf hello > plain && chmod 4755 plain && printf x > a/b/c/d/deep && "
                 "printf y > 'a/with space' && printf z > \"$(printf 'a/new\\nline')\" && "
                 ": > a/b/-dash && chmod 0 a/b/-dash && mkfifo a/fifo && chmod 2750 a/b && "
                 "mkdir sticky && chmod 1777 sticky && ln a/b/c/d/deep a/b/hard && "
                 "ln -s plain rel && ln -s /nonexistent dangling && ln -s a dirlink && "
                 "ln -s ../../plain a/b/up && touch -d @1000000000 a/b/c"),
              0);
}

class FsMount : public SharedMountSuite<FsMount> {};

TEST_F(FsMount, TreeCopiedInAndOutKeepsContentModesAndLinks)
{
    std::string local = run->dir + "/tree";
    ASSERT_EQ(sh("mkdir -p '" + local + "/sub/deeper' && cd '" + local +
                 "' && printf 'plain\\n' > plain && printf '#!/bin/sh\\n' > tool && "
                 "chmod 755 tool && : > empty && printf secret > private && chmod 600 private && "
                 "head -c 3000000 /dev/urandom > sub/big && printf x > sub/deeper/x && "
                 "chmod 750 sub/deeper && ln -s plain rel && ln -s /nonexistent/target dangling && "
                 "ln -s sub dirlink && ln -s ../plain sub/up"),
              0);
    ASSERT_NE(treeShape(local).find("./dangling 777 l /nonexistent/target"), std::string::npos)
        << treeShape(local);
    // In: the host holds the same tree.
    ASSERT_EQ(sh("cp -a '" + local + "' '" + run->mnt + "/in'"), 0);
    EXPECT_EQ(sh("diff -r --no-dereference '" + local + "' '" + run->host + "/in'"), 0);
    EXPECT_EQ(treeShape(local), treeShape(run->host + "/in"));
    // Out: a copy from the mount matches too, as the mount shows it.
    ASSERT_EQ(sh("cp -a '" + run->mnt + "/in' '" + run->dir + "/out'"), 0);
    EXPECT_EQ(sh("diff -r --no-dereference '" + local + "' '" + run->dir + "/out'"), 0);
    EXPECT_EQ(treeShape(local), treeShape(run->dir + "/out"));
    EXPECT_EQ(treeShape(local), treeShape(run->mnt + "/in"));
}

TEST_F(FsMount, NameOperationsAndTruncateReachTheHost)
{
    const std::string m = run->mnt, h = run->host;
    ASSERT_EQ(mkdir((m + "/d").c_str(), 0750), 0);
    struct stat st;
    ASSERT_EQ(stat((h + "/d").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0750u);

    FILE *f = fopen((m + "/d/a").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("0123456789", f);
    ASSERT_EQ(fclose(f), 0);
    EXPECT_EQ(file_bytes(h + "/d/a"), "0123456789");

    ASSERT_EQ(rename((m + "/d/a").c_str(), (m + "/d/b").c_str()), 0);
    EXPECT_NE(access((h + "/d/a").c_str(), F_OK), 0);
    EXPECT_NE(access((m + "/d/a").c_str(), F_OK), 0);
    EXPECT_EQ(file_bytes(m + "/d/b"), "0123456789");

    ASSERT_EQ(truncate((m + "/d/b").c_str(), 4), 0);
    EXPECT_EQ(file_bytes(h + "/d/b"), "0123");
    ASSERT_EQ(stat((m + "/d/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);
    int fd = open((m + "/d/b").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, 2), 0);
    EXPECT_EQ(pwrite(fd, "zz", 2, 6), 2);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, 8);
    close(fd);
    EXPECT_EQ(file_bytes(h + "/d/b"), std::string("01\0\0\0\0zz", 8));

    ASSERT_EQ(chmod((m + "/d/b").c_str(), 0604), 0);
    ASSERT_EQ(stat((h + "/d/b").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);

    ASSERT_EQ(symlink("b", (m + "/d/s").c_str()), 0);
    char target[64] = {};
    EXPECT_EQ(readlink((h + "/d/s").c_str(), target, sizeof target - 1), 1);
    EXPECT_EQ(readlink((m + "/d/s").c_str(), target, sizeof target - 1), 1);
    ASSERT_EQ(link((m + "/d/b").c_str(), (m + "/d/hard").c_str()), 0);
    ASSERT_EQ(stat((h + "/d/hard").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);

    for (const char *name : {"b", "s", "hard"})
        EXPECT_EQ(unlink((m + "/d/" + name).c_str()), 0) << name;
    EXPECT_EQ(rmdir((m + "/d").c_str()), 0);
    EXPECT_NE(access((h + "/d").c_str(), F_OK), 0);
    EXPECT_NE(stat((m + "/d").c_str(), &st), 0);
}

TEST_F(FsMount, LargeFileWrittenAndReadBack)
{
    std::string local = run->dir + "/large";
    ASSERT_EQ(sh("head -c 67108864 /dev/urandom > '" + local + "'"), 0);
    ASSERT_EQ(sh("cp '" + local + "' '" + run->mnt + "/large'"), 0);
    EXPECT_EQ(sh("cmp '" + local + "' '" + run->host + "/large'"), 0);
    EXPECT_EQ(sh("cmp '" + local + "' '" + run->mnt + "/large'"), 0);
    // Reads that jump about get the right bytes too.
    std::string want = file_bytes(local);
    int fd = open((run->mnt + "/large").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    for (off_t at : {off_t(60000000), off_t(5), off_t(33554431), off_t(67108860)}) {
        char buf[100] = {};
        ssize_t n = pread(fd, buf, sizeof buf, at);
        size_t expect = std::min<size_t>(sizeof buf, want.size() - static_cast<size_t>(at));
        ASSERT_EQ(n, static_cast<ssize_t>(expect)) << at;
        EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), want.substr(static_cast<size_t>(at), expect)) << at;
    }
    close(fd);
    unlink(local.c_str());
    EXPECT_EQ(unlink((run->mnt + "/large").c_str()), 0);
}

// Writes are answered before the host has them: writes at scattered
// offsets through one descriptor still land where they were aimed, and
// the size is right as soon as close has returned.
TEST_F(FsMount, ScatteredWritesLandInPlaceByClose)
{
    const std::string path = run->mnt + "/scattered";
    std::string want(3 << 20, '\0');
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    struct Piece {
        off_t at;
        size_t length;
        char fill;
    };
    const Piece pieces[] = {{2 << 20, 1 << 20, 'c'}, {0, 300000, 'a'}, {100, 50, 'b'},
                            {1 << 20, 65536, 'd'}, {(2 << 20) - 10, 20, 'e'}, {5, 1, 'f'}};
    for (const Piece &p : pieces) {
        std::string data(p.length, p.fill);
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), p.at), static_cast<ssize_t>(data.size()));
        want.replace(static_cast<size_t>(p.at), p.length, data);
    }
    ASSERT_EQ(close(fd), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(want.size()));
    EXPECT_TRUE(file_bytes(run->host + "/scattered") == want);
    EXPECT_TRUE(file_bytes(path) == want);
    EXPECT_EQ(unlink(path.c_str()), 0);
}

// Times given to files the mount has just made, as unpacking a tree
// does: the mount shows them at once and the host soon has them; a
// write after them leaves the write's own time, as it would locally.
TEST_F(FsMount, TimesOfNewFilesReachTheHostInOrder)
{
    const std::string m = run->mnt, h = run->host;
    ASSERT_EQ(mkdir((m + "/times").c_str(), 0755), 0);
    const struct timespec old[2] = {{1000000000, 0}, {1200000000, 500}};
    for (const char *name : {"a", "b", "c"}) {
        int fd = open((m + "/times/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(write(fd, "data", 4), 4);
        ASSERT_EQ(futimens(fd, old), 0) << name;
        if (std::string(name) == "c") {
            ASSERT_EQ(write(fd, "more", 4), 4);
        }
        ASSERT_EQ(close(fd), 0);
    }
    struct stat st;
    ASSERT_EQ(stat((m + "/times/a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1200000000);
    EXPECT_EQ(st.st_atime, 1000000000);
    for (const char *name : {"a", "b"}) {
        std::string hostPath = h + "/times/" + name;
        EXPECT_TRUE(waitFor([&] { return stat(hostPath.c_str(), &st) == 0 && st.st_mtime == 1200000000; },
                            fsWaitMs))
            << name;
        EXPECT_EQ(st.st_atime, 1000000000) << name;
    }
    ASSERT_EQ(stat((h + "/times/c").c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1200000000);
    EXPECT_EQ(sh("rm -r '" + m + "/times'"), 0);
}

// Times given to a file made before it was opened, while the mount
// holds it open, and to a directory: the mount shows them at once and
// the host soon has them; a write after them leaves the write's own
// modification time and the access time asked for; a name made or
// removed in the directory afterwards leaves the directory the time of
// that change, as it would locally.
TEST_F(FsMount, TimesOfOpenFilesAndDirectoriesReachTheHostInOrder)
{
    const std::string m = run->mnt, h = run->host;
    // Made and closed first: the opens below make nothing.
    ASSERT_EQ(sh("mkdir '" + m + "/otimes' && printf old > '" + m + "/otimes/kept' && printf old > '" +
                 m + "/otimes/written'"),
              0);
    const struct timespec old[2] = {{1000000000, 0}, {1200000000, 500}};
    struct stat st;
    for (const char *name : {"kept", "written"}) {
        int fd = open((m + "/otimes/" + name).c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(futimens(fd, old), 0) << name;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mtime, 1200000000) << name;
        EXPECT_EQ(st.st_atime, 1000000000) << name;
        if (std::string(name) == "written") {
            ASSERT_EQ(pwrite(fd, "new", 3, 0), 3);
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_GT(st.st_mtime, 1200000000);
        }
        ASSERT_EQ(close(fd), 0);
    }
    std::string kept = h + "/otimes/kept", written = h + "/otimes/written";
    EXPECT_TRUE(waitFor([&] { return stat(kept.c_str(), &st) == 0 && st.st_mtime == 1200000000; },
                        fsWaitMs));
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_TRUE(waitFor([&] { return stat(written.c_str(), &st) == 0 && st.st_atime == 1000000000; },
                        fsWaitMs));
    EXPECT_GT(st.st_mtime, 1200000000);
    EXPECT_EQ(file_bytes(written), "new");

    const std::string dir = m + "/otimes", hostDir = h + "/otimes";
    ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), old, 0), 0);
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1200000000);
    EXPECT_TRUE(waitFor([&] { return stat(hostDir.c_str(), &st) == 0 && st.st_mtime == 1200000000; },
                        fsWaitMs));
    EXPECT_EQ(st.st_atime, 1000000000);
    // Set again, then a name made in it at once, and one removed.
    for (const char *change : {"made", "removed"}) {
        ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), old, 0), 0);
        if (std::string(change) == "made") {
            int fd = open((dir + "/new").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(close(fd), 0);
        } else {
            ASSERT_EQ(unlink((dir + "/new").c_str()), 0);
        }
        ASSERT_EQ(stat(hostDir.c_str(), &st), 0);
        EXPECT_GT(st.st_mtime, 1200000000) << change;
        ASSERT_EQ(stat(dir.c_str(), &st), 0);
        EXPECT_GT(st.st_mtime, 1200000000) << change;
        // Nothing kept lands later.
        usleep(600000);
        ASSERT_EQ(stat(hostDir.c_str(), &st), 0);
        EXPECT_GT(st.st_mtime, 1200000000) << change;
    }
    EXPECT_EQ(sh("rm -r '" + m + "/otimes'"), 0);
}

// Times kept for an open file follow its name when the file or its
// directory is renamed, and go with it when its only name is removed;
// a name made on the host in the meantime gets them. Either way a new
// file made at the old path keeps its own times, and the host's and the
// mount's views agree once the kept times are set.
TEST_F(FsMount, KeptTimesFollowRenamesAndGoWithRemovedFiles)
{
    const std::string m = run->mnt, h = run->host;
    const struct timespec old[2] = {{1000000000, 0}, {1200000000, 500}};
    struct Case {
        const char *name;
        const char *change;   // run in the case's directory on the mount
        const char *hostFirst; // run there on the host before the change, or null
        const char *kept;     // where the times end up, or null
        const char *remade;   // the old path, made anew afterwards, or null
    };
    const Case cases[] = {
        {"renamed", "mv f g", nullptr, "g", "f"},
        {"renamed onto a file", "mv f g", "printf other > g", "g", "f"},
        {"directory renamed", "mv d e", nullptr, "e/f", "d/f"},
        {"removed", "rm f", nullptr, nullptr, "f"},
        {"removed, linked on the host", "rm f", "ln f g", "g", nullptr},
    };
    int i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = "/ktimes" + std::to_string(i++);
        const std::string md = m + dir, hd = h + dir;
        const bool inDir = std::string(c.change).find(" d ") != std::string::npos;
        const std::string file = inDir ? "d/f" : "f";
        ASSERT_EQ(sh("mkdir -p '" + md + "/d' && printf old > '" + md + "/" + file + "'"), 0);
        int fd = open((md + "/" + file).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(futimens(fd, old), 0);
        ASSERT_EQ(close(fd), 0);
        if (c.hostFirst) {
            ASSERT_EQ(sh("cd '" + hd + "' && " + c.hostFirst), 0);
        }
        ASSERT_EQ(sh("cd '" + md + "' && " + c.change), 0);
        struct stat st;
        if (c.kept && !c.hostFirst) {
            ASSERT_EQ(stat((md + "/" + c.kept).c_str(), &st), 0);
            EXPECT_EQ(st.st_mtime, 1200000000);
            EXPECT_EQ(st.st_atime, 1000000000);
        }
        if (c.remade) {
            ASSERT_EQ(sh("cd '" + md + "' && mkdir -p d && printf new > " + c.remade), 0);
        }
        // Times kept after the change are set with or after those before.
        const std::string witness = md + "/witness";
        ASSERT_EQ(sh("printf w > '" + witness + "'"), 0);
        fd = open(witness.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(futimens(fd, old), 0);
        ASSERT_EQ(close(fd), 0);
        const std::string hostWitness = hd + "/witness";
        ASSERT_TRUE(waitFor([&] { return stat(hostWitness.c_str(), &st) == 0 && st.st_mtime == 1200000000; },
                            fsWaitMs));
        if (c.kept) {
            ASSERT_EQ(stat((hd + "/" + c.kept).c_str(), &st), 0);
            EXPECT_EQ(st.st_mtime, 1200000000);
            EXPECT_EQ(st.st_atime, 1000000000);
            EXPECT_EQ(file_bytes(hd + "/" + c.kept), "old");
        }
        if (c.remade) {
            const std::string remade = hd + "/" + c.remade;
            ASSERT_EQ(stat(remade.c_str(), &st), 0);
            EXPECT_GT(st.st_mtime, 1200000000);
            EXPECT_EQ(file_bytes(remade), "new");
            waitOutCachePeriod();
            ASSERT_EQ(stat((md + "/" + c.remade).c_str(), &st), 0);
            EXPECT_GT(st.st_mtime, 1200000000);
        }
        // Names made on the host show on the mount only after the cache
        // period: removed where they are.
        EXPECT_EQ(sh("rm -r '" + hd + "'"), 0);
    }
}

TEST_F(FsMount, ListingsShowTheHostsTreeAsLstatGivesIt)
{
    const std::string h = run->host + "/varied", m = run->mnt + "/varied";
    makeVariedTree(h);
    ASSERT_FALSE(HasFatalFailure());
    waitOutCachePeriod();
    std::string expected = longListing(h);
    ASSERT_NE(expected.find("-rwsr-xr-x"), std::string::npos) << expected;
    EXPECT_EQ(longListing(m), expected);
    // Changes made on the host show once the cache period (1 s) is over,
    // deep in the tree too.
    ASSERT_EQ(sh("cd '" + h + "' && rm a/b/c/d/deep && printf more > a/b/c/d/new && "
                 "rmdir empty && ln -sf other rel && chmod 640 a/with\\ space"),
              0);
    waitOutCachePeriod();
    expected = longListing(h);
    EXPECT_EQ(longListing(m), expected);
}

TEST_F(FsMount, TreeLargerThanOneHostListingIsListedWhole)
{
    // Some 36,000 entries: more than one host listing brings, so the tree
    // is cut part way through a directory and the rest listed later.
    const std::string h = run->host + "/large", m = run->mnt + "/large";
    ASSERT_EQ(sh("mkdir -p '" + h + "' && cd '" + h + "' && for d in one two three; do "
                 "mkdir $d $d/inner && (cd $d && seq -f 'entry-with-a-longish-name-%05g' 1 12000 "
                 "| xargs touch) && touch $d/inner/last; done"),
              0);
    waitOutCachePeriod();
    auto names = [](const std::string &dir) {
        std::string out = dir + ".names";
        sh("cd '" + dir + "' && find . | LC_ALL=C sort > '" + out + "'");
        std::string text = file_bytes(out);
        unlink(out.c_str());
        return text;
    };
    std::string expected = names(h);
    EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 36010);
    EXPECT_EQ(names(m), expected);
    EXPECT_EQ(sh("rm -r '" + h + "'"), 0);
}

TEST_F(FsMount, SeveralProgramsAtOnceEachGetTheirTree)
{
    // Four copies in and four listings of the same directory meanwhile,
    // then each copy read back against its source.
    const std::string local = run->dir + "/many-src", m = run->mnt + "/together";
    ASSERT_EQ(sh("mkdir -p '" + local + "/sub' && cd '" + local + "' && for i in $(seq 1 30); do "
                 "head -c $((i * 997)) /dev/urandom > f$i; ln -s f$i sub/l$i; done && "
                 "mkdir '" + m + "'"),
              0);
    ASSERT_EQ(sh("cd '" + m + "' && for i in 1 2 3 4; do (cp -a '" + local + "' c$i) & "
                 "(for k in 1 2 3; do ls -lR . > /dev/null || exit 1; done) & done; wait"),
              0);
    for (int i = 1; i <= 4; i++) {
        std::string copy = m + "/c" + std::to_string(i);
        EXPECT_EQ(sh("diff -r --no-dereference '" + local + "' '" + copy + "'"), 0) << copy;
        EXPECT_EQ(treeShape(local), treeShape(copy)) << copy;
    }
    EXPECT_EQ(sh("rm -r '" + m + "'"), 0);
}

TEST_F(FsMount, HostErrorsComeBackAsErrno)
{
    const std::string m = run->mnt, h = run->host;
    ASSERT_EQ(sh("mkdir -p '" + h + "/full/inner' && printf data > '" + h + "/plain'"), 0);
    waitOutCachePeriod();
    struct Case {
        const char *what;
        std::function<int()> call;
        int expected;
    };
    // Root passes every permission test except execution of a file
    // without execute bits, and may not hard-link a directory either.
    const Case cases[] = {
        {"open missing", [&] { return open((m + "/missing").c_str(), O_RDONLY); }, ENOENT},
        {"stat missing", [&] { struct stat st; return stat((m + "/nope/x").c_str(), &st); }, ENOENT},
        {"rmdir not empty", [&] { return rmdir((m + "/full").c_str()); }, ENOTEMPTY},
        {"access exec denied", [&] { return access((m + "/plain").c_str(), X_OK); }, EACCES},
        {"mkdir existing", [&] { return mkdir((m + "/full").c_str(), 0755); }, EEXIST},
        {"link a directory", [&] { return link((m + "/full").c_str(), (m + "/full2").c_str()); }, EPERM},
        {"rmdir a file", [&] { return rmdir((m + "/plain").c_str()); }, ENOTDIR},
        {"rename into own child",
         [&] { return rename((m + "/full").c_str(), (m + "/full/inner/x").c_str()); }, EINVAL},
        {"readlink of no link",
         [&] { char b[8]; return static_cast<int>(readlink((m + "/plain").c_str(), b, sizeof b)); },
         EINVAL},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, c.expected) << c.what << ": " << strerror(errno);
    }
}

// The run ends while a reader waits on a host that no longer answers:
// the reader gets an error, dorvfs ends and the mount goes.
TEST(FsRunEnd, MountEndsWithTheRunAndBlockedReaderGetsAnError)
{
    std::string reason = fuseMissing();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    FsRun run;
    struct Cleanup {
        FsRun *run;
        ~Cleanup() { cleanRun(run); }
    } cleanup{&run};
    startRun(&run, false);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(sh("printf data > '" + run.host + "/f'"), 0);
    ASSERT_EQ(file_bytes(run.mnt + "/f"), "data");

    // Stop the file access server (the process listening on the port
    // dorv published) so that a reader blocks on it; dorv's end of run
    // ends it all the same.
    pid_t server = accessServerOf();
    ASSERT_GT(server, 0) << "no file access server";
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    pid_t reader = fork();
    if (reader == 0) {
        int fd = open((run.mnt + "/f").c_str(), O_RDONLY);
        char c;
        _exit(fd >= 0 && read(fd, &c, 1) == 1 ? 0 : 3);
    }
    ASSERT_GT(reader, 0);
    usleep(300000);
    int status = -1;
    EXPECT_EQ(waitpid(reader, &status, WNOHANG), 0) << "the reader did not wait for the host";

    EXPECT_EQ(endRun(&run), 7);
    bool readerDone = waitFor([&] { return waitpid(reader, &status, WNOHANG) == reader; }, fsWaitMs);
    if (!readerDone) {
        kill(reader, SIGKILL);
        waitpid(reader, &status, 0);
    }
    EXPECT_TRUE(readerDone) << "the reader still hangs";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << "status " << status;
    EXPECT_TRUE(waitFor([&] { return !isMounted(run.mnt); }, fsWaitMs)) << "still mounted";
    EXPECT_TRUE(waitFor([&] { return run.fsPid > 0 && processGone(run.fsPid); }, fsWaitMs))
        << "dorvfs still runs";
}

// A host whose shell finds no find: listings are made path by path and
// show the same tree (link status there is partly the target's, so the
// shape is compared rather than ls -l).
TEST(FsHostWithoutFind, ListingsStillShowTheHostsTree)
{
    std::string reason = fuseMissing();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    char binTemplate[] = "/tmp/dorvfs_bin.XXXXXX";
    ASSERT_NE(mkdtemp(binTemplate), nullptr);
    std::string bin = binTemplate;
    ASSERT_EQ(sh("for t in sh sleep fusermount3 touch head cat rm; do "
                 "ln -s \"$(command -v $t)\" '" + bin + "'/$t || exit 1; done"),
              0);
    FsRun run;
    struct Cleanup {
        FsRun *run;
        std::string bin;
        ~Cleanup()
        {
            cleanRun(run);
            sh("rm -rf '" + bin + "'");
        }
    } cleanup{&run, bin};
    startRun(&run, true, bin);
    ASSERT_FALSE(HasFatalFailure());
    makeVariedTree(run.host + "/varied");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(treeShape(run.mnt + "/varied"), treeShape(run.host + "/varied"));
    EXPECT_EQ(endRun(&run), 7);
}

} // namespace
