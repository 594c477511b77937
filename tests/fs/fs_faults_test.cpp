// dorvfs faults that once lost data or killed the mount, each checked on a
// real mount against what a local file system does: an unlinked open
// file, writes overtaken by reads, truncation and status through other
// paths, O_EXCL and O_APPEND against the host's own writers, locks, many
// open files, and times that move after an archive was unpacked.
#include <gtest/gtest.h>

#include "fs_mount.h"

#include <algorithm>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <random>
#include <signal.h>
#include <string.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

class FsFaults : public SharedMountSuite<FsFaults> {};

std::string hostText(const std::string &path)
{
    return file_bytes(path);
}

void putFile(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    fputs(text.c_str(), f);
    fclose(f);
}

std::string pread(int fd, size_t n, off_t at)
{
    std::string buf(n, '\0');
    ssize_t got = ::pread(fd, buf.data(), n, at);
    buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return buf;
}

// Names in a directory, dot files too.
std::vector<std::string> namesIn(const std::string &dir)
{
    std::string out = dir + ".names";
    sh("ls -A '" + dir + "' > '" + out + "'");
    std::string text = file_bytes(out);
    unlink(out.c_str());
    std::vector<std::string> names;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        names.push_back(text.substr(at, nl - at));
    return names;
}

// A file unlinked (or renamed over) while open stays usable through its
// descriptor, and the mount lives on: the name goes at once, on the host
// too, the data at the last close.
TEST_F(FsFaults, RemovedOpenFileStaysUsable)
{
    const std::string m = run->mnt + "/gone", h = run->host + "/gone";
    ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
    struct Case {
        const char *what;
        bool byRename;
    };
    for (const Case &c : {Case{"unlink", false}, Case{"rename over", true}}) {
        SCOPED_TRACE(c.what);
        int fd = open((m + "/t").c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "x", 1), 1);
        if (c.byRename) {
            putFile(m + "/other", "new");
            ASSERT_EQ(rename((m + "/other").c_str(), (m + "/t").c_str()), 0);
            EXPECT_EQ(file_bytes(m + "/t"), "new");
        } else {
            ASSERT_EQ(unlink((m + "/t").c_str()), 0);
            EXPECT_NE(access((m + "/t").c_str(), F_OK), 0);
        }
        std::vector<std::string> left = c.byRename ? std::vector<std::string>{"t"}
                                                    : std::vector<std::string>{};
        EXPECT_EQ(namesIn(h), left);
        EXPECT_EQ(pread(fd, 1, 0), "x");
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_size, 1);
        EXPECT_EQ(pwrite(fd, "yz", 2, 1), 2);
        EXPECT_EQ(ftruncate(fd, 2), 0);
        EXPECT_EQ(pread(fd, 10, 0), "xy");
        EXPECT_EQ(fchmod(fd, 0600), 0);
        const struct timespec times[2] = {{5, 0}, {6, 0}};
        EXPECT_EQ(futimens(fd, times), 0);
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mtime, 6);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(close(fd), 0);
        EXPECT_EQ(namesIn(m), left);
        EXPECT_EQ(namesIn(h), left);
        sh("rm -f '" + h + "/t'");
    }
    struct stat st;
    EXPECT_EQ(stat(run->mnt.c_str(), &st), 0) << "the mount died";
    EXPECT_EQ(rmdir(m.c_str()), 0);
}

// A write that returned is seen by everything after it: a read or status
// query through another descriptor, and truncation by name.
TEST_F(FsFaults, WritesAreSeenThroughOtherDescriptorsAndByName)
{
    const std::string m = run->mnt + "/order", h = run->host + "/order";
    int a = open(m.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(a, 0);
    int b = open(m.c_str(), O_RDWR);
    ASSERT_GE(b, 0);
    const size_t size = 100000;
    ASSERT_EQ(write(a, std::string(size, '\0').data(), size), static_cast<ssize_t>(size));
    std::mt19937 random(20);
    int stale = 0, staleSize = 0;
    for (int i = 0; i < 500; i++) {
        off_t at = static_cast<off_t>(random() % (size - 8));
        std::string data = std::to_string(10000000 + i);
        ASSERT_EQ(pwrite(a, data.data(), 8, at), 8);
        stale += pread(b, 8, at) != data;
        struct stat st;
        staleSize += fstat(b, &st) != 0 || st.st_size != static_cast<off_t>(size);
    }
    EXPECT_EQ(stale, 0) << "reads through the second descriptor missed writes";
    EXPECT_EQ(staleSize, 0) << "sizes through the second descriptor missed writes";

    int truncatedBack = 0;
    for (int i = 0; i < 100; i++) {
        for (int k = 0; k < 5; k++)
            ASSERT_EQ(pwrite(a, "AAAAAAAAAA", 10, k * 1000), 10);
        ASSERT_EQ(truncate(m.c_str(), 10), 0);
        struct stat st;
        truncatedBack += stat(m.c_str(), &st) != 0 || st.st_size != 10 ||
                         pread(b, 100, 0) != "AAAAAAAAAA" || hostText(h) != "AAAAAAAAAA";
    }
    EXPECT_EQ(truncatedBack, 0) << "truncate by name overtook earlier writes";
    close(a);
    close(b);
    EXPECT_EQ(unlink(m.c_str()), 0);
}

// Writes that returned while the file access server was held up (their
// replies still owed) are carried out before what comes after them: a
// read through another descriptor, and a truncation by name, which goes
// to the host another way.
TEST_F(FsFaults, WritesInFlightComeBeforeLaterOperations)
{
    const std::string m = run->mnt + "/held", h = run->host + "/held";
    pid_t server = accessServerOf();
    ASSERT_GT(server, 0) << "no file access server";
    struct Case {
        const char *what;
        std::function<bool(int other)> after; // true when it saw the writes
    };
    const Case cases[] = {
        {"read through another descriptor",
         [&](int other) { return pread(other, 10, 4000) == "AAAAAAAAAA"; }},
        {"truncate by name",
         [&](int) { return truncate(m.c_str(), 10) == 0 && hostText(h) == "AAAAAAAAAA"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int fd = open(m.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        int other = open(m.c_str(), O_RDWR);
        ASSERT_GE(other, 0);
        ASSERT_EQ(kill(server, SIGSTOP), 0);
        for (int k = 0; k < 5; k++)
            EXPECT_EQ(pwrite(fd, "AAAAAAAAAA", 10, k * 1000), 10);
        std::thread resume([server] {
            usleep(300000);
            kill(server, SIGCONT);
        });
        EXPECT_TRUE(c.after(other));
        resume.join();
        EXPECT_EQ(close(other), 0);
        EXPECT_EQ(close(fd), 0);
    }
    EXPECT_EQ(unlink(m.c_str()), 0);
}

// Writes larger than one request reach the host whole and in place: the
// kernel cuts them into requests whose data may reach dorvfs in a pipe
// rather than in memory, on unaligned offsets too, and appended.
TEST_F(FsFaults, LargeWritesArriveWhole)
{
    std::mt19937 random(7);
    auto bytes = [&](size_t n) {
        std::string b(n, '\0');
        for (char &c : b)
            c = static_cast<char>(random());
        return b;
    };
    struct Case {
        const char *what;
        size_t start;   // bytes already in the file
        off_t at;       // where the write goes; -1: appended
        size_t length;
    };
    const Case cases[] = {
        {"one request's worth", 0, 0, 512 << 10},
        {"a byte over one request", 0, 0, (512 << 10) + 1},
        {"three megabytes at an odd offset", 1000, 777, (3 << 20) + 123},
        {"past the end, leaving a hole", 10, 100000, 1 << 20},
        {"appended", 4097, -1, (2 << 20) + 5},
    };
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A name of its own: the mount has seen nothing of it.
        const std::string name = "/large" + std::to_string(k++);
        const std::string m = run->mnt + name, h = run->host + name;
        std::string expect = bytes(c.start);
        int fd = open(m.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(write(fd, expect.data(), expect.size()), static_cast<ssize_t>(expect.size()));
        ASSERT_EQ(close(fd), 0);
        fd = open(m.c_str(), O_WRONLY | (c.at < 0 ? O_APPEND : 0));
        ASSERT_GE(fd, 0) << strerror(errno);
        std::string data = bytes(c.length);
        size_t at = c.at < 0 ? expect.size() : static_cast<size_t>(c.at);
        if (expect.size() < at + data.size())
            expect.resize(at + data.size(), '\0');
        expect.replace(at, data.size(), data);
        ssize_t n = c.at < 0 ? write(fd, data.data(), data.size())
                             : pwrite(fd, data.data(), data.size(), c.at);
        EXPECT_EQ(n, static_cast<ssize_t>(data.size())) << strerror(errno);
        EXPECT_EQ(close(fd), 0);
        std::string got = hostText(h);
        EXPECT_EQ(got.size(), expect.size());
        EXPECT_TRUE(got == expect) << "the host's bytes differ";
        // And read back through the mount.
        fd = open(m.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(pread(fd, expect.size(), 0) == expect) << "the mount's bytes differ";
        close(fd);
        EXPECT_EQ(unlink(m.c_str()), 0);
    }
}

// Times kept for an open file are set on the host in the background, and
// their status is then read back through the file access server. A write
// meanwhile waits for the times to be set, not for that status: with the
// server held up, the write still returns at once.
TEST_F(FsFaults, WritesDoNotWaitForTheStatusOfTimesBeingSet)
{
    const std::string m = run->mnt + "/timed", h = run->host + "/timed";
    pid_t server = accessServerOf();
    ASSERT_GT(server, 0) << "no file access server";
    int fd = open(m.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(futimens(fd, times), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0); // the ctime is shown: the setting reads it back
    ASSERT_EQ(kill(server, SIGSTOP), 0);
    // Long enough for the kept times to fall due and their setting to start.
    usleep(1000000);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        EXPECT_EQ(pwrite(fd, "AAAAAAAAAA", 10, 0), 10);
        written = true;
    });
    // Hang detection only: the write returns at once, or waits for the
    // status read until the mount gives that up, half a minute later.
    for (int k = 0; k < 150 && !written; k++)
        usleep(100000);
    EXPECT_TRUE(written) << "the write waited for the held-up server";
    kill(server, SIGCONT);
    writer.join();
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(hostText(h), "AAAAAAAAAA");
    EXPECT_EQ(unlink(m.c_str()), 0);
}

// What whileHeld saw: whether the held operation was still waiting when
// the other one started (else the case tested nothing), and whether the
// other one returned before the hold ended.
struct HeldOutcome {
    bool heldWaited = false;
    bool otherWent = false;
};

// Runs held (an operation that waits for a held-up host; none: the caller
// has already brought such a wait about) in a thread of its own, and once
// it has had time to reach the host, other (a write to another file) in a
// second thread. The hold ends with release, after other has returned or
// after boundMs, by default well below the half minute after which the
// mount gives a silent host up: an other that waits is reported, not left
// hanging.
HeldOutcome whileHeld(const std::function<void()> &held, const std::function<void()> &other,
                      const std::function<void()> &release, int boundMs = 15000)
{
    std::atomic<bool> heldDone{false}, otherDone{false};
    std::thread first([&] {
        if (held)
            held();
        heldDone = true;
    });
    if (held)
        usleep(500000);
    HeldOutcome out;
    out.heldWaited = !held || !heldDone;
    std::thread second([&] {
        other();
        otherDone = true;
    });
    for (int k = 0; k < boundMs / 100 && !otherDone; k++)
        usleep(100000);
    out.otherWent = otherDone;
    release();
    first.join();
    second.join();
    return out;
}

// An operation on one open file that waits for the held-up file access
// server holds up nothing of another file's: a write to that file, which
// needs no reply from the server, still returns at once.
TEST_F(FsFaults, WritesDoNotWaitForOtherFilesHeldUpServer)
{
    const std::string ma = run->mnt + "/heldA", mb = run->mnt + "/heldB";
    pid_t server = accessServerOf();
    ASSERT_GT(server, 0) << "no file access server";
    struct Case {
        const char *what; // the operation on the other file, b
        std::function<void()> held;
    };
    const Case cases[] = {
        {"status by name", [&] { struct stat st; stat(mb.c_str(), &st); }},
        {"truncation by name", [&] { EXPECT_EQ(truncate(mb.c_str(), 3), 0); }},
        {"mode change by name", [&] { EXPECT_EQ(chmod(mb.c_str(), 0600), 0); }},
        {"removal with writes in flight", [&] { EXPECT_EQ(unlink(mb.c_str()), 0); }},
        {"rename with writes in flight",
         [&] { EXPECT_EQ(rename(mb.c_str(), (mb + "2").c_str()), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int a = open(ma.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(a, 0);
        int b = open(mb.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(b, 0);
        ASSERT_EQ(kill(server, SIGSTOP), 0);
        // In flight, its reply owed: b's status and names wait for it.
        EXPECT_EQ(pwrite(b, "BBBBBBBBBB", 10, 0), 10);
        HeldOutcome out = whileHeld(
            c.held, [&] { EXPECT_EQ(pwrite(a, "AAAAAAAAAA", 10, 0), 10); },
            [&] { kill(server, SIGCONT); });
        EXPECT_TRUE(out.heldWaited) << "the operation on the other file did not wait for the server";
        EXPECT_TRUE(out.otherWent) << "the write waited for the other file's held-up request";
        EXPECT_EQ(close(b), 0);
        EXPECT_EQ(close(a), 0);
        EXPECT_EQ(hostText(run->host + "/heldA"), "AAAAAAAAAA");
        sh("rm -f '" + mb + "' '" + mb + "2'");
    }
    EXPECT_EQ(unlink(ma.c_str()), 0);
}

// Tells the kernel to drop the FUSE connection of the mount on device dev:
// every request waiting on it fails, so that processes stuck on a hung
// mount can end.
void abortConnection(dev_t dev)
{
    std::string abortFile = "/sys/fs/fuse/connections/" + std::to_string(minor(dev)) + "/abort";
    int fd = open(abortFile.c_str(), O_WRONLY);
    if (fd >= 0) {
        EXPECT_EQ(write(fd, "1", 1), 1);
        close(fd);
    }
}

// The blocks of the shared file that writer `who` of two writes, and what
// its round i puts there.
constexpr int twoWriterBlocks = 24, twoWriterBlock = 3000, twoWriterRounds = 1500;
int twoWriterBlockOf(int who, int i)
{
    return 2 * ((i * 7) % (twoWriterBlocks / 2)) + who;
}
char twoWriterByte(int who, int i)
{
    return static_cast<char>((who ? 'A' : 'a') + i % 26);
}

// One writer's descriptors: for writing through its own name, and for
// reading through the other name, one open for writing too and one for
// reading only (which keeps the kernel's pages of that name).
struct TwoWriterFds {
    int write = -1, other = -1, otherReadOnly = -1;
};

// One writer: writes its blocks through its own name, and reads each back
// at once through the other name (and the size with it). Exits 0 when
// every read saw the write just made, 1 when one did not, 2 on an error.
[[noreturn]] void twoWriterLoop(int who, const TwoWriterFds &fds)
{
    std::string block(twoWriterBlock, '\0'), back(twoWriterBlock, '\0');
    for (int i = 0; i < twoWriterRounds; i++) {
        off_t at = static_cast<off_t>(twoWriterBlockOf(who, i)) * twoWriterBlock;
        block.assign(twoWriterBlock, twoWriterByte(who, i));
        if (pwrite(fds.write, block.data(), block.size(), at) != static_cast<ssize_t>(block.size()))
            _exit(2);
        for (int r : {fds.other, fds.otherReadOnly}) {
            back.assign(twoWriterBlock, '\0');
            if (::pread(r, back.data(), back.size(), at) != static_cast<ssize_t>(back.size()) ||
                back != block)
                _exit(1);
            struct stat st;
            if (fstat(r, &st) != 0 || st.st_size != twoWriterBlocks * twoWriterBlock)
                _exit(1);
        }
    }
    _exit(0);
}

// Two programs write at once through two names of one file, each reading
// through the other name what it just wrote: both run to the end (a
// write through one name must not wait on the kernel's hold of the other
// name's pages while the other name's write waits on its own), and every
// read sees the write before it. Also when the first writer opened the
// file while it had one name. The writers run in a child that a watchdog
// gives a generous deadline; past it the mount is taken to hang, its
// connection dropped so that the suite can end, and the test fails.
TEST_F(FsFaults, TwoWritersThroughTwoNamesOfOneFile)
{
    const std::string a = run->mnt + "/twoa", b = run->mnt + "/twob";
    struct stat mountSt;
    ASSERT_EQ(stat(run->mnt.c_str(), &mountSt), 0);
    for (bool linkAfterOpen : {false, true}) {
        SCOPED_TRACE(linkAfterOpen ? "linked while the first writer had it open"
                                   : "linked before the writers opened it");
        TwoWriterFds fds[2];
        {
            int fd = open(a.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            std::string zeros(twoWriterBlocks * twoWriterBlock, '\0');
            ASSERT_EQ(write(fd, zeros.data(), zeros.size()), static_cast<ssize_t>(zeros.size()));
            if (linkAfterOpen)
                fds[0].write = fd;
            else
                ASSERT_EQ(close(fd), 0);
        }
        ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
        for (int who = 0; who < 2; who++) {
            const std::string &mine = who ? b : a, &other = who ? a : b;
            if (fds[who].write < 0)
                fds[who].write = open(mine.c_str(), O_RDWR);
            fds[who].other = open(other.c_str(), O_RDWR);
            fds[who].otherReadOnly = open(other.c_str(), O_RDONLY);
            ASSERT_GE(fds[who].write, 0);
            ASSERT_GE(fds[who].other, 0);
            ASSERT_GE(fds[who].otherReadOnly, 0);
        }
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // A group of its own, so that a hung run is ended whole.
        if (child == 0) {
            setpgid(0, 0);
            pid_t writers[2];
            for (int who = 0; who < 2; who++) {
                writers[who] = fork();
                if (writers[who] == 0)
                    twoWriterLoop(who, fds[who]);
                if (writers[who] < 0)
                    _exit(2);
            }
            int worst = 0;
            for (pid_t w : writers) {
                int status = 0;
                if (waitpid(w, &status, 0) != w || !WIFEXITED(status))
                    worst = std::max(worst, 2);
                else
                    worst = std::max(worst, WEXITSTATUS(status));
            }
            _exit(worst);
        }
        setpgid(child, child);
        // Hang detection only: the writers need a few seconds.
        const int deadlineMs = 120000;
        int status = 0;
        bool ended =
            waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, deadlineMs);
        if (!ended) {
            abortConnection(mountSt.st_dev);
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "two writers through two names hung the mount (its connection was dropped)";
        }
        for (const TwoWriterFds &f : fds)
            for (int fd : {f.write, f.other, f.otherReadOnly})
                EXPECT_EQ(close(fd), 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a read through the other name missed a write; "
                                             "2: an operation failed";
        // Each block holds its writer's last round for it, through either
        // name and on the host.
        std::string want(twoWriterBlocks * twoWriterBlock, '\0');
        for (int who = 0; who < 2; who++)
            for (int i = 0; i < twoWriterRounds; i++)
                want.replace(static_cast<size_t>(twoWriterBlockOf(who, i)) * twoWriterBlock,
                             twoWriterBlock, twoWriterBlock, twoWriterByte(who, i));
        EXPECT_TRUE(file_bytes(a) == want);
        EXPECT_TRUE(file_bytes(b) == want);
        EXPECT_TRUE(hostText(run->host + "/twob") == want);
        struct stat st;
        ASSERT_EQ(stat(a.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 2u);
        EXPECT_EQ(unlink(a.c_str()), 0);
        EXPECT_EQ(unlink(b.c_str()), 0);
    }
}

// A file with two names, open for writing under one, maps shared through
// that descriptor as any file does: what the mapping writes is read
// through the other name, and a write through the other name shows in
// the mapping.
TEST_F(FsFaults, SharedMappingOfAFileWithTwoNames)
{
    const std::string a = run->mnt + "/mapa", b = run->mnt + "/mapb";
    int fd = open(a.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "abcdef", 6), 6);
    ASSERT_EQ(link(a.c_str(), b.c_str()), 0);
    int other = open(b.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    void *mapped = mmap(nullptr, 6, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED) << strerror(errno);
    char *bytes = static_cast<char *>(mapped);
    memcpy(bytes, "XY", 2);
    ASSERT_EQ(msync(mapped, 6, MS_SYNC), 0);
    EXPECT_EQ(pread(other, 6, 0), "XYcdef");
    EXPECT_EQ(file_bytes(b), "XYcdef");
    ASSERT_EQ(::pwrite(other, "zz", 2, 2), 2);
    EXPECT_EQ(std::string(bytes, 6), "XYzzef");
    EXPECT_EQ(munmap(mapped, 6), 0);
    EXPECT_EQ(close(other), 0);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(hostText(run->host + "/mapa"), "XYzzef");
    EXPECT_EQ(unlink(a.c_str()), 0);
    EXPECT_EQ(unlink(b.c_str()), 0);
}

// O_EXCL is exclusive on the host whatever the mount believes of the name.
TEST_F(FsFaults, ExclusiveCreateRefusesHostFiles)
{
    const std::string m = run->mnt, h = run->host;
    struct Case {
        const char *what;
        std::function<void()> believeAbsent;
        std::string name;
    };
    const Case cases[] = {
        {"after a lookup found it absent",
         [&] {
             struct stat st;
             EXPECT_NE(stat((m + "/x1").c_str(), &st), 0);
         },
         "x1"},
        {"in a directory the mount just made",
         [&] { ASSERT_EQ(mkdir((m + "/newdir").c_str(), 0755), 0); }, "newdir/x2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.believeAbsent();
        putFile(h + "/" + c.name, "HOSTDATA\n");
        errno = 0;
        int fd = open((m + "/" + c.name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, EEXIST);
        if (fd >= 0)
            close(fd);
        EXPECT_EQ(hostText(h + "/" + c.name), "HOSTDATA\n");
    }
    // A name that is free is made, with its mode, and nothing else is left
    // once the mount's fresh name for it has gone (soon after).
    int fd = open((m + "/newdir/made").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "n", 1), 1);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(hostText(h + "/newdir/made"), "n");
    struct stat st;
    EXPECT_TRUE(waitFor([&] { return namesIn(h + "/newdir").size() == 2; }, fsWaitMs));
    EXPECT_EQ(namesIn(h + "/newdir"), (std::vector<std::string>{"made", "x2"}));
    ASSERT_EQ(stat((h + "/newdir/made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(sh("rm -r '" + h + "/newdir' '" + h + "/x1'"), 0);
}

// A file read on in sequence is read ahead of need, the next block asked
// for before the program wants it: a change made meanwhile through
// another descriptor or by name is in what the reader gets after it,
// wherever it falls (in the block at hand, in the one asked for ahead,
// past both) and whenever it comes. Direct reads, so that each reaches
// the mount.
TEST_F(FsFaults, ReadingOnInSequenceSeesChangesMadeMeanwhile)
{
    const std::string m = run->mnt + "/sequence";
    const size_t fileSize = 3 << 20, chunk = 128 << 10;
    struct Change {
        const char *what;
        off_t at;      // where the change falls
        bool truncate; // by name, to at; else a write there through another descriptor
    };
    const Change changes[] = {{"write in the block at hand", 600 << 10, false},
                              {"write in the block asked for ahead", 1536 << 10, false},
                              {"write past both", 2900 << 10, false},
                              {"truncate by name into the block asked for ahead", 1200 << 10, true}};
    // After this much has been read: the change then comes before, at and
    // after the point where reads reach the block asked for ahead.
    const size_t readBefore[] = {512 << 10, 1024 << 10, 1152 << 10, 1280 << 10};
    void *raw = nullptr;
    ASSERT_EQ(posix_memalign(&raw, 4096, chunk), 0);
    std::unique_ptr<void, decltype(&free)> buf(raw, &free);
    std::mt19937 random(21);
    for (const Change &c : changes) {
        for (size_t before : readBefore) {
            SCOPED_TRACE(std::string(c.what) + ", after " + std::to_string(before >> 10) + " KiB");
            std::string want(fileSize, '\0');
            for (char &ch : want)
                ch = static_cast<char>('a' + random() % 26);
            putFile(m, want);
            int reader = open(m.c_str(), O_RDONLY | O_DIRECT);
            ASSERT_GE(reader, 0) << strerror(errno);
            std::string got;
            for (;;) {
                if (got.size() == before) {
                    std::string changed = want;
                    if (c.truncate) {
                        ASSERT_EQ(truncate(m.c_str(), c.at), 0);
                        changed.resize(static_cast<size_t>(c.at));
                    } else {
                        int writer = open(m.c_str(), O_WRONLY);
                        ASSERT_GE(writer, 0);
                        ASSERT_EQ(pwrite(writer, "CHANGED", 7, c.at), 7);
                        EXPECT_EQ(close(writer), 0);
                        changed.replace(static_cast<size_t>(c.at), 7, "CHANGED");
                    }
                    // What was read before stays as it was read.
                    want = want.substr(0, before) + (changed.size() > before ? changed.substr(before) : "");
                }
                ssize_t n = read(reader, buf.get(), chunk);
                ASSERT_GE(n, 0) << strerror(errno);
                if (n == 0)
                    break;
                got.append(static_cast<const char *>(buf.get()), static_cast<size_t>(n));
            }
            EXPECT_EQ(close(reader), 0);
            EXPECT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want) << "the reader missed the change";
        }
    }
    EXPECT_EQ(unlink(m.c_str()), 0);
}

// Appends go to the host's end of the file as it is at each write.
TEST_F(FsFaults, AppendsLandAfterTheHostsOwn)
{
    const std::string m = run->mnt + "/log", h = run->host + "/log";
    putFile(h, "AAAA\n");
    waitOutCachePeriod();
    EXPECT_EQ(file_bytes(m), "AAAA\n");
    int fd = open(m.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    std::string want = "AAAA\n";
    for (int i = 0; i < 50; i++) {
        FILE *host = fopen(h.c_str(), "a");
        ASSERT_NE(host, nullptr);
        fprintf(host, "host %d\n", i);
        fclose(host);
        want += "host " + std::to_string(i) + "\n";
        std::string line = "mount " + std::to_string(i) + "\n";
        ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        // Each append is on the host before the next host append: the
        // status query of the next one waits for it.
        ASSERT_EQ(fsync(fd), 0);
        want += line;
    }
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(hostText(h), want);
    EXPECT_EQ(unlink(m.c_str()), 0);
}

// Locks are refused, so that programs that need them to be shared with
// the host fail at once rather than corrupt data.
TEST_F(FsFaults, LocksAreRefused)
{
    const std::string m = run->mnt + "/locked";
    int fd = open(m.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_SETLK, &lock), -1);
    EXPECT_EQ(errno, ENOLCK);
    errno = 0;
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, ENOLCK);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(unlink(m.c_str()), 0);
}

// A program may hold a thousand files open on the mount.
TEST_F(FsFaults, ThousandFilesOpenAtOnce)
{
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 1100) {
        struct rlimit more = limit;
        more.rlim_cur = more.rlim_max < 1100 ? more.rlim_max : 1100;
        setrlimit(RLIMIT_NOFILE, &more);
    }
    const std::string m = run->mnt + "/many";
    ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
    std::vector<int> fds;
    for (int i = 0; i < 1000; i++) {
        int fd = open((m + "/f" + std::to_string(i)).c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0) {
            ADD_FAILURE() << "open " << i << ": " << strerror(errno);
            break;
        }
        fds.push_back(fd);
        std::string text = std::to_string(i);
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    int wrong = 0;
    for (size_t i = 0; i < fds.size(); i++)
        wrong += pread(fds[i], 10, 0) != std::to_string(i);
    EXPECT_EQ(wrong, 0);
    for (int fd : fds)
        EXPECT_EQ(close(fd), 0);
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(sh("rm -r '" + m + "'"), 0);
}

// A directory read in pieces, with the cache period running out between
// two of them, shows each name once: the later pieces count their
// offsets in the listing the first one was served from, not in one read
// again from the host in another order.
TEST_F(FsFaults, DirectoryReadInPiecesShowsEachNameOnce)
{
    const std::string m = run->mnt + "/pieces";
    ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
    const int count = 400;
    std::vector<std::string> made;
    for (int i = 0; i < count; i++) {
        made.push_back("n" + std::to_string(i));
        int fd = open((m + "/" + made.back()).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        close(fd);
    }
    int dir = open(m.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0) << strerror(errno);
    // A buffer far smaller than the listing: one request to the mount for
    // each piece.
    alignas(8) char buf[1024];
    std::vector<std::string> seen;
    for (int piece = 0;; piece++) {
        long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        ASSERT_GE(n, 0) << strerror(errno);
        if (n == 0)
            break;
        for (long at = 0; at + 19 < n;) {
            unsigned short length;
            memcpy(&length, buf + at + 16, sizeof length);
            if (length == 0 || at + length > n)
                break;
            std::string name(buf + at + 19);
            if (name != "." && name != "..")
                seen.push_back(name);
            at += length;
        }
        if (piece == 0)
            waitOutCachePeriod();
    }
    close(dir);
    std::sort(seen.begin(), seen.end());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(seen, made);
    EXPECT_EQ(sh("rm -r '" + m + "'"), 0);
}

// An archive unpacked into the mount and packed again at once: no file
// changes status while it is read (its times were set with it, not a
// moment later).
TEST_F(FsFaults, TarPacksAtOnceWhatItUnpacked)
{
    const std::string src = run->dir + "/tarsrc", m = run->mnt + "/untar";
    ASSERT_EQ(sh("mkdir -p '" + src + "/d' && cd '" + src + "' && for i in $(seq 1 60); do "
                 "printf 'file %s\\n' $i > f$i; printf x > d/g$i; done && "
                 "touch -d @1000000000 f1 d && tar -cf '" + run->dir + "/t.tar' ."),
              0);
    ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
    ASSERT_EQ(sh("tar -C '" + m + "' -xf '" + run->dir + "/t.tar' && tar -C '" + m +
                 "' -cf /dev/null . 2>'" + run->dir + "/tar.err'"),
              0)
        << file_bytes(run->dir + "/tar.err");
    struct stat st;
    ASSERT_EQ(stat((m + "/f1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(sh("rm -r '" + m + "'"), 0);
}

// Times given to a new file just before a second ends, then the close:
// the host's times are set after that second, and the ctime the mount
// shows stays the one it showed before.
TEST_F(FsFaults, CtimeShownStaysAfterTimesAreSet)
{
    const std::string m = run->mnt + "/ctime";
    ASSERT_EQ(mkdir(m.c_str(), 0755), 0);
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    for (int i = 0; i < 3; i++) {
        std::string path = m + "/f" + std::to_string(i);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "data", 4), 4);
        // Late in a second, so that setting the times moves the host's
        // ctime into the next.
        struct timespec now;
        do {
            usleep(10000);
            clock_gettime(CLOCK_REALTIME, &now);
        } while (now.tv_nsec < 850000000);
        ASSERT_EQ(futimens(fd, old), 0);
        struct stat before, after;
        ASSERT_EQ(fstat(fd, &before), 0);
        ASSERT_EQ(close(fd), 0);
        usleep(1500000);
        ASSERT_EQ(stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mtime, 1000000000);
        EXPECT_EQ(after.st_ctime, before.st_ctime) << path;
    }
    EXPECT_EQ(sh("rm -r '" + m + "'"), 0);
}

// The times set on a symbolic link itself are shown at once.
TEST_F(FsFaults, LinkTimesShownOnceSet)
{
    const std::string m = run->mnt;
    ASSERT_EQ(sh("printf x > '" + m + "/target' && ln -s target '" + m + "/link'"), 0);
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (m + "/link").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    struct stat st;
    ASSERT_EQ(lstat((m + "/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_mtime, 1000000000);
    ASSERT_EQ(lstat((run->host + "/link").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    EXPECT_EQ(sh("rm '" + m + "/link' '" + m + "/target'"), 0);
}

// Mounted with -l, locks are kept on the terminal alone, as asked.
TEST(FsLocalLocks, LocksKeptOnTheTerminalWithOption)
{
    std::string reason = fuseMissing();
    if (!reason.empty())
        GTEST_SKIP() << reason;
    FsRun run;
    struct Cleanup {
        FsRun *run;
        ~Cleanup() { cleanRun(run); }
    } cleanup{&run};
    startRun(&run, true, "", "-c 1 -l");
    ASSERT_FALSE(HasFatalFailure());
    int fd = open((run.mnt + "/f").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, F_SETLK, &lock), 0);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(endRun(&run), 7);
}

// A mount whose host runs touch and stat through gates of the test's:
// each waits while its gate is closed, and leaves a mark that it was run.
class FsHeldHostCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string reason = fuseMissing();
        if (!reason.empty())
            GTEST_SKIP() << reason;
        char binTemplate[] = "/tmp/dorvfs_held.XXXXXX";
        ASSERT_NE(mkdtemp(binTemplate), nullptr);
        bin = binTemplate;
        for (const char *name : {"touch", "stat"}) {
            std::string wrapper = bin + "/" + name;
            ASSERT_EQ(sh(std::string("real=\"$(command -v ") + name +
                         ")\" && printf '#!/bin/sh\\n: > %s\\n"
                         "while [ -e %s ]; do sleep 0.05; done\\nexec %s \"$@\"\\n' '" +
                         wrapper + ".started' '" + wrapper + ".gate' \"$real\" > '" + wrapper +
                         "' && chmod +x '" + wrapper + "'"),
                      0);
        }
        const char *path = getenv("PATH");
        startRun(&run, true, bin + ":" + (path ? path : "/usr/bin:/bin"));
    }
    void TearDown() override
    {
        if (bin.empty())
            return;
        sh("rm -f '" + bin + "'/*.gate");
        cleanRun(&run);
        sh("rm -rf '" + bin + "'");
    }
    // Closes name's gate and forgets that it was run.
    void hold(const char *name)
    {
        unlink(mark(name).c_str());
        ASSERT_EQ(sh("touch '" + bin + "/" + name + ".gate'"), 0);
    }
    void release(const char *name) { unlink((bin + "/" + name + ".gate").c_str()); }
    std::string mark(const char *name) { return bin + "/" + name + ".started"; }
    bool ran(const char *name) { return access(mark(name).c_str(), F_OK) == 0; }
    FsRun run;
    std::string bin;
};

// Setting kept times runs the host's touch, which may be slow. A write to
// another file does not wait for it: not while the touch holds up an
// operation by name on a file that has kept times, nor while it sets the
// times of other files than the one written. A write to a file whose
// modification time the touch is setting waits for it, so that the old
// time does not land after the write.
TEST_F(FsHeldHostCommand, WritesWaitOnlyForTheirOwnFilesTimes)
{
    const std::string ma = run.mnt + "/a", mb = run.mnt + "/b";
    const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    enum Kept { NONE, WITH_B, AFTER_B }; // when a's times are kept, if at all
    struct Case {
        const char *what;
        // Run with the gate closed, in a thread of its own: an operation
        // that waits for the touch (none: the times are set in the
        // background, and the case waits for that to start).
        std::function<void()> held;
        Kept aKept;
        bool writeGoes; // the write to a returns while the touch is held
    };
    const Case cases[] = {
        {"truncation by name of an open file with kept times",
         [&] { EXPECT_EQ(truncate(mb.c_str(), 0), 0); }, NONE, true},
        {"times of another file being set", nullptr, AFTER_B, true},
        {"the written file's own times being set", nullptr, WITH_B, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int a = open(ma.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(a, 0);
        int b = open(mb.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(b, 0);
        ASSERT_EQ(write(b, "BBBB", 4), 4);
        hold("touch");
        if (c.aKept == WITH_B) {
            ASSERT_EQ(futimens(a, old), 0);
        }
        ASSERT_EQ(futimens(b, old), 0);
        if (!c.held) {
            ASSERT_TRUE(waitFor([&] { return ran("touch"); }, fsWaitMs))
                << "the kept times were not set";
        }
        if (c.aKept == AFTER_B) {
            ASSERT_EQ(futimens(a, old), 0);
        }
        HeldOutcome out = whileHeld(
            c.held, [&] { EXPECT_EQ(pwrite(a, "AAAAAAAAAA", 10, 0), 10); },
            [&] { release("touch"); }, c.writeGoes ? 15000 : 1000);
        EXPECT_TRUE(out.heldWaited) << "the operation did not wait for the touch";
        if (c.writeGoes) {
            EXPECT_TRUE(out.otherWent) << "the write waited for the host's touch of other times";
        }
        EXPECT_EQ(close(b), 0);
        EXPECT_EQ(close(a), 0);
        EXPECT_EQ(hostText(run.host + "/a"), "AAAAAAAAAA");
        // Every kept access time reaches the host (b's with the touch that
        // was held); a kept modification time that a's write overtook
        // never does.
        for (const char *name : {"/b", "/a"}) {
            if (name[1] == 'a' && c.aKept == NONE)
                continue;
            struct stat st;
            ASSERT_TRUE(waitFor([&] {
                return stat((run.host + name).c_str(), &st) == 0 && st.st_atime == 1000000000;
            }, fsWaitMs)) << name << ": the kept access time never reached the host";
            if (name[1] == 'a') {
                EXPECT_NE(st.st_mtime, 1000000000) << "a's kept time landed after its write";
            }
        }
        EXPECT_EQ(unlink(ma.c_str()), 0);
        EXPECT_EQ(unlink(mb.c_str()), 0);
    }
    EXPECT_EQ(endRun(&run), 7);
}

// A write that the host refused without saying why (its disk is full)
// fails the close with ENOSPC, which a host command (stat) tells. That
// command runs after the file's connection to the host is let go: reads
// of the files that share the connection go on meanwhile.
TEST_F(FsHeldHostCommand, ReadsDoNotWaitForTheCauseOfAnotherFilesFailedWrite)
{
    const std::string small = run.host + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    if (sh("mount -t tmpfs -o size=256k tmpfs '" + small + "' 2>/dev/null") != 0)
        GTEST_SKIP() << "no small file system can be mounted here";
    struct Unmount {
        std::string dir;
        ~Unmount() { sh("umount -l '" + dir + "'"); }
    } unmount{small};
    sh("dd if=/dev/zero of='" + small + "/fill' bs=4k 2>/dev/null");
    // The mount holds a few connections for open files: of seven other
    // files open beside the full one, some share its connection.
    constexpr int others = 7;
    auto text = [](int i) { return "read me " + std::to_string(i); };
    for (int i = 0; i < others; i++)
        putFile(run.host + "/r" + std::to_string(i), text(i));
    int full = open((run.mnt + "/small/x").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(full, 0) << strerror(errno);
    std::vector<int> fds;
    for (int i = 0; i < others; i++) {
        fds.push_back(open((run.mnt + "/r" + std::to_string(i)).c_str(), O_RDONLY));
        ASSERT_GE(fds.back(), 0);
    }
    hold("stat");
    // Sent at once; the host's refusal comes back later.
    EXPECT_EQ(pwrite(full, "data", 4, 0), 4);
    HeldOutcome out = whileHeld(
        nullptr,
        [&] {
            for (int i = 0; i < others; i++)
                EXPECT_EQ(pread(fds[static_cast<size_t>(i)], 64, 0), text(i));
        },
        [&] { release("stat"); });
    EXPECT_TRUE(out.otherWent) << "a read waited for the host's check of another file's failed write";
    EXPECT_EQ(close(full), -1);
    EXPECT_EQ(errno, ENOSPC) << strerror(errno);
    EXPECT_TRUE(ran("stat")) << "the host was not asked why the write failed";
    for (int fd : fds)
        EXPECT_EQ(close(fd), 0);
}

// The program answers --help and --version like every other tool.
TEST(FsProgram, HelpAndVersionExitZero)
{
    for (const char *option : {"--help", "--version"}) {
        std::string out = std::string(DORVFS_BIN) + " " + option + " > /dev/null";
        EXPECT_EQ(sh(out), 0) << option;
    }
}

} // namespace
