// The host's file access protocol as it travels: ops, open flags, status
// codes, sizes, the request and reply headers, the open payload and the
// status record. The host's server (access/) and the terminal's client
// (terminal/toolkit/fileclient) both build on this and on nothing else for the
// protocol's layout. No X, no sockets: only bytes.
//
// Words are 32-bit two's complement in the byte order of the host that
// runs the server. That decides which half of this file each side uses:
// - the server decodes requests and encodes replies, always in its own
//   order (it never converts, and DRV_BYTEORDER tells the peer which order
//   that is); the functions for it take no order;
// - the client encodes requests and decodes replies, in the order it
//   learnt from DRV_BYTEORDER; the functions for it take that order.
// Each encoder sits next to the decoder that must agree with it.
//
// Every decoder reads received bytes through a bounded cursor and fails,
// without reading past the end, when the bytes are not all there.
#pragma once

#include "bytes.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

// Request ops.
enum {
    DRV_OPEN = 1,
    DRV_CLOSE = 2,
    DRV_READ = 3,
    DRV_WRITE = 4,
    DRV_LSEEK = 5,
    DRV_BYTEORDER = 6,
    DRV_FTRUNCATE = 7,
    DRV_FSYNC = 8,
    DRV_FCHMOD = 9,
    DRV_SETFD = 10,
    DRV_FSTAT = 11,
    DRV_READDIR = 12,
    DRV_REWINDDIR = 13,
};

// The flags word of a DRV_OPEN payload. The access mode is passed to the
// host unchanged; every bit not named here is ignored.
enum {
    DRV_O_RDONLY = 0,
    DRV_O_WRONLY = 1,
    DRV_O_RDWR = 2,
    DRV_O_ACCMODE = 0x3,
    DRV_O_CREAT = 0x200,
    DRV_O_TRUNC = 0x400,
    DRV_O_DIRECTORY = 0x1000,
    DRV_O_NOSTAT = 0x2000,
};

// Statuses of the protocol's own; every other negative status is -errno
// or -1 from the host's call.
enum : int32_t {
    DRV_ERR_INCOMPLETE = -0x4A0009,   // a header or open payload did not arrive in full
    DRV_ERR_VERSION = -0x4A000A,      // the request's version byte was too high
};

enum {
    DRV_REQUEST_SIZE = 12,
    DRV_REPLY_SIZE = 8,
    DRV_STAT_SIZE = 52,
    DRV_OPEN_WORDS_SIZE = 8,   // flags and mode words ahead of a DRV_OPEN path
    DRV_VERSION = 2,           // what the client sends and every reply carries
    DRV_VERSION_LIMIT = 3,     // a request with a version byte this high or higher is refused
    DRV_PATH_MAX = 4096,       // longest path length a DRV_OPEN may announce
    DRV_NAME_MAX = 4096,       // longest entry name a DRV_READDIR reply may announce
};

// The answer to DRV_BYTEORDER: the order of every word in the protocol.
enum DrvOrder { DRV_LITTLE_ENDIAN = 0, DRV_BIG_ENDIAN = 1 };

// A request header. version and op are signed bytes on the wire.
struct DrvRequest {
    int8_t version;
    int8_t op;
    int32_t arg;
    int32_t handle;
};

// The words ahead of a DRV_OPEN path, and the path up to its first NUL (or
// the whole announced length when it has none). path points into the
// decoded bytes.
struct DrvOpenPayload {
    int32_t flags;
    int32_t mode;
    std::string_view path;
};

// The status record sent after a successful DRV_FSTAT, field by field in
// wire order.
struct DrvStat {
    int32_t dev, ino, mode, nlink, uid, gid, rdev, size, atime, mtime, ctime, blksize, blocks;
};

// This host's byte order, as its server reports it.
DrvOrder drv_native_order(void);

// One word in the given order.
int32_t drv_get_word(DrvOrder order, const unsigned char *p);
void drv_put_word(DrvOrder order, unsigned char *p, int32_t value);
bool drv_take_word(ZqCursor *c, DrvOrder order, int32_t *value);

// --- the server's half: requests in, replies out, in this host's order ---

// Decodes a request header; false when fewer than DRV_REQUEST_SIZE bytes
// are given.
bool drv_decode_request(const unsigned char *bytes, size_t length, DrvRequest *req);
// 0 when the header may be carried out, else the status to refuse it with:
// DRV_ERR_VERSION for a version byte of DRV_VERSION_LIMIT or more (signed:
// 0x80 to 0xFF pass), -1 for an op outside the table.
int32_t drv_check_request(const DrvRequest &req);
// Decodes a DRV_OPEN payload that announced pathLength path bytes (0 to
// DRV_PATH_MAX); false when they are not all given.
bool drv_decode_open(const unsigned char *bytes, size_t length, int32_t pathLength,
                     DrvOpenPayload *open);
// Whether the server has closed the connection after answering op with
// status, as far as the status tells: its own codes (DRV_ERR_INCOMPLETE,
// DRV_ERR_VERSION) always; -1 after DRV_OPEN, DRV_FSTAT, DRV_READDIR or an
// op outside the table; any failure of DRV_READ; a DRV_WRITE failure other
// than -1 (its payload was cut short). A DRV_CLOSE also ends the
// connection when it closed the connection's last open handle, which its
// status cannot tell.
bool drv_status_closes(int op, int32_t status);
// The reply header with the given status.
void drv_encode_reply(unsigned char out[DRV_REPLY_SIZE], int32_t status);
// The status record.
void drv_put_stat(unsigned char out[DRV_STAT_SIZE], const DrvStat &st);

// --- the client's half: requests out, replies in, in the server's order ---

void drv_encode_request(unsigned char out[DRV_REQUEST_SIZE], DrvOrder order, const DrvRequest &req);
// The flags and mode words that start a DRV_OPEN payload; the path follows.
void drv_encode_open_words(unsigned char out[DRV_OPEN_WORDS_SIZE], DrvOrder order,
                           int32_t flags, int32_t mode);
// Takes a reply header and gives its status; false when it is not all there.
bool drv_take_reply(ZqCursor *c, DrvOrder order, int32_t *status);
// The order named by a DRV_BYTEORDER reply header, read before the order
// is known: the status is 0 or 1 in either order, so any byte set is 1.
bool drv_take_byte_order(ZqCursor *c, DrvOrder *order);
bool dorvDrv_takeStat(ZqCursor *c, DrvOrder order, DrvStat *st);
