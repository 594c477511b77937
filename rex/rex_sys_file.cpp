// Remote calls on the host's files and directories. Paths are used as the
// terminal sends them, relative ones against the host program's working
// directory.
#include "rex_sys.h"
#include "rex_sys_calls.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// Longest results a reply can carry: status, text and its NUL for a path or
// name; status, count and the bytes for a link's contents.
enum {
    REX_MAX_TEXT = REX_MAX_REPLY - 2,
    REX_MAX_LINK = REX_MAX_REPLY - 5,
};

// The common answer of the calls that only succeed or fail.
static void reply_result(int result, unsigned char *reply, int *length)
{
    if (result == -1)
        prepare_err_msg(reply, length, errno);
    else
        rex_reply_ok(reply, length);
}

void rex_sys_rename(const RexRequest *req, unsigned char *reply, int *length)
{
    reply_result(rename(req->str[0], req->str[1]), reply, length);
}

// SYSCALL_LINK makes a hard link, SYSCALL_SYMLINK a symbolic one.
void rex_sys_link(const RexRequest *req, unsigned char *reply, int *length)
{
    int r = req->call == SYSCALL_LINK ? link(req->str[0], req->str[1])
                                      : symlink(req->str[0], req->str[1]);
    reply_result(r, reply, length);
}

void rex_sys_truncate(const RexRequest *req, unsigned char *reply, int *length)
{
    reply_result(truncate(req->str[0], static_cast<off_t>(req->num[0])), reply, length);
}

void rex_sys_access(const RexRequest *req, unsigned char *reply, int *length)
{
    reply_result(access(req->str[0], req->num[0]), reply, length);
}

void rex_sys_rmdir(const RexRequest *req, unsigned char *reply, int *length)
{
    reply_result(rmdir(req->str[0]), reply, length);
}

void rex_sys_mkdir(const RexRequest *req, unsigned char *reply, int *length)
{
    reply_result(mkdir(req->str[0], static_cast<mode_t>(req->num[0])), reply, length);
}

void rex_sys_remove(const RexRequest *req, unsigned char *reply, int *length)
{
    reply_result(remove(req->str[0]), reply, length);
}

// A name in the temporary directory that names nothing yet, drawn from the
// kernel's random source; the library's tmpnam is not used because the
// linker warns about every program that calls it. As with tmpnam the file
// is not created: the terminal decides what to do with the name.
static bool temp_name(char *name, size_t size)
{
#ifdef P_tmpdir
    static const char dir[] = P_tmpdir;
#else
    static const char dir[] = "/tmp";
#endif
    static const char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; attempt++) {
        std::array<unsigned char, 10> draw;
        if (getentropy(draw.data(), draw.size()) != 0)
            return false;
        char tail[sizeof draw + 1];
        for (size_t k = 0; k < draw.size(); k++)
            tail[k] = letters[draw[k] % (sizeof letters - 1)];
        tail[draw.size()] = 0;
        int n = snprintf(name, size, "%s/rex%s", dir, tail);
        if (n < 0 || static_cast<size_t>(n) >= size)
            return false;
        struct stat st;
        if (lstat(name, &st) == -1 && errno == ENOENT)
            return true;
    }
    return false;
}

// Its failure is the status byte 0xff alone, with no error code.
void rex_sys_tmpnam(const RexRequest *, unsigned char *reply, int *length)
{
    char name[REX_MAX_TEXT + 1];
    if (!temp_name(name, sizeof name)) {
        reply[0] = REX_STATUS_ERR;
        *length = 1;
        return;
    }
    rex_encode_text(reply, length, name, strlen(name));
}

// The buffer given to getcwd is the terminal's size, but never more than a
// reply can carry: a larger size cannot change the answer except for paths
// too long to send, which then get the range error as a short buffer does.
// Sizes of 0 or below are refused.
void rex_sys_getcwd(const RexRequest *req, unsigned char *reply, int *length)
{
    int32_t size = req->num[0];
    if (size <= 0) {
        prepare_err_msg(reply, length, EINVAL);
        return;
    }
    std::array<char, REX_MAX_TEXT + 1> path;
    size_t room = static_cast<size_t>(size) < path.size() ? static_cast<size_t>(size) : path.size();
    if (getcwd(path.data(), room) == nullptr) {
        prepare_err_msg(reply, length, errno);
        return;
    }
    rex_encode_text(reply, length, path.data(), strlen(path.data()));
}

// Saturates a count to what the terminal's signed 32-bit field holds.
static uint32_t field32(unsigned long long v)
{
    return v > INT32_MAX ? static_cast<uint32_t>(INT32_MAX) : static_cast<uint32_t>(v);
}

// This host's statistics have no file-system type index and no volume or
// pack name: the type is sent as 0, which names no type, and the eight name
// bytes as NULs, an unlabelled volume. Block counts are in units of the
// fragment size here; they are converted to the block size that is sent.
void prepare_msg_from_statfs(const struct statvfs *st, unsigned char *out, int *length)
{
    unsigned long bsize = st->f_bsize != 0 ? st->f_bsize : st->f_frsize;
    unsigned long frsize = st->f_frsize != 0 ? st->f_frsize : bsize;
    auto in_blocks = [&](unsigned long long frags) -> unsigned long long {
        if (bsize == 0 || bsize == frsize)
            return frags;
        return frags / bsize * frsize + frags % bsize * frsize / bsize;
    };
    unsigned long long freeBlocks = in_blocks(st->f_bfree);

    RexStatfs record{};
    record.bsize = field32(bsize);
    record.blocks = field32(in_blocks(st->f_blocks));
    record.bfree = field32(freeBlocks);
    record.bavail = field32(freeBlocks);
    record.files = field32(st->f_files);
    record.ffree = field32(st->f_ffree);
    rex_encode_statfs(record, out);
    *length = REX_STATFS_RECORD;
}

void rex_sys_statfs(const RexRequest *req, unsigned char *reply, int *length)
{
    struct statvfs st;
    if (statvfs(req->str[0], &st) == -1) {
        prepare_err_msg(reply, length, errno);
        return;
    }
    int n;
    reply[0] = REX_STATUS_OK;
    prepare_msg_from_statfs(&st, reply + 1, &n);
    *length = 1 + n;
}

// The terminal's size bounds what is read, capped at what a reply carries.
// A link cut short because the terminal asked for fewer bytes is answered
// as readlink answers it; one cut short only by the reply's limit would
// look complete to the terminal, so it gets ENAMETOOLONG instead. Sizes of
// 0 or below are refused.
void rex_sys_readlink(const RexRequest *req, unsigned char *reply, int *length)
{
    int32_t size = req->num[0];
    if (size <= 0) {
        prepare_err_msg(reply, length, EINVAL);
        return;
    }
    // One byte more than a reply carries, to tell a link that fits from
    // one that does not.
    std::array<char, REX_MAX_LINK + 1> contents;
    size_t room = static_cast<size_t>(size) < contents.size() ? static_cast<size_t>(size)
                                                              : contents.size();
    ssize_t n = readlink(req->str[0], contents.data(), room);
    if (n == -1) {
        prepare_err_msg(reply, length, errno);
        return;
    }
    if (n > REX_MAX_LINK) {
        prepare_err_msg(reply, length, ENAMETOOLONG);
        return;
    }
    rex_encode_counted(reply, length, contents.data(), static_cast<int32_t>(n));
}
