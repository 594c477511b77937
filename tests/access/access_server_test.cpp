// The file access server over real TCP connections, started as dorv starts
// it, for a display named by the address 127.0.0.1: admission, every
// request's main path and the rules on when a connection is closed, owed
// read data, the handle rule and peers that go away.
#include <gtest/gtest.h>  // before the X headers, whose macros clash with it

#include "access.h"
#include "access_fixture.h"
#include "fileclient.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// DRV_BYTEORDER's answer on this host.
const int32_t kNativeOrder = htonl(1) == 1 ? 1 : 0;

// More than any socket buffers take, so that data is surely owed.
const size_t kLargeRead = 16u << 20;

std::string makeTempDir()
{
    char dirTemplate[] = "/tmp/access_test.XXXXXX";
    const char *dir = mkdtemp(dirTemplate);
    return dir ? dir : "";
}

void writeFile(const std::string &path, const std::string &content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
}

std::string readFile(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

std::string patterned(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

class AccessServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
        ASSERT_TRUE(access_server_start(&server, displayName()));
    }
    void TearDown() override
    {
        for (TkFcConn &c : conns)
            tk_fc_disconnect(&c);
        access_server_stop(&server);
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir;
    }
    virtual const char *displayName() { return "127.0.0.1:0"; }

    // An admitted connection from the terminal's address that has learnt
    // the host's byte order.
    TkFcConn *connect(const char *local = "127.0.0.1", int rcvbuf = 0)
    {
        conns.emplace_back();
        TkFcConn *c = &conns.back();
        c->sock = raw_connect(server.port, local, rcvbuf);
        if (c->sock < 0 || tk_fc_byteorder(c) < 0)
            ADD_FAILURE() << "no connection from " << local;
        return c;
    }
    // The server closed this connection (after the replies read so far).
    bool closedByServer(TkFcConn *c)
    {
        return raw_at_eof(c->sock);
    }
    std::string path(const char *name) { return dir + "/" + name; }

    AccessServer server;
    std::string dir;
    std::vector<TkFcConn> conns;

    // std::vector may move the records; keep room so pointers stay valid.
    AccessServerTest() { conns.reserve(32); }
};

// --- admission ---

TEST_F(AccessServerTest, AdmitsTheTerminalAddressOnly)
{
    TkFcConn *terminal = connect("127.0.0.1");
    EXPECT_EQ(tk_fc_byteorder(terminal), kNativeOrder);

    int stranger = raw_connect(server.port, "127.0.0.2");
    ASSERT_GE(stranger, 0);
    // The refused connection is closed without any reply to a request.
    TkFcConn s;
    s.sock = stranger;
    tk_fc_send_request(&s, 2, DRV_BYTEORDER, 0, 0, nullptr, 0);
    EXPECT_TRUE(raw_at_eof(stranger));
    close(stranger);
    EXPECT_NE(access_server_stderr(server).find("Invalid IP Address : for dorv access"), std::string::npos);

    // The admitted connection is unaffected.
    EXPECT_EQ(tk_fc_byteorder(terminal), kNativeOrder);
}

class UnresolvableDisplay : public AccessServerTest,
                            public ::testing::WithParamInterface<const char *> {
protected:
    const char *displayName() override { return GetParam(); }
};

TEST_P(UnresolvableDisplay, RefusesEveryone)
{
    for (const char *local : {"127.0.0.1", "127.0.0.2"}) {
        int sock = raw_connect(server.port, local);
        ASSERT_GE(sock, 0);
        EXPECT_TRUE(raw_at_eof(sock)) << local;
        close(sock);
    }
    std::string err = access_server_stderr(server);
    size_t first = err.find("Invalid IP Address : for dorv access");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(err.find("Invalid IP Address : for dorv access", first + 1), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(AccessServer, UnresolvableDisplay,
                         ::testing::Values("no-such-host.invalid:0", ":0"));

// --- every request's main path ---

TEST_F(AccessServerTest, ReadSeekStatThenCloseEndsTheConnection)
{
    std::string content = "hello, host file\n";
    writeFile(path("f"), content);
    TkFcConn *c = connect();
    int32_t size = -1;
    int32_t h = tk_fc_open(c, path("f").c_str(), DRV_O_RDONLY, 0, &size);
    ASSERT_GE(h, 0);
    EXPECT_EQ(size, static_cast<int32_t>(content.size()));

    char buf[64];
    EXPECT_EQ(tk_fc_read(c, h, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(tk_fc_lseek(c, h, 7), 7);
    int32_t n = tk_fc_read(c, h, buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), content.substr(7));
    EXPECT_EQ(tk_fc_read(c, h, buf, sizeof buf), 0);   // end of file
    EXPECT_EQ(tk_fc_read(c, h, buf, 0), 0);
    EXPECT_EQ(tk_fc_lseek(c, h, -1), -1);              // only from the start

    DrvStat st;
    ASSERT_EQ(tk_fc_fstat(c, h, &st), 0);
    struct stat host;
    ASSERT_EQ(stat(path("f").c_str(), &host), 0);
    EXPECT_EQ(st.size, static_cast<int32_t>(content.size()));
    EXPECT_EQ(st.mode, static_cast<int32_t>(host.st_mode));
    EXPECT_EQ(st.ino, static_cast<int32_t>(host.st_ino));
    EXPECT_EQ(st.nlink, 1);
    EXPECT_EQ(st.uid, static_cast<int32_t>(host.st_uid));
    EXPECT_EQ(st.mtime, static_cast<int32_t>(host.st_mtime));

    EXPECT_EQ(tk_fc_close(c, h), 0);
    EXPECT_TRUE(closedByServer(c));
}

// Reads at offsets, the seek travelling with the read where asked: each
// step's data must be the file's own at that offset, whether the replies
// come in one receive (small reads) or in many (a read larger than a
// socket buffer), and a read without a seek goes on from the last one.
TEST_F(AccessServerTest, ReadsAtOffsetsWithAndWithoutTheirSeek)
{
    std::string content = patterned(3 << 20);
    writeFile(path("f"), content);
    TkFcConn *c = connect();
    int32_t h = tk_fc_open(c, path("f").c_str(), DRV_O_RDONLY, 0, nullptr);
    ASSERT_GE(h, 0);
    struct Step {
        int32_t offset;
        int32_t count;
        bool seek;
        int32_t expected; // bytes read
    };
    const int32_t size = static_cast<int32_t>(content.size());
    const Step steps[] = {
        {0, 4096, false, 4096},                 // the position is the start
        {4096, 4096, false, 4096},              // goes on from the last read
        {100000, 4096, true, 4096},
        {7, 1, true, 1},
        {8, 2 << 20, false, 2 << 20},           // far larger than one receive
        {size - 10, 4096, true, 10},            // cut at the end of the file
        {size, 4096, false, 0},                 // at the end
        {size + 4096, 4096, true, 0},           // past the end
        {12345, 0, true, 0},                    // nothing asked
        {1 << 20, 128 << 10, true, 128 << 10},
    };
    std::vector<char> buf(2 << 20);
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << "offset " << s.offset << " count " << s.count);
        ASSERT_LE(static_cast<size_t>(s.count), buf.size());
        int32_t n = tk_fc_read_at(c, h, s.offset, buf.data(), s.count, s.seek);
        ASSERT_EQ(n, s.expected);
        if (n > 0) {
            EXPECT_TRUE(std::string(buf.data(), static_cast<size_t>(n)) ==
                        content.substr(static_cast<size_t>(s.offset), static_cast<size_t>(n)));
        }
    }
    EXPECT_EQ(tk_fc_read_at(c, h, -1, buf.data(), 1, true), -EINVAL);
    EXPECT_FALSE(c->closed);
    EXPECT_EQ(tk_fc_close(c, h), 0);
}

TEST_F(AccessServerTest, WriteTruncateChmodSyncSetfd)
{
    TkFcConn *c = connect();
    int32_t h = tk_fc_open(c, path("new").c_str(), DRV_O_RDWR | DRV_O_CREAT | DRV_O_TRUNC, 0640, nullptr);
    ASSERT_GE(h, 0);
    EXPECT_EQ(tk_fc_write(c, h, "0123456789", 10), 10);
    EXPECT_EQ(tk_fc_write(c, h, "", 0), 0);
    EXPECT_EQ(tk_fc_ftruncate(c, h, 4), 0);
    EXPECT_EQ(tk_fc_ftruncate(c, h, -1), -EINVAL);
    EXPECT_EQ(tk_fc_fchmod(c, h, 0600), 0);
    EXPECT_EQ(tk_fc_fsync(c, h), 0);
    EXPECT_EQ(tk_fc_setfd(c, h, FD_CLOEXEC), 0);
    DrvStat st;
    ASSERT_EQ(tk_fc_fstat(c, h, &st), 0);
    EXPECT_EQ(st.size, 4);
    EXPECT_EQ(st.mode & 07777, 0600);
    EXPECT_EQ(tk_fc_close(c, h), 0);
    EXPECT_TRUE(closedByServer(c));
    EXPECT_EQ(readFile(path("new")), "0123");
}

TEST_F(AccessServerTest, TwoOpensNeedTwoCloses)
{
    writeFile(path("a"), "a");
    writeFile(path("b"), "b");
    TkFcConn *c = connect();
    int32_t a = tk_fc_open(c, path("a").c_str(), DRV_O_RDONLY, 0, nullptr);
    int32_t b = tk_fc_open(c, path("b").c_str(), DRV_O_RDONLY, 0, nullptr);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(tk_fc_close(c, a), 0);
    EXPECT_EQ(tk_fc_byteorder(c), kNativeOrder);   // still open
    EXPECT_EQ(tk_fc_close(c, b), 0);
    EXPECT_TRUE(closedByServer(c));
}

TEST_F(AccessServerTest, CloseWithNothingOpenEndsTheConnection)
{
    writeFile(path("a"), "a");
    TkFcConn *other = connect();
    int32_t h = tk_fc_open(other, path("a").c_str(), DRV_O_RDONLY, 0, nullptr);
    ASSERT_GE(h, 0);
    TkFcConn *c = connect();
    EXPECT_EQ(tk_fc_close(c, 999), -1);
    EXPECT_TRUE(closedByServer(c));
}

TEST_F(AccessServerTest, OpenFailures)
{
    TkFcConn *c = connect();
    mkdir(path("sub").c_str(), 0755);
    writeFile(path("f"), "data");

    // These leave the connection and its open count as they were.
    EXPECT_EQ(tk_fc_open(c, path("missing").c_str(), DRV_O_RDONLY, 0, nullptr), -ENOENT);
    EXPECT_EQ(tk_fc_open(c, path("sub").c_str(), DRV_O_RDONLY, 0, nullptr), -EISDIR);
    EXPECT_EQ(tk_fc_open(c, "/dev/null", DRV_O_RDONLY, 0, nullptr), -EISDIR);
    EXPECT_FALSE(c->closed);

    // Without the status query the same opens succeed as plain opens.
    int32_t d = tk_fc_open(c, path("sub").c_str(), DRV_O_RDONLY | DRV_O_NOSTAT, 0, nullptr);
    ASSERT_GE(d, 0);
    int32_t n = tk_fc_open(c, "/dev/null", DRV_O_RDONLY | DRV_O_NOSTAT, 0, nullptr);
    ASSERT_GE(n, 0);
    EXPECT_EQ(tk_fc_close(c, d), 0);
    EXPECT_EQ(tk_fc_close(c, n), 0);
    // Two successful opens, two closes: the failures counted for nothing.
    EXPECT_TRUE(closedByServer(c));
}

TEST_F(AccessServerTest, PathWithTrailingNulOpensTheSameFile)
{
    writeFile(path("f"), "xyz");
    TkFcConn *c = connect();
    std::string p = path("f");
    std::string payload(8, '\0');
    tk_fc_put_word(c, reinterpret_cast<unsigned char *>(payload.data()), DRV_O_RDONLY);
    payload += p;
    payload.push_back('\0');
    payload += "garbage";   // after the NUL: not part of the path
    ASSERT_EQ(tk_fc_send_request(c, 2, DRV_OPEN, static_cast<int32_t>(payload.size() - 8), 0,
                              payload.data(), payload.size()), 0);
    int32_t h = tk_fc_recv_reply(c);
    ASSERT_GE(h, 0);
    unsigned char size[4];
    ASSERT_EQ(tk_fc_recv_bytes(c, size, 4), 0);
    EXPECT_EQ(tk_fc_get_word(c, size), 3);
    char buf[8];
    EXPECT_EQ(tk_fc_read(c, h, buf, sizeof buf), 3);
}

TEST_F(AccessServerTest, DirectoryListingAndEndMarkerUntilRewind)
{
    mkdir(path("d").c_str(), 0755);
    writeFile(path("d/one"), "1");
    writeFile(path("d/two"), "2");
    TkFcConn *c = connect();
    char name[300];
    int32_t length;
    EXPECT_EQ(tk_fc_readdir(c, name, sizeof name, &length), -EBADF);
    EXPECT_EQ(tk_fc_rewinddir(c), -EBADF);

    int32_t h = tk_fc_open(c, path("d").c_str(), DRV_O_DIRECTORY, 0, nullptr);
    ASSERT_GE(h, 0);
    DrvStat st;
    ASSERT_EQ(tk_fc_fstat(c, h, &st), 0);
    EXPECT_EQ(st.mode & 0xF000, 0x4000);

    auto list = [&]() {
        std::set<std::string> names;
        for (int i = 0; i < 10; i++) {
            EXPECT_EQ(tk_fc_readdir(c, name, sizeof name, &length), 0);
            if (length == -1)
                break;
            EXPECT_EQ(length, static_cast<int32_t>(strlen(name)));
            names.insert(name);
        }
        return names;
    };
    const std::set<std::string> expected = {".", "..", "one", "two"};
    EXPECT_EQ(list(), expected);
    // The end marker again and again until a rewind.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(tk_fc_readdir(c, name, sizeof name, &length), 0);
        EXPECT_EQ(length, -1);
    }
    EXPECT_EQ(tk_fc_rewinddir(c), 0);
    EXPECT_EQ(list(), expected);

    EXPECT_EQ(tk_fc_close(c, h), 0);
    EXPECT_TRUE(closedByServer(c));
}

// The client's pipelined queries: many statuses in two round trips, a
// directory's entries a batch at a time, each answer in its place.
TEST_F(AccessServerTest, BatchedStatusAndListingQueries)
{
    mkdir(path("d").c_str(), 0755);
    writeFile(path("d/one"), "1");
    writeFile(path("d/two"), "22");
    mkdir(path("d/sub").c_str(), 0700);
    TkFcConn *c = connect();
    // Held open, so that closing the queried handles never ends the
    // connection.
    int32_t anchor = tk_fc_open(c, path("d").c_str(), DRV_O_RDONLY | DRV_O_NOSTAT, 0, nullptr);
    ASSERT_GE(anchor, 0);

    struct Row {
        std::string path;
        int32_t status;
        int32_t size; // checked when status is 0
        int32_t type;
    };
    const Row rows[] = {
        {path("d/one"), 0, 1, 0x8000},
        {path("d/missing"), -ENOENT, 0, 0},
        {path("d/two"), 0, 2, 0x8000},
        {"/" + std::string(DRV_PATH_MAX, 'x'), -ENAMETOOLONG, 0, 0},
        {path("d/sub"), 0, 0, 0x4000},
        {path("d/one/below"), -ENOTDIR, 0, 0},
    };
    std::vector<const char *> paths;
    for (const Row &row : rows)
        paths.push_back(row.path.c_str());
    std::vector<DrvStat> sts(paths.size());
    std::vector<int32_t> statuses(paths.size());
    ASSERT_EQ(tk_fc_stat_paths(c, paths.data(), paths.size(), sts.data(), statuses.data()),
              paths.size());
    for (size_t i = 0; i < paths.size(); i++) {
        SCOPED_TRACE(rows[i].path.substr(0, 60));
        ASSERT_EQ(statuses[i], rows[i].status);
        if (rows[i].status != 0)
            continue;
        EXPECT_EQ(sts[i].mode & 0xF000, rows[i].type);
        if (rows[i].type == 0x8000) {
            EXPECT_EQ(sts[i].size, rows[i].size);
        }
    }
    EXPECT_FALSE(c->closed);

    // Fewer requests than entries, then more: past the end the server
    // keeps answering "no more".
    int32_t d = tk_fc_open(c, path("d").c_str(), DRV_O_DIRECTORY, 0, nullptr);
    ASSERT_GE(d, 0);
    std::vector<std::string> names;
    bool end = true;
    EXPECT_EQ(tk_fc_readdir_many(c, 2, &names, &end), 0);
    EXPECT_FALSE(end);
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(tk_fc_readdir_many(c, 10, &names, &end), 0);
    EXPECT_TRUE(end);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{".", "..", "one", "two", "sub"}));
    EXPECT_EQ(names.size(), 5u);
    EXPECT_FALSE(c->closed);
    EXPECT_EQ(tk_fc_close(c, d), 0);
    EXPECT_EQ(tk_fc_close(c, anchor), 0);
}

TEST_F(AccessServerTest, CloseTakesTheDirectoryStreamNotTheNamedHandle)
{
    mkdir(path("d").c_str(), 0755);
    writeFile(path("f"), "file data");
    TkFcConn *c = connect();
    int32_t f = tk_fc_open(c, path("f").c_str(), DRV_O_RDONLY, 0, nullptr);
    ASSERT_GE(f, 0);
    int32_t d = tk_fc_open(c, path("d").c_str(), DRV_O_DIRECTORY, 0, nullptr);
    ASSERT_GE(d, 0);
    EXPECT_EQ(tk_fc_close(c, f), 0);   // closes the stream
    char name[300];
    int32_t length;
    EXPECT_EQ(tk_fc_readdir(c, name, sizeof name, &length), -EBADF);
    char buf[16];
    EXPECT_EQ(tk_fc_read(c, f, buf, sizeof buf), 9);   // the file is still open
    EXPECT_EQ(tk_fc_close(c, f), 0);
    EXPECT_TRUE(closedByServer(c));
}

TEST_F(AccessServerTest, PlainOpenReplacesTheDirectoryStream)
{
    mkdir(path("d").c_str(), 0755);
    writeFile(path("f"), "x");
    TkFcConn *c = connect();
    ASSERT_GE(tk_fc_open(c, path("d").c_str(), DRV_O_DIRECTORY, 0, nullptr), 0);
    char name[300];
    int32_t length;
    EXPECT_EQ(tk_fc_readdir(c, name, sizeof name, &length), 0);
    ASSERT_GE(tk_fc_open(c, path("f").c_str(), DRV_O_RDONLY, 0, nullptr), 0);
    EXPECT_EQ(tk_fc_readdir(c, name, sizeof name, &length), -EBADF);
    EXPECT_EQ(tk_fc_rewinddir(c), -EBADF);
}

// A stream that a later open replaced keeps its number as a live handle:
// the next open cannot take that number, and closing it closes the stream.
TEST_F(AccessServerTest, ReplacedDirectoryStreamKeepsItsNumber)
{
    mkdir(path("d").c_str(), 0755);
    writeFile(path("d/f"), "in the directory");
    TkFcConn *c = connect();
    int32_t d = tk_fc_open(c, path("d").c_str(), DRV_O_DIRECTORY, 0, nullptr);
    ASSERT_GE(d, 0);
    char name[300];
    int32_t length;
    EXPECT_EQ(tk_fc_readdir(c, name, sizeof name, &length), 0);
    int32_t f = tk_fc_open(c, path("d/f").c_str(), DRV_O_RDONLY, 0, nullptr);
    ASSERT_GE(f, 0);
    EXPECT_NE(f, d);
    DrvStat st;
    ASSERT_EQ(tk_fc_fstat(c, d, &st), 0);
    EXPECT_EQ(st.mode & 0xF000, 0x4000);

    EXPECT_EQ(tk_fc_close(c, d), 0);
    char buf[32];
    EXPECT_EQ(tk_fc_read(c, f, buf, sizeof buf), 16);
    EXPECT_EQ(tk_fc_fstat(c, d, &st), -EBADF);

    // A stream replaced by another stream, and one left open when the
    // connection ends, are closed with it.
    int32_t d1 = tk_fc_open(c, path("d").c_str(), DRV_O_DIRECTORY, 0, nullptr);
    int32_t d2 = tk_fc_open(c, path("d").c_str(), DRV_O_DIRECTORY, 0, nullptr);
    ASSERT_GE(d1, 0);
    ASSERT_GE(d2, 0);
    EXPECT_NE(d1, d2);
    TkFcConn *other = connect();
    EXPECT_EQ(tk_fc_fstat(other, d1, &st), 0);
    tk_fc_disconnect(c);
    int32_t status = 0;
    for (int i = 0; i < 1000 && status == 0; i++)
        status = tk_fc_fstat(other, d1, &st);
    EXPECT_EQ(status, -EBADF);
    EXPECT_EQ(tk_fc_fstat(other, d2, &st), -EBADF);
    EXPECT_EQ(tk_fc_fstat(other, f, &st), -EBADF);
}

TEST_F(AccessServerTest, SizesPastTwoGiBAreRefusedNotCut)
{
    int fd = open(path("huge").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    int ok = ftruncate(fd, (static_cast<off_t>(3) << 30) + 5);   // sparse
    close(fd);
    if (ok != 0)
        GTEST_SKIP() << "no sparse 3 GiB file here";
    TkFcConn *c = connect();
    EXPECT_EQ(tk_fc_open(c, path("huge").c_str(), DRV_O_RDONLY, 0, nullptr), -EOVERFLOW);
    // Without the status query the file opens; its status still does not fit.
    int32_t h = tk_fc_open(c, path("huge").c_str(), DRV_O_RDONLY | DRV_O_NOSTAT, 0, nullptr);
    ASSERT_GE(h, 0);
    DrvStat st;
    EXPECT_EQ(tk_fc_fstat(c, h, &st), -EOVERFLOW);
    EXPECT_EQ(tk_fc_lseek(c, h, INT32_MAX), INT32_MAX);
    EXPECT_EQ(tk_fc_close(c, h), 0);
    EXPECT_TRUE(closedByServer(c));
}

// --- header checks ---

TEST_F(AccessServerTest, VersionBytes)
{
    struct Case {
        int version;
        bool served;
    };
    for (Case k : {Case{2, true}, Case{0x80, true}, Case{0xFF, true}, Case{0, true},
                   Case{3, false}, Case{0x7F, false}}) {
        TkFcConn *c = connect();
        ASSERT_EQ(tk_fc_send_request(c, k.version, DRV_BYTEORDER, 7, 7, nullptr, 0), 0);
        int32_t status = tk_fc_recv_reply(c);
        if (k.served) {
            EXPECT_EQ(status, kNativeOrder) << k.version;
            EXPECT_EQ(tk_fc_byteorder(c), kNativeOrder) << k.version;
        } else {
            EXPECT_EQ(status, DRV_ERR_VERSION) << k.version;
            EXPECT_TRUE(closedByServer(c)) << k.version;
        }
    }
}

TEST_F(AccessServerTest, OpBytesOutsideTheTable)
{
    for (int op : {0, 14, 0x7F, 0x80, 0xFF}) {
        TkFcConn *c = connect();
        ASSERT_EQ(tk_fc_send_request(c, 2, op, 0, 0, nullptr, 0), 0);
        EXPECT_EQ(tk_fc_recv_reply(c), -1) << op;
        EXPECT_TRUE(closedByServer(c)) << op;
    }
}

TEST_F(AccessServerTest, BadLengthsAndCountsAreRefusedAndClose)
{
    writeFile(path("f"), "x");
    struct Case {
        int op;
        int32_t arg;
    };
    for (Case k : {Case{DRV_OPEN, -1}, Case{DRV_OPEN, INT32_MAX}, Case{DRV_OPEN, DRV_PATH_MAX + 1},
                   Case{DRV_READ, -1}, Case{DRV_READ, INT32_MIN}, Case{DRV_WRITE, -8},
                   Case{DRV_WRITE, INT32_MIN}}) {
        TkFcConn *c = connect();
        int32_t h = tk_fc_open(c, path("f").c_str(), DRV_O_RDWR, 0, nullptr);
        ASSERT_GE(h, 0);
        ASSERT_EQ(tk_fc_send_request(c, 2, k.op, k.arg, h, nullptr, 0), 0);
        EXPECT_EQ(tk_fc_recv_reply(c), -1) << k.op << " " << k.arg;
        EXPECT_TRUE(closedByServer(c)) << k.op << " " << k.arg;
    }
    // The server is still there for the next connection.
    TkFcConn *c = connect();
    EXPECT_EQ(tk_fc_byteorder(c), kNativeOrder);
}

TEST_F(AccessServerTest, ClosingOneConnectionLeavesTheOthersServed)
{
    TkFcConn *oldest = connect();
    TkFcConn *middle = connect();
    TkFcConn *newest = connect();
    // All three send at once, so that one pass finds them all ready and
    // removes the middle one while walking the list.
    ASSERT_EQ(tk_fc_send_request(oldest, 2, DRV_BYTEORDER, 0, 0, nullptr, 0), 0);
    ASSERT_EQ(tk_fc_send_request(middle, 2, 0, 0, 0, nullptr, 0), 0);
    ASSERT_EQ(tk_fc_send_request(newest, 2, DRV_BYTEORDER, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(tk_fc_recv_reply(middle), -1);
    EXPECT_TRUE(closedByServer(middle));
    EXPECT_EQ(tk_fc_recv_reply(oldest), kNativeOrder);
    EXPECT_EQ(tk_fc_recv_reply(newest), kNativeOrder);
    EXPECT_EQ(tk_fc_byteorder(oldest), kNativeOrder);
    EXPECT_EQ(tk_fc_byteorder(newest), kNativeOrder);
}

// A burst of connections that all arrive at once, while the server is
// held: the listener's queue takes them all (the system's maximum
// backlog), so the kernel completes every handshake without the server,
// and none has its attempt dropped and retried seconds later. Then every
// one is answered.
TEST_F(AccessServerTest, BurstOfAThousandConnectionsIsAllQueuedAndServed)
{
    EXPECT_GE(dorvAccess_backlog(), 128);
    const int kBurst = 1000;
    ASSERT_EQ(kill(server.pid, SIGSTOP), 0);
    std::vector<int> socks;
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    to.sin_port = htons(static_cast<uint16_t>(server.port));
    for (int i = 0; i < kBurst; i++) {
        int sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(sock, 0) << i;
        int r = ::connect(sock, reinterpret_cast<struct sockaddr *>(&to), sizeof to);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << i << ": " << strerror(errno);
        socks.push_back(sock);
    }
    // The handshakes are the kernel's; a queue that is full drops them,
    // and then no answer comes while the server stays stopped.
    int connected = 0;
    for (int sock : socks) {
        struct pollfd p = {sock, POLLOUT, 0};
        int error = -1;
        socklen_t len = sizeof error;
        if (poll(&p, 1, 5000) == 1 && getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) == 0 &&
            error == 0)
            connected++;
    }
    EXPECT_EQ(connected, kBurst) << "handshakes completed while the server was held";
    ASSERT_EQ(kill(server.pid, SIGCONT), 0);
    int served = 0;
    for (int sock : socks) {
        int flags = fcntl(sock, F_GETFL);
        fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
        struct timeval wait = {20, 0};
        setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        TkFcConn c;
        c.sock = sock;
        if (tk_fc_send_request(&c, 2, DRV_BYTEORDER, 0, 0, nullptr, 0) == 0 &&
            tk_fc_recv_reply(&c) == kNativeOrder)
            served++;
        close(sock);
    }
    EXPECT_EQ(served, kBurst);
}

// --- the handle rule ---

TEST_F(AccessServerTest, OnlyHandedOutDescriptorsAreHandles)
{
    writeFile(path("f"), "secret");
    TkFcConn *bystander = connect();
    TkFcConn *c = connect();
    int32_t mine = tk_fc_open(c, path("f").c_str(), DRV_O_RDWR, 0, nullptr);
    ASSERT_GE(mine, 0);

    // Every other descriptor of the server (standard streams, the
    // listener, both connections' sockets) is answered as a closed one.
    for (int32_t h = 0; h < 64; h++) {
        if (h == mine)
            continue;
        EXPECT_EQ(tk_fc_lseek(c, h, 0), -1) << h;
        EXPECT_EQ(tk_fc_write(c, h, "junk", 4), -1) << h;
        EXPECT_EQ(tk_fc_fchmod(c, h, 0777), -EBADF) << h;
        EXPECT_EQ(tk_fc_ftruncate(c, h, 0), -EBADF) << h;
        EXPECT_EQ(tk_fc_setfd(c, h, 0), -EBADF) << h;
        EXPECT_EQ(tk_fc_fsync(c, h), -1) << h;
        DrvStat st;
        EXPECT_EQ(tk_fc_fstat(c, h, &st), -EBADF) << h;
    }
    EXPECT_NE(access_server_stderr(server).find("DORV PROTOCOL ERROR: CANNOT READ FSTAT\n"), std::string::npos);
    // Nothing reached the other connection's socket.
    EXPECT_EQ(tk_fc_byteorder(bystander), kNativeOrder);

    // Reading a non-handle fails with EBADF and closes the connection.
    char buf[8];
    EXPECT_EQ(tk_fc_read(c, server.listenFd, buf, sizeof buf), -EBADF);
    EXPECT_TRUE(closedByServer(c));
    // The client knows it from the status, and sends nothing more.
    EXPECT_TRUE(c->closed);
    EXPECT_EQ(tk_fc_byteorder(c), TK_FC_ERR_LINK);

    // Closing the listener's number closes nothing: new connections work.
    TkFcConn *d = connect();
    EXPECT_EQ(tk_fc_close(d, server.listenFd), -1);
    EXPECT_TRUE(closedByServer(d));
    TkFcConn *e = connect();
    EXPECT_EQ(tk_fc_byteorder(e), kNativeOrder);
}

TEST_F(AccessServerTest, HandlesAreSharedAcrossConnections)
{
    writeFile(path("f"), "shared");
    TkFcConn *a = connect();
    TkFcConn *b = connect();
    int32_t h = tk_fc_open(a, path("f").c_str(), DRV_O_RDONLY, 0, nullptr);
    ASSERT_GE(h, 0);
    char buf[16];
    EXPECT_EQ(tk_fc_read(b, h, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "shared");
    DrvStat st;
    EXPECT_EQ(tk_fc_fstat(b, h, &st), 0);
}

TEST_F(AccessServerTest, LeftOpenFilesAreClosedWithTheirConnection)
{
    writeFile(path("f"), "data");
    mkdir(path("d").c_str(), 0755);
    TkFcConn *a = connect();
    int32_t f = tk_fc_open(a, path("f").c_str(), DRV_O_RDONLY, 0, nullptr);
    int32_t d = tk_fc_open(a, path("d").c_str(), DRV_O_DIRECTORY, 0, nullptr);
    ASSERT_GE(f, 0);
    ASSERT_GE(d, 0);
    TkFcConn *b = connect();
    DrvStat st;
    EXPECT_EQ(tk_fc_fstat(b, f, &st), 0);
    tk_fc_disconnect(a);
    // One pass may serve b before it sees a's end; ask until it has.
    int32_t status = 0;
    for (int i = 0; i < 1000 && status == 0; i++)
        status = tk_fc_fstat(b, f, &st);
    EXPECT_EQ(status, -EBADF);
    EXPECT_EQ(tk_fc_fstat(b, d, &st), -EBADF);
}

TEST_F(AccessServerTest, AnotherConnectionsDirectoryStreamIsNotClosedByHandle)
{
    mkdir(path("d").c_str(), 0755);
    writeFile(path("f"), "x");
    TkFcConn *a = connect();
    int32_t d = tk_fc_open(a, path("d").c_str(), DRV_O_DIRECTORY, 0, nullptr);
    ASSERT_GE(d, 0);
    TkFcConn *b = connect();
    ASSERT_GE(tk_fc_open(b, path("f").c_str(), DRV_O_RDONLY, 0, nullptr), 0);
    ASSERT_GE(tk_fc_open(b, path("f").c_str(), DRV_O_RDONLY, 0, nullptr), 0);
    EXPECT_EQ(tk_fc_close(b, d), -1);
    char name[300];
    int32_t length;
    EXPECT_EQ(tk_fc_readdir(a, name, sizeof name, &length), 0);
    EXPECT_GE(length, 1);
}

// --- owed read data ---

TEST_F(AccessServerTest, LargeReadToASlowPeerIsByteExactAndComesFirst)
{
    const size_t size = kLargeRead;
    std::string content = patterned(size);
    writeFile(path("big"), content);
    writeFile(path("small"), "small");

    TkFcConn *slow = connect("127.0.0.1", 4096);
    int32_t h = tk_fc_open(slow, path("big").c_str(), DRV_O_RDONLY, 0, nullptr);
    ASSERT_GE(h, 0);
    ASSERT_EQ(tk_fc_send_request(slow, 2, DRV_READ, static_cast<int32_t>(size), h, nullptr, 0), 0);
    // A second request sent at once must be answered only after the data.
    ASSERT_EQ(tk_fc_send_request(slow, 2, DRV_LSEEK, 5, h, nullptr, 0), 0);

    // Meanwhile another connection is served.
    TkFcConn *other = connect();
    int32_t s = tk_fc_open(other, path("small").c_str(), DRV_O_RDONLY, 0, nullptr);
    ASSERT_GE(s, 0);
    char small[8];
    EXPECT_EQ(tk_fc_read(other, s, small, sizeof small), 5);

    ASSERT_EQ(tk_fc_recv_reply(slow), static_cast<int32_t>(size));
    std::string got;
    got.reserve(size);
    static char buf[65536];
    for (int i = 0; got.size() < size; i++) {
        size_t want = std::min(sizeof buf, size - got.size());
        // The first pieces are taken slowly, a few hundred bytes at a time.
        if (i < 50) {
            want = std::min<size_t>(want, 300);
            usleep(2000);
        }
        ssize_t n = recv(slow->sock, buf, want, 0);
        ASSERT_GT(n, 0) << "after " << got.size() << " bytes";
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(got == content) << "data differs";
    EXPECT_EQ(tk_fc_recv_reply(slow), 5);
    // The file position is where the whole read left it, then moved by
    // the seek: the next read yields the bytes from 5 on.
    char five[4];
    EXPECT_EQ(tk_fc_read(slow, h, five, 4), 4);
    EXPECT_EQ(std::string(five, 4), content.substr(5, 4));
}

TEST_F(AccessServerTest, OwedDataFromAHandleClosedMeanwhileIsNeverOtherData)
{
    const size_t size = kLargeRead;
    std::string content = patterned(size);
    writeFile(path("big"), content);
    writeFile(path("other"), std::string(size, 'Z'));

    TkFcConn *slow = connect("127.0.0.1", 4096);
    int32_t h = tk_fc_open(slow, path("big").c_str(), DRV_O_RDONLY, 0, nullptr);
    ASSERT_GE(h, 0);
    ASSERT_EQ(tk_fc_send_request(slow, 2, DRV_READ, static_cast<int32_t>(size), h, nullptr, 0), 0);
    ASSERT_EQ(tk_fc_recv_reply(slow), static_cast<int32_t>(size));

    // Another connection closes the handle and opens a file that takes
    // its number.
    TkFcConn *b = connect();
    int32_t x = tk_fc_open(b, path("other").c_str(), DRV_O_RDONLY, 0, nullptr);
    int32_t y = tk_fc_open(b, path("other").c_str(), DRV_O_RDONLY, 0, nullptr);
    ASSERT_GE(x, 0);
    ASSERT_GE(y, 0);
    EXPECT_EQ(tk_fc_close(b, h), 0);
    EXPECT_EQ(tk_fc_open(b, path("other").c_str(), DRV_O_RDONLY, 0, nullptr), h);

    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = recv(slow->sock, buf, sizeof buf, 0)) > 0)
        got.append(buf, static_cast<size_t>(n));
    EXPECT_LT(got.size(), size);
    EXPECT_TRUE(got == content.substr(0, got.size())) << "bytes not from the file read";
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM), -1 when not found.
long long memoryKiB(pid_t pid, const char *field)
{
    std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find(std::string(field) + ":");
    if (at == std::string::npos)
        return -1;
    return atoll(status.c_str() + at + strlen(field) + 1);
}

TEST_F(AccessServerTest, CountsPastSixteenMiBAreServedInFullWithBoundedMemory)
{
    const size_t size = 24u << 20;
    std::string content = patterned(size);
    writeFile(path("big"), content);
    long long before = memoryKiB(server.pid, "VmRSS");
    ASSERT_GT(before, 0);

    TkFcConn *c = connect();
    int32_t h = tk_fc_open(c, path("big").c_str(), DRV_O_RDONLY, 0, nullptr);
    ASSERT_GE(h, 0);
    std::string got(size, '\0');
    EXPECT_EQ(tk_fc_read(c, h, got.data(), static_cast<int32_t>(size)), static_cast<int32_t>(size));
    EXPECT_TRUE(got == content) << "data differs";
    // The position is past the whole read: the file has nothing more.
    char more[8];
    EXPECT_EQ(tk_fc_read(c, h, more, sizeof more), 0);
    // A count past the end gives what the file holds.
    EXPECT_EQ(tk_fc_lseek(c, h, 5), 5);
    EXPECT_EQ(tk_fc_read(c, h, got.data(), static_cast<int32_t>(size)), static_cast<int32_t>(size - 5));
    EXPECT_TRUE(got.compare(0, size - 5, content, 5, size - 5) == 0);

    int32_t w = tk_fc_open(c, path("copy").c_str(), DRV_O_RDWR | DRV_O_CREAT | DRV_O_TRUNC, 0644, nullptr);
    ASSERT_GE(w, 0);
    EXPECT_EQ(tk_fc_write(c, w, content.data(), static_cast<int32_t>(size)), static_cast<int32_t>(size));
    EXPECT_TRUE(readFile(path("copy")) == content) << "written data differs";
    EXPECT_EQ(tk_fc_byteorder(c), kNativeOrder);

    // Neither count was ever held in memory at once.
    long long peak = memoryKiB(server.pid, "VmHWM");
    EXPECT_LT(peak - before, 8 * 1024) << "peak " << peak << " KiB, at start " << before << " KiB";
}

// A FIFO blocks neither its open nor the server: reads and writes on it
// wait, each on its own connection, while every other one is served.
TEST_F(AccessServerTest, FifoBlocksNobody)
{
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    TkFcConn *other = connect();
    struct timeval fiveSeconds = {5, 0};
    setsockopt(other->sock, SOL_SOCKET, SO_RCVTIMEO, &fiveSeconds, sizeof fiveSeconds);

    // Opens answer at once, as non-blocking opens of a FIFO do.
    TkFcConn *a = connect();
    EXPECT_EQ(tk_fc_open(a, fifo.c_str(), DRV_O_WRONLY | DRV_O_NOSTAT, 0, nullptr), -ENXIO);  // no reader
    EXPECT_EQ(tk_fc_open(a, fifo.c_str(), DRV_O_RDONLY, 0, nullptr), -EISDIR);   // not a regular file
    EXPECT_EQ(tk_fc_byteorder(other), kNativeOrder);
    int32_t r = tk_fc_open(a, fifo.c_str(), DRV_O_RDONLY | DRV_O_NOSTAT, 0, nullptr);
    ASSERT_GE(r, 0);

    // A read with nothing in the FIFO waits for a writer's bytes.
    int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(tk_fc_send_request(a, 2, DRV_READ, 64, r, nullptr, 0), 0);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(tk_fc_byteorder(other), kNativeOrder);
        usleep(50000);
    }
    ASSERT_EQ(write(writer, "hello", 5), 5);
    ASSERT_EQ(tk_fc_recv_reply(a), 5);
    char got[5];
    ASSERT_EQ(tk_fc_recv_bytes(a, got, 5), 0);
    EXPECT_EQ(std::string(got, 5), "hello");

    // A write into a FIFO that nobody drains waits until it is drained.
    TkFcConn *b = connect();
    int32_t w = tk_fc_open(b, fifo.c_str(), DRV_O_WRONLY | DRV_O_NOSTAT, 0, nullptr);
    ASSERT_GE(w, 0);
    const std::string payload = patterned(1 << 20);   // more than a pipe holds
    // Sent from a thread: the server takes the payload in only as fast as
    // the FIFO drains.
    int32_t sent = -1;
    std::thread sender([&] {
        sent = tk_fc_send_request(b, 2, DRV_WRITE, static_cast<int32_t>(payload.size()), w, payload.data(),
                               payload.size());
    });
    EXPECT_EQ(tk_fc_byteorder(other), kNativeOrder);
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string drained;
    std::vector<char> buf(65536);
    for (int i = 0; i < 3000 && drained.size() < payload.size(); i++) {
        ssize_t n = read(reader, buf.data(), buf.size());
        if (n > 0)
            drained.append(buf.data(), static_cast<size_t>(n));
        else
            usleep(10000);
    }
    sender.join();
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(tk_fc_recv_reply(b), static_cast<int32_t>(payload.size()));
    EXPECT_TRUE(drained == payload) << "drained " << drained.size() << " bytes";

    // With every writer gone a read ends at once: end of file.
    close(writer);
    TkFcConn *c = connect();
    int32_t w2 = tk_fc_open(c, fifo.c_str(), DRV_O_WRONLY | DRV_O_NOSTAT, 0, nullptr);
    ASSERT_GE(w2, 0);
    EXPECT_EQ(tk_fc_close(b, w), 0);
    EXPECT_EQ(tk_fc_write(c, w2, "x", 1), 1);
    char rest[8];
    EXPECT_EQ(tk_fc_read(a, r, rest, sizeof rest), 1);
    EXPECT_EQ(tk_fc_close(c, w2), 0);
    EXPECT_EQ(tk_fc_read(a, r, rest, sizeof rest), 0);

    // A write with every reader gone fails; it does not end the server.
    TkFcConn *d = connect();
    int32_t w3 = tk_fc_open(d, fifo.c_str(), DRV_O_WRONLY | DRV_O_NOSTAT, 0, nullptr);
    ASSERT_GE(w3, 0);
    close(reader);
    EXPECT_EQ(tk_fc_close(a, r), 0);
    EXPECT_EQ(tk_fc_write(d, w3, "x", 1), -1);
    EXPECT_EQ(tk_fc_byteorder(other), kNativeOrder);
}

// --- peers that go away ---

TEST_F(AccessServerTest, PeerClosingBetweenRequests)
{
    writeFile(path("f"), "x");
    TkFcConn *a = connect();
    ASSERT_GE(tk_fc_open(a, path("f").c_str(), DRV_O_RDONLY, 0, nullptr), 0);
    tk_fc_disconnect(a);
    TkFcConn *b = connect();
    EXPECT_EQ(tk_fc_byteorder(b), kNativeOrder);
}

TEST_F(AccessServerTest, PeerStoppingInMidRequest)
{
    writeFile(path("f"), "x");
    struct Case {
        const char *what;
        int op;
        int32_t arg;
        size_t sent;       // bytes of payload sent before the end
        size_t header;     // bytes of header sent
        int32_t status;
    };
    const Case cases[] = {
        {"header", DRV_BYTEORDER, 0, 0, 5, DRV_ERR_INCOMPLETE},
        {"open payload", DRV_OPEN, 20, 10, 12, DRV_ERR_INCOMPLETE},
        {"write payload", DRV_WRITE, 100, 50, 12, DRV_ERR_INCOMPLETE},
    };
    for (const Case &k : cases) {
        TkFcConn *c = connect();
        int32_t h = tk_fc_open(c, path("f").c_str(), DRV_O_RDWR, 0, nullptr);
        ASSERT_GE(h, 0);
        unsigned char request[12 + 100] = {2, static_cast<unsigned char>(k.op)};
        tk_fc_put_word(c, request + 4, k.arg);
        tk_fc_put_word(c, request + 8, h);
        ASSERT_EQ(send(c->sock, request, k.header + k.sent, 0), static_cast<ssize_t>(k.header + k.sent));
        shutdown(c->sock, SHUT_WR);
        EXPECT_EQ(tk_fc_recv_reply(c), k.status) << k.what;
        EXPECT_TRUE(closedByServer(c)) << k.what;
    }
    TkFcConn *b = connect();
    EXPECT_EQ(tk_fc_byteorder(b), kNativeOrder);
}

TEST_F(AccessServerTest, StalledPeerHoldsOthersOnlyUntilTheTimeout)
{
    TkFcConn *stalled = connect();
    TkFcConn *other = connect();
    unsigned char partial[5] = {2, DRV_BYTEORDER};
    ASSERT_EQ(send(stalled->sock, partial, sizeof partial, 0), 5);
    // Answered at once; the stalled request is given up at its deadline.
    EXPECT_EQ(tk_fc_byteorder(other), kNativeOrder);
    EXPECT_EQ(tk_fc_recv_reply(stalled), DRV_ERR_INCOMPLETE);
    EXPECT_TRUE(closedByServer(stalled));
}

// Sends bytes one at a time, gapMs apart, until all are sent or the server
// has closed the connection; returns how many went.
size_t trickle(int sock, const std::string &bytes, int gapMs)
{
    size_t sent = 0;
    for (char b : bytes) {
        if (send(sock, &b, 1, MSG_NOSIGNAL) != 1)
            break;
        sent++;
        // A closed connection shows as readable: stop there.
        struct pollfd p = {sock, POLLIN, 0};
        if (poll(&p, 1, gapMs) > 0)
            break;
    }
    return sent;
}

TEST_F(AccessServerTest, HalfSentAndTrickledRequestsHoldUpNobody)
{
    writeFile(path("f"), "data");
    TkFcConn *half = connect();
    TkFcConn *slowTrickle = connect();
    TkFcConn *fastTrickle = connect();
    TkFcConn *other = connect();
    // "Answered within a second" with room for a loaded machine, and well
    // below the 10 seconds that a request may take to arrive.
    struct timeval fiveSeconds = {5, 0};
    setsockopt(other->sock, SOL_SOCKET, SO_RCVTIMEO, &fiveSeconds, sizeof fiveSeconds);

    unsigned char partial[5] = {2, DRV_BYTEORDER};
    ASSERT_EQ(send(half->sock, partial, sizeof partial, 0), 5);

    // A header at one byte every 2 seconds: each byte comes well within 10
    // seconds of the one before, the whole header does not.
    std::string header(DRV_REQUEST_SIZE, '\0');
    header[0] = 2;
    header[1] = DRV_BYTEORDER;
    size_t slowSent = 0;
    std::thread slow([&] { slowSent = trickle(slowTrickle->sock, header, 2000); });

    // A whole DRV_OPEN at one byte every 50 ms: in before its deadline.
    std::string p = path("f");
    std::string open(DRV_REQUEST_SIZE + DRV_OPEN_WORDS_SIZE, '\0');
    unsigned char *o = reinterpret_cast<unsigned char *>(open.data());
    o[0] = 2;
    o[1] = DRV_OPEN;
    tk_fc_put_word(fastTrickle, o + 4, static_cast<int32_t>(p.size()));
    tk_fc_put_word(fastTrickle, o + DRV_REQUEST_SIZE, DRV_O_RDONLY);
    open += p;
    std::thread fast([&] { trickle(fastTrickle->sock, open, 50); });

    // Meanwhile the other connection is served, request after request.
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(tk_fc_byteorder(other), kNativeOrder) << "request " << i;
        usleep(200000);
    }
    fast.join();
    int32_t h = tk_fc_recv_reply(fastTrickle);
    EXPECT_GE(h, 0);
    unsigned char size[4];
    ASSERT_EQ(tk_fc_recv_bytes(fastTrickle, size, 4), 0);
    EXPECT_EQ(tk_fc_get_word(fastTrickle, size), 4);

    EXPECT_EQ(tk_fc_recv_reply(half), DRV_ERR_INCOMPLETE);
    EXPECT_TRUE(closedByServer(half));
    // The trickled header was given up as a whole, before its last byte.
    EXPECT_EQ(tk_fc_recv_reply(slowTrickle), DRV_ERR_INCOMPLETE);
    EXPECT_TRUE(closedByServer(slowTrickle));
    slow.join();
    EXPECT_LT(slowSent, header.size());
    EXPECT_EQ(tk_fc_byteorder(other), kNativeOrder);
}

void resetConnection(TkFcConn *c)
{
    struct linger hard = {1, 0};
    setsockopt(c->sock, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    tk_fc_disconnect(c);
}

TEST_F(AccessServerTest, ResetPeerDoesNotEndTheServer)
{
    // Reset between requests: the server's read fails, and the reply it
    // still attempts goes to a broken connection.
    TkFcConn *a = connect();
    resetConnection(a);

    // Reset while read data is owed.
    const size_t size = kLargeRead;
    writeFile(path("big"), patterned(size));
    TkFcConn *b = connect("127.0.0.1", 4096);
    int32_t h = tk_fc_open(b, path("big").c_str(), DRV_O_RDONLY, 0, nullptr);
    ASSERT_GE(h, 0);
    ASSERT_EQ(tk_fc_send_request(b, 2, DRV_READ, static_cast<int32_t>(size), h, nullptr, 0), 0);
    ASSERT_EQ(tk_fc_recv_reply(b), static_cast<int32_t>(size));
    resetConnection(b);

    TkFcConn *c = connect();
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(tk_fc_byteorder(c), kNativeOrder);
    EXPECT_EQ(kill(server.pid, 0), 0);
}

TEST_F(AccessServerTest, InterruptSignalIsIgnored)
{
    TkFcConn *c = connect();
    ASSERT_EQ(kill(server.pid, SIGINT), 0);
    EXPECT_EQ(tk_fc_byteorder(c), kNativeOrder);
    TkFcConn *d = connect();
    EXPECT_EQ(tk_fc_byteorder(d), kNativeOrder);
}

// --- running out of descriptors ---

// The lowest descriptor number that pid has free, from /proc.
int lowestFreeDescriptor(pid_t pid)
{
    std::set<int> used;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            used.insert(atoi(e->d_name));
    closedir(d);
    int n = 0;
    while (used.count(n))
        n++;
    return n;
}

// CPU seconds that pid has used, from /proc.
double cpuSeconds(pid_t pid)
{
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    // After the command: state, then fields 4 to 13, then utime and stime.
    unsigned long utime = 0, stime = 0;
    if (sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
               &stime) != 2)
        return -1;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TEST_F(AccessServerTest, OutOfDescriptorsKeepsServingWithoutSpinning)
{
    writeFile(path("f"), "data");
    TkFcConn *admitted = connect();
    ASSERT_EQ(tk_fc_byteorder(admitted), kNativeOrder);
    struct timeval fiveSeconds = {5, 0};
    setsockopt(admitted->sock, SOL_SOCKET, SO_RCVTIMEO, &fiveSeconds, sizeof fiveSeconds);

    // Hold the server to the descriptors it has now.
    struct rlimit old;
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, nullptr, &old), 0);
    int lowest = lowestFreeDescriptor(server.pid);
    ASSERT_GT(lowest, 0);
    struct rlimit tight = {static_cast<rlim_t>(lowest), old.rlim_max};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &tight, nullptr), 0);

    // A new client is queued (its accept fails), and asks at once.
    TkFcConn waiting;
    waiting.sock = raw_connect(server.port, "127.0.0.1");
    ASSERT_GE(waiting.sock, 0);
    ASSERT_EQ(tk_fc_send_request(&waiting, 2, DRV_BYTEORDER, 0, 0, nullptr, 0), 0);

    // The admitted connection is served throughout, and the server does
    // not spin on the listener meanwhile.
    usleep(300000);
    double before = cpuSeconds(server.pid);
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(tk_fc_byteorder(admitted), kNativeOrder) << i;
        ASSERT_EQ(tk_fc_open(admitted, path("f").c_str(), DRV_O_RDONLY, 0, nullptr), -EMFILE) << i;
        usleep(100000);
    }
    double used = cpuSeconds(server.pid) - before;
    EXPECT_LT(used, 0.25) << "the server spun for " << used << " s of CPU in 2 s";
    std::string err = access_server_stderr(server);
    size_t first = err.find("Unable to accept a connection");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("Unable to accept a connection", first + 1), std::string::npos)
        << "reported more than once";

    // Once descriptors are free again the queued client and a fresh one
    // are served.
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &old, nullptr), 0);
    EXPECT_EQ(tk_fc_recv_reply(&waiting), kNativeOrder);
    tk_fc_disconnect(&waiting);
    TkFcConn *fresh = connect();
    EXPECT_EQ(tk_fc_byteorder(fresh), kNativeOrder);
    EXPECT_EQ(tk_fc_byteorder(admitted), kNativeOrder);
}

// --- descriptors past the select sets ---

class CrowdedServerTest : public ::testing::Test {
protected:
    void TearDown() override { access_server_stop(&server); }
    AccessServer server;
};

TEST_F(CrowdedServerTest, DescriptorsPastTheSetsAreRefused)
{
    // The server starts with every descriptor up to 1021 in use: its first
    // connection gets 1022, its first file 1023, and nothing later fits.
    ASSERT_TRUE(access_server_start(&server, "127.0.0.1:0", 1021));
    TkFcConn a;
    a.sock = raw_connect(server.port, "127.0.0.1");
    ASSERT_GE(a.sock, 0);
    ASSERT_EQ(tk_fc_byteorder(&a), kNativeOrder);
    int32_t first = tk_fc_open(&a, "/etc/hostname", DRV_O_RDONLY, 0, nullptr);
    if (first < 0)
        first = tk_fc_open(&a, "/etc/passwd", DRV_O_RDONLY, 0, nullptr);
    EXPECT_EQ(first, 1023);
    EXPECT_EQ(tk_fc_open(&a, "/etc/passwd", DRV_O_RDONLY, 0, nullptr), -EMFILE);

    int b = raw_connect(server.port, "127.0.0.1");
    ASSERT_GE(b, 0);
    EXPECT_TRUE(raw_at_eof(b));
    close(b);
    EXPECT_NE(access_server_stderr(server).find("too many connections"), std::string::npos);
    EXPECT_EQ(tk_fc_byteorder(&a), kNativeOrder);
    tk_fc_disconnect(&a);
}

} // namespace
