// Encoding and decoding of the file access protocol's headers, payload
// words and status record (see drv_wire.h for which side uses which).
#include "drv_wire.h"

#include <cstring>

namespace {

uint32_t swapped(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

} // namespace

DrvOrder drv_native_order(void)
{
    // The first byte in memory of 0xCDAE: 0xAE on a host that stores the
    // least significant byte first.
    const uint16_t probe = 0xCDAE;
    unsigned char first;
    memcpy(&first, &probe, 1);
    return first == 0xAE ? DRV_LITTLE_ENDIAN : DRV_BIG_ENDIAN;
}

int32_t drv_get_word(DrvOrder order, const unsigned char *p)
{
    int32_t v = ZqGetNative32(p);
    if (order == drv_native_order())
        return v;
    return static_cast<int32_t>(swapped(static_cast<uint32_t>(v)));
}

void drv_put_word(DrvOrder order, unsigned char *p, int32_t value)
{
    if (order != drv_native_order())
        value = static_cast<int32_t>(swapped(static_cast<uint32_t>(value)));
    ZqPutNative32(p, value);
}

bool drv_take_word(ZqCursor *c, DrvOrder order, int32_t *value)
{
    const unsigned char *p;
    if (!ZqTakeBytes(c, 4, &p))
        return false;
    *value = drv_get_word(order, p);
    return true;
}

// --- the server's half ---

bool drv_decode_request(const unsigned char *bytes, size_t length, DrvRequest *req)
{
    ZqCursor c = ZqCursorOf(bytes, length);
    unsigned char version, op;
    const unsigned char *reserved;
    int32_t arg, handle;
    if (!ZqTakeU8(&c, &version) || !ZqTakeU8(&c, &op) || !ZqTakeBytes(&c, 2, &reserved) ||
        !ZqTakeNative32(&c, &arg) || !ZqTakeNative32(&c, &handle))
        return false;
    req->version = static_cast<int8_t>(version);
    req->op = static_cast<int8_t>(op);
    req->arg = arg;
    req->handle = handle;
    return true;
}

int32_t drv_check_request(const DrvRequest &req)
{
    if (req.version >= DRV_VERSION_LIMIT)
        return DRV_ERR_VERSION;
    if (req.op < DRV_OPEN || req.op > DRV_REWINDDIR)
        return -1;
    return 0;
}

// The server ends a request's handling with -1 (and so the connection)
// exactly where these statuses go out: a refused header, an open or status
// query whose failure was -1, every failed read, and a write whose payload
// did not arrive; a failed write of a complete payload is answered and the
// connection kept.
bool drv_status_closes(int op, int32_t status)
{
    if (status >= 0)
        return false;
    if (status == DRV_ERR_INCOMPLETE || status == DRV_ERR_VERSION)
        return true;
    switch (op) {
    case DRV_READ:
        return true;
    case DRV_WRITE:
        return status != -1;
    case DRV_OPEN:
    case DRV_FSTAT:
    case DRV_READDIR:
        return status == -1;
    default:
        return status == -1 && (op < DRV_OPEN || op > DRV_REWINDDIR);
    }
}

bool drv_decode_open(const unsigned char *bytes, size_t length, int32_t pathLength,
                     DrvOpenPayload *open)
{
    if (pathLength < 0 || pathLength > DRV_PATH_MAX)
        return false;
    ZqCursor c = ZqCursorOf(bytes, length);
    int32_t flags, mode;
    const unsigned char *path;
    if (!ZqTakeNative32(&c, &flags) || !ZqTakeNative32(&c, &mode) ||
        !ZqTakeBytes(&c, static_cast<size_t>(pathLength), &path))
        return false;
    // A NUL among the path bytes ends the path there.
    const void *nul = memchr(path, '\0', static_cast<size_t>(pathLength));
    size_t used = nul ? static_cast<size_t>(static_cast<const unsigned char *>(nul) - path)
                      : static_cast<size_t>(pathLength);
    open->flags = flags;
    open->mode = mode;
    open->path = std::string_view(reinterpret_cast<const char *>(path), used);
    return true;
}

void drv_encode_reply(unsigned char out[DRV_REPLY_SIZE], int32_t status)
{
    // Bytes 1 to 3 carry nothing; they go as zeros.
    out[0] = DRV_VERSION;
    out[1] = out[2] = out[3] = 0;
    ZqPutNative32(out + 4, status);
}

void drv_put_stat(unsigned char out[DRV_STAT_SIZE], const DrvStat &st)
{
    const int32_t words[DRV_STAT_SIZE / 4] = {
        st.dev, st.ino, st.mode, st.nlink, st.uid, st.gid, st.rdev,
        st.size, st.atime, st.mtime, st.ctime, st.blksize, st.blocks,
    };
    for (size_t i = 0; i < DRV_STAT_SIZE / 4; i++)
        ZqPutNative32(out + 4 * i, words[i]);
}

// --- the client's half ---

void drv_encode_request(unsigned char out[DRV_REQUEST_SIZE], DrvOrder order, const DrvRequest &req)
{
    out[0] = static_cast<unsigned char>(req.version);
    out[1] = static_cast<unsigned char>(req.op);
    out[2] = out[3] = 0;
    drv_put_word(order, out + 4, req.arg);
    drv_put_word(order, out + 8, req.handle);
}

void drv_encode_open_words(unsigned char out[DRV_OPEN_WORDS_SIZE], DrvOrder order,
                           int32_t flags, int32_t mode)
{
    drv_put_word(order, out, flags);
    drv_put_word(order, out + 4, mode);
}

bool drv_take_reply(ZqCursor *c, DrvOrder order, int32_t *status)
{
    // The version byte and bytes 1 to 3 carry nothing the client acts on.
    ZqCursor at = *c;
    const unsigned char *head;
    if (!ZqTakeBytes(&at, 4, &head) || !drv_take_word(&at, order, status))
        return false;
    *c = at;
    return true;
}

bool drv_take_byte_order(ZqCursor *c, DrvOrder *order)
{
    ZqCursor at = *c;
    const unsigned char *head, *status;
    if (!ZqTakeBytes(&at, 4, &head) || !ZqTakeBytes(&at, 4, &status))
        return false;
    *order = (status[0] | status[1] | status[2] | status[3]) ? DRV_BIG_ENDIAN : DRV_LITTLE_ENDIAN;
    *c = at;
    return true;
}

bool dorvDrv_takeStat(ZqCursor *c, DrvOrder order, DrvStat *st)
{
    if (ZqRemaining(*c) < DRV_STAT_SIZE)
        return false;
    int32_t *fields[DRV_STAT_SIZE / 4] = {
        &st->dev, &st->ino, &st->mode, &st->nlink, &st->uid, &st->gid, &st->rdev,
        &st->size, &st->atime, &st->mtime, &st->ctime, &st->blksize, &st->blocks,
    };
    for (int32_t *field : fields)
        drv_take_word(c, order, field);
    return true;
}
