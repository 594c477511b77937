// The stand-ins for the host calls of the remote call handlers; see
// fake_host.h. This file is not built with host_calls.h, so the few real
// calls it makes (gmtime_r, which only computes) are the real ones.
#include "fake_host.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

std::vector<HostCall> hostCalls;
std::vector<unsigned char> hostPacket;
FuzzInput hostAnswers;
struct sigaction fakeSigchld;
std::string hostRuleBroken;
jmp_buf childExit;
bool childExitArmed;

namespace {

// Errors the stand-ins fail with, and the peer's code for each.
struct ErrorCode {
    int error;
    int peer;
};
const ErrorCode errorCodes[] = {
    {ENOENT, 2},        {EACCES, 13}, {EEXIST, 17},  {ENOTDIR, 20}, {EINVAL, 22},
    {ENAMETOOLONG, 63}, {ELOOP, 62},  {EROFS, 30},   {ENOSPC, 28},  {EIO, 5},
    {EAGAIN, 11},       {ENOMEM, 12}, {ECHILD, 10},  {EINTR, 4},    {ERANGE, 34},
    {EPERM, 1},         {EXDEV, 18},  {ENOTEMPTY, 66}, {ESTALE, 70}, {EBUSY, 16},
    {EOVERFLOW, 91},    {0, 91},
};
const size_t errorCount = sizeof errorCodes / sizeof errorCodes[0];

// The answer byte: below 128 the call succeeds, else it fails with an
// error from the table. No answer left means success.
bool fails(uint8_t answer, int *error)
{
    // Answers 0 to 127 succeed; 128 to 255 pick an entry by answer % 22, so 128 gives ESTALE, 200
    // gives EEXIST, and 131 picks the last entry, a failure with error 0.
    if (answer < 128)
        return false;
    *error = errorCodes[answer % errorCount].error;
    return true;
}

HostCall &record(const char *name)
{
    hostCalls.push_back(HostCall{});
    HostCall &c = hostCalls.back();
    c.name = name;
    return c;
}

// A string argument: it and its NUL must lie inside the request packet.
void take_string(HostCall &c, const char *s)
{
    FUZZ_CHECK(s != nullptr, "%s: null string argument", c.name.c_str());
    size_t n = strlen(s);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(s);
    auto it = std::search(hostPacket.begin(), hostPacket.end(), b, b + n + 1);
    FUZZ_CHECK(it != hostPacket.end(), "%s: string argument \"%.40s\" is not a string of the request",
               c.name.c_str(), s);
    c.strings.push_back(std::string(s, n));
}

long finish(HostCall &c, long result, int error)
{
    c.result = result;
    c.error = error;
    if (result == -1)
        errno = error;
    return result;
}

// The usual answer of a call that succeeds (0) or fails (-1).
int plain_answer(HostCall &c)
{
    int error = 0;
    if (fails(fuzz_u8(&hostAnswers), &error))
        return static_cast<int>(finish(c, -1, error));
    return static_cast<int>(finish(c, 0, 0));
}

void sigchld_must_be_default(const char *name)
{
    // Only the first broken rule is kept, so the harness reports the earliest offending call.
    if (fakeSigchld.sa_handler != SIG_DFL && hostRuleBroken.empty())
        hostRuleBroken = std::string(name) + " ran while SIGCHLD was not at its default action";
}

// A text of the given length from a fill byte, or the default when the
// answer says so (0xFF or none left).
std::string take_text(const char *dflt)
{
    // One byte sets the length as twice its value, 0 to 508 characters. For example, 3 and then
    // 'q' give "qqqqqq". A zero fill becomes 'z', so the text never holds a NUL and can be used as
    // a C string.
    uint8_t k = fuzz_u8(&hostAnswers, 0xFF);
    if (k == 0xFF)
        return dflt;
    char fill = static_cast<char>(fuzz_u8(&hostAnswers, 'a'));
    if (fill == 0)
        fill = 'z';
    return std::string(size_t(k) * 2, fill);
}

// pwEntry points into these strings, so its pointers stay good until the next passwd lookup
// overwrites them, the same lifetime as the static result of the real calls.
std::string pwName, pwPasswd, pwGecos, pwDir, pwShell;
struct passwd pwEntry;

void put_field(std::vector<unsigned char> &out, const std::string &s)
{
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
}

// Big-endian. For example, 1000 becomes 00 00 03 E8.
void put_be32(std::vector<unsigned char> &out, uint32_t v)
{
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

struct passwd *passwd_answer(HostCall &c)
{
    int error = 0;
    // On failure the recorded result is 0, standing for the null pointer. The harness tests this
    // value to expect an error reply with the peer's code.
    if (fails(fuzz_u8(&hostAnswers), &error)) {
        finish(c, 0, error);
        errno = error;
        return nullptr;
    }
    // The draw order is five texts, then uid, then gid. The answer bytes must follow this order to
    // steer a given field.
    pwName = take_text("user");
    pwPasswd = take_text("x");
    pwGecos = take_text("A User");
    pwDir = take_text("/home/user");
    pwShell = take_text("/bin/sh");
    pwEntry = passwd{};
    pwEntry.pw_name = pwName.data();
    pwEntry.pw_passwd = pwPasswd.data();
    pwEntry.pw_uid = fuzz_be32(&hostAnswers, 1000);
    pwEntry.pw_gid = fuzz_be32(&hostAnswers, 100);
    pwEntry.pw_gecos = pwGecos.data();
    pwEntry.pw_dir = pwDir.data();
    pwEntry.pw_shell = pwShell.data();
    // The record the reply must carry: name, password, user and group ids,
    // empty ageing and comment, gecos, home, shell.
    put_field(c.data, pwName);
    put_field(c.data, pwPasswd);
    put_be32(c.data, pwEntry.pw_uid);
    put_be32(c.data, pwEntry.pw_gid);
    put_field(c.data, "");
    put_field(c.data, "");
    put_field(c.data, pwGecos);
    put_field(c.data, pwDir);
    put_field(c.data, pwShell);
    // The result 1 stands for the non-null pointer returned.
    finish(c, 1, 0);
    return &pwEntry;
}

void record_exec(HostCall &c, const char *path, char *const argv[])
{
    take_string(c, path);
    FUZZ_CHECK(argv != nullptr, "%s: null argument vector", c.name.c_str());
    // Kept so that check_child can free the vector the child built.
    c.argvPointer = const_cast<char **>(argv);
    for (size_t i = 0; argv[i] != nullptr; i++) {
        // Stops a vector with no terminating null before the scan runs past any sensible length: a
        // packet of n bytes cannot hold more than n + 1 strings.
        FUZZ_CHECK(i <= hostPacket.size(), "%s: argument vector longer than the request", c.name.c_str());
        take_string(c, argv[i]);
        c.argv.push_back(c.strings.back());
    }
    bool inChild = false;
    // The exec counts as inside a child if any earlier fork in this piece returned 0.
    for (const HostCall &h : hostCalls)
        if (h.name == "fork" && h.result == 0)
            inChild = true;
    FUZZ_CHECK(inChild, "%s outside a child process", c.name.c_str());
}

} // namespace

// The first match wins. Error 0, EOVERFLOW and any error not in the table all give 91.
int host_peer_code(int error)
{
    for (const ErrorCode &e : errorCodes)
        if (e.error == error)
            return e.peer;
    return 91;
}

void fake_host_reset(void)
{
    // Swapping with empty objects releases their storage, not just their contents, so nothing
    // allocated by one input stays held into the next.
    std::vector<HostCall>().swap(hostCalls);
    std::vector<unsigned char>().swap(hostPacket);
    hostAnswers = FuzzInput{nullptr, nullptr};
    std::string().swap(hostRuleBroken);
    for (std::string *f : {&pwName, &pwPasswd, &pwGecos, &pwDir, &pwShell})
        std::string().swap(*f);
    fakeSigchld = {};
    childExitArmed = false;
}

extern "C" {

int fake_system(const char *command)
{
    HostCall &c = record("system");
    take_string(c, command);
    sigchld_must_be_default("system");
    int error = 0;
    if (fails(fuzz_u8(&hostAnswers), &error))
        return static_cast<int>(finish(c, -1, error));
    // The exit status is a signed big-endian word that defaults to 0. For example, the answers 05
    // 00 00 01 00 give a successful system returning 256.
    return static_cast<int>(finish(c, static_cast<int32_t>(fuzz_be32(&hostAnswers, 0)), 0));
}

pid_t fake_fork(void)
{
    HostCall &c = record("fork");
    uint8_t answer = fuzz_u8(&hostAnswers);
    int error = 0;
    if (fails(answer, &error))
        return static_cast<pid_t>(finish(c, -1, error));
    // Only the harness that can catch the child's exit gets a child.
    if (answer >= 120 && childExitArmed)
        return static_cast<pid_t>(finish(c, 0, 0));
    // The pid is 100 plus a 16-bit answer. It is 4342 when the answers are used up and at most
    // 65635.
    return static_cast<pid_t>(finish(c, 100 + fuzz_be16(&hostAnswers, 4242), 0));
}

int fake_execv(const char *path, char *const argv[])
{
    HostCall &c = record("execv");
    record_exec(c, path, argv);
    // Every exec fails with ENOENT and never replaces the process, so the child goes on to report
    // on fd 2 and call _exit, which check_child expects.
    return static_cast<int>(finish(c, -1, ENOENT));
}

int fake_execvp(const char *file, char *const argv[])
{
    HostCall &c = record("execvp");
    record_exec(c, file, argv);
    return static_cast<int>(finish(c, -1, ENOENT));
}

ssize_t fake_write(int fd, const void *buf, size_t n)
{
    HostCall &c = record("write");
    c.arg = fd;
    const unsigned char *b = static_cast<const unsigned char *>(buf);
    c.data.assign(b, b + n);
    // Consumes no answer and always writes everything.
    return finish(c, static_cast<long>(n), 0);
}

void fake__exit(int status)
{
    HostCall &c = record("_exit");
    c.arg = status;
    FUZZ_CHECK(childExitArmed, "_exit(%d) in the host program itself", status);
    // Returns into the harness's setjmp with value 1. The harness then checks the child and ends
    // the input.
    longjmp(childExit, 1);
}

pid_t fake_waitpid(pid_t pid, int *status, int options)
{
    HostCall &c = record("waitpid");
    c.arg = pid;
    // options is kept as text because the numeric slot holds the pid.
    c.strings.push_back(std::to_string(options));
    sigchld_must_be_default("waitpid");
    int error = 0;
    if (fails(fuzz_u8(&hostAnswers), &error))
        return static_cast<pid_t>(finish(c, -1, error));
    int32_t st = static_cast<int32_t>(fuzz_be32(&hostAnswers, 0));
    if (status != nullptr)
        *status = st;
    // The status is stored in host byte order; the harness copies it back with memcpy.
    c.data.assign(reinterpret_cast<unsigned char *>(&st), reinterpret_cast<unsigned char *>(&st) + sizeof st);
    // A positive pid is echoed back. Otherwise the reaped pid is 100 plus a 16-bit answer, 107
    // when the answers run out.
    return static_cast<pid_t>(finish(c, pid > 0 ? pid : 100 + fuzz_be16(&hostAnswers, 7), 0));
}

int fake_sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
    HostCall &c = record("sigaction");
    c.arg = sig;
    FUZZ_CHECK(sig == SIGCHLD, "sigaction for signal %d", sig);
    // The old disposition is copied out before the new one is stored, so old receives what was in
    // force before this call.
    if (old != nullptr)
        *old = fakeSigchld;
    if (act != nullptr)
        fakeSigchld = *act;
    return static_cast<int>(finish(c, 0, 0));
}

uid_t fake_getuid(void)
{
    HostCall &c = record("getuid");
    uint32_t uid = fuzz_be32(&hostAnswers, 1000);
    // Never fails. The uid goes in arg, since result carries the 0 of success; the harness builds
    // the GETUID reply from arg.
    finish(c, 0, 0);
    c.arg = static_cast<long>(uid);
    return uid;
}

int fake_rename(const char *from, const char *to)
{
    HostCall &c = record("rename");
    take_string(c, from);
    take_string(c, to);
    return plain_answer(c);
}

int fake_link(const char *from, const char *to)
{
    HostCall &c = record("link");
    take_string(c, from);
    take_string(c, to);
    return plain_answer(c);
}

int fake_symlink(const char *from, const char *to)
{
    HostCall &c = record("symlink");
    take_string(c, from);
    take_string(c, to);
    return plain_answer(c);
}

int fake_truncate(const char *path, off_t length)
{
    HostCall &c = record("truncate");
    take_string(c, path);
    c.arg = static_cast<long>(length);
    return plain_answer(c);
}

int fake_access(const char *path, int mode)
{
    HostCall &c = record("access");
    take_string(c, path);
    c.arg = mode;
    return plain_answer(c);
}

int fake_rmdir(const char *path)
{
    HostCall &c = record("rmdir");
    take_string(c, path);
    return plain_answer(c);
}

int fake_mkdir(const char *path, mode_t mode)
{
    HostCall &c = record("mkdir");
    take_string(c, path);
    c.arg = static_cast<long>(mode);
    return plain_answer(c);
}

int fake_remove(const char *path)
{
    HostCall &c = record("remove");
    take_string(c, path);
    return plain_answer(c);
}

int fake_getentropy(void *buf, size_t n)
{
    HostCall &c = record("getentropy");
    c.arg = static_cast<long>(n);
    FUZZ_CHECK(n <= 256, "getentropy of %zu bytes (at most 256 can be asked for)", n);
    int error = 0;
    if (fails(fuzz_u8(&hostAnswers), &error))
        return static_cast<int>(finish(c, -1, error));
    // One answer byte seeds the draw, so that a piece's answers can carry
    // all of the hundred draws a name search may make.
    uint8_t seed = fuzz_u8(&hostAnswers);
    unsigned char *b = static_cast<unsigned char *>(buf);
    // Each byte is seed*31 + i*37 modulo 256. For example, seed 2 gives 62, 99, 136. Every draw
    // costs two answer bytes: status and seed.
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<unsigned char>(seed * 31 + i * 37);
    return static_cast<int>(finish(c, 0, 0));
}

int fake_lstat(const char *path, struct stat *st)
{
    HostCall &c = record("lstat");
    // The only call whose path is the host's own: a name being drawn.
    FUZZ_CHECK(path != nullptr, "lstat: null path");
    c.strings.push_back(path);
    uint8_t answer = fuzz_u8(&hostAnswers);
    // Used-up answers read as 0, so a name is free by default. Answers 198, 220 and 242 also give
    // ENOENT, through the table, after 128 to 191 have said the name is taken.
    if (answer < 128)
        return static_cast<int>(finish(c, -1, ENOENT));   // the name is free
    if (answer < 192) {
        memset(st, 0, sizeof *st);
        return static_cast<int>(finish(c, 0, 0));         // something has it
    }
    return static_cast<int>(finish(c, -1, errorCodes[answer % errorCount].error));
}

char *fake_getcwd(char *buf, size_t size)
{
    HostCall &c = record("getcwd");
    c.arg = static_cast<long>(size);
    int error = 0;
    if (fails(fuzz_u8(&hostAnswers), &error)) {
        finish(c, -1, error);
        return nullptr;
    }
    // The text is drawn before the size checks, so the answers consumed do not depend on size.
    std::string path = take_text("/home/user");
    // The caller promises size bytes: all of them may be written.
    if (size > 0)
        memset(buf, 0x5A, size);
    if (size == 0) {
        finish(c, -1, EINVAL);
        return nullptr;
    }
    // The default "/home/user" has 10 characters and needs size of at least 11; with size 10 the
    // call fails with ERANGE.
    if (path.size() + 1 > size) {
        finish(c, -1, ERANGE);
        return nullptr;
    }
    memcpy(buf, path.c_str(), path.size() + 1);
    c.data.assign(path.begin(), path.end());
    finish(c, 1, 0);
    return buf;
}

int fake_statvfs(const char *path, struct statvfs *st)
{
    HostCall &c = record("statvfs");
    take_string(c, path);
    int error = 0;
    if (fails(fuzz_u8(&hostAnswers), &error))
        return static_cast<int>(finish(c, -1, error));
    memset(st, 0, sizeof *st);
    // The high byte sits above a 32-bit word, so counts reach 40 bits. For example, high 1 and low
    // 0 give 4294967296.
    auto wide = [](uint32_t dflt) {
        uint64_t high = fuzz_u8(&hostAnswers, 0);
        return high << 32 | fuzz_be32(&hostAnswers, dflt);
    };
    // The draws go bsize, frsize, then five wide counts of 5 answer bytes each.
    st->f_bsize = fuzz_be32(&hostAnswers, 4096);
    st->f_frsize = fuzz_be32(&hostAnswers, 4096);
    st->f_blocks = wide(100000);
    st->f_bfree = wide(40000);
    st->f_bavail = wide(30000);
    st->f_files = wide(6000);
    st->f_ffree = wide(3000);
    // What the reply is computed from, for the harness.
    uint64_t values[7] = {st->f_bsize, st->f_frsize, st->f_blocks, st->f_bfree,
                          st->f_bavail, st->f_files, st->f_ffree};
    c.data.assign(reinterpret_cast<unsigned char *>(values), reinterpret_cast<unsigned char *>(values) + sizeof values);
    return static_cast<int>(finish(c, 0, 0));
}

ssize_t fake_readlink(const char *path, char *buf, size_t size)
{
    HostCall &c = record("readlink");
    take_string(c, path);
    c.arg = static_cast<long>(size);
    int error = 0;
    if (fails(fuzz_u8(&hostAnswers), &error))
        return finish(c, -1, error);
    std::string contents = take_text("../target");
    // The text is cut to size with no NUL added, and the count returned is the bytes copied.
    size_t n = contents.size() < size ? contents.size() : size;
    memcpy(buf, contents.data(), n);
    c.data.assign(contents.begin(), contents.begin() + long(n));
    return finish(c, static_cast<long>(n), 0);
}

struct passwd *fake_getpwent(void)
{
    HostCall &c = record("getpwent");
    return passwd_answer(c);
}

struct passwd *fake_getpwuid(uid_t uid)
{
    HostCall &c = record("getpwuid");
    c.arg = static_cast<long>(uid);
    return passwd_answer(c);
}

struct passwd *fake_getpwnam(const char *name)
{
    HostCall &c = record("getpwnam");
    // Only the name lookup has a string to check; getpwuid records its uid in arg instead.
    take_string(c, name);
    return passwd_answer(c);
}

time_t fake_time(time_t *t)
{
    HostCall &c = record("time");
    int error = 0;
    if (fails(fuzz_u8(&hostAnswers), &error))
        return static_cast<time_t>(finish(c, -1, error));
    // Mostly a plain date; a large factor makes years gmtime cannot hold.
    int64_t v = static_cast<int32_t>(fuzz_be32(&hostAnswers, 1700000000));
    if (fuzz_u8(&hostAnswers) >= 200)
        v *= 1000000000LL;
    // -1 is the failure value: a clock cannot answer it as a time.
    if (v == -1)
        v = 0;
    if (t != nullptr)
        *t = static_cast<time_t>(v);
    return static_cast<time_t>(finish(c, static_cast<long>(v), 0));
}

struct tm *fake_gmtime_r(const time_t *t, struct tm *out)
{
    HostCall &c = record("gmtime_r");
    struct tm *r = gmtime_r(t, out);
    if (r == nullptr) {
        // errno is read at once after the failure and set again after recording, because finish
        // does not set it for a result of 0.
        int error = errno;
        finish(c, 0, error);
        errno = error;
        return nullptr;
    }
    const int fields[9] = {out->tm_sec, out->tm_min, out->tm_hour, out->tm_mday, out->tm_mon,
                           out->tm_year, out->tm_wday, out->tm_yday, out->tm_isdst};
    // Nine big-endian words, 36 bytes, with negative fields in two's complement. The harness
    // expects the GMTIME reply to carry exactly these bytes.
    for (int f : fields)
        put_be32(c.data, static_cast<uint32_t>(f));
    finish(c, 1, 0);
    return r;
}

} // extern "C"
