// The terminal side of the host's file access protocol: a TCP connection
// made from the terminal's own address to the port that dorv published,
// and one function per request. Words go in the host's byte order, which
// tk_fc_byteorder learns first.
#pragma once

#include "drv_wire.h"

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

struct TkFcConn {
    int sock = -1;                      // connection to the host's file access server
    DrvOrder order = DRV_LITTLE_ENDIAN; // the host's byte order, from DRV_BYTEORDER
    // Set once the connection can serve no more requests: a reply whose
    // status closes it on the server's side (drv_status_closes), or no
    // complete reply. Every request after that fails with TK_FC_ERR_LINK
    // without being sent; tk_fc_connect clears it.
    bool closed = false;
};

// Status returned when no complete reply came (connection closed, timed
// out, or a reply that breaks the protocol). Any other negative status is
// the host's own (-errno, -1, or one of the server's error codes).
constexpr int32_t TK_FC_ERR_LINK = INT32_MIN;

// The IPv4 address (host byte order, first octet most significant) named
// by the host part of an X display name: dotted, or resolved. Returns 0,
// or -1 when the host part is empty, too long or does not resolve.
int tk_fc_display_address(const char *display, uint32_t *address);

// Connects to host:port (host byte order) from localAddress (host byte
// order; 0 lets the system choose), then learns the host's byte order.
// Returns 0, or -1 with errno set.
int tk_fc_connect(TkFcConn *conn, uint32_t host, int port, uint32_t localAddress);
// The same, with every step on the connection (the connect, the byte
// order exchange, every later send and receive) given up after timeoutMs
// (0: never); a host that does not answer in time gives ETIMEDOUT (or
// EINPROGRESS, for a connect that did not complete).
int tk_fc_connect_within(TkFcConn *conn, uint32_t host, int port, uint32_t localAddress,
                      int timeoutMs);
void tk_fc_disconnect(TkFcConn *conn);

// Each returns the reply's status (see TK_FC_ERR_LINK). Ops, open flags and
// the status record are the protocol's own (drv_wire.h).
int32_t tk_fc_byteorder(TkFcConn *conn);
int32_t tk_fc_open(TkFcConn *conn, const char *path, int32_t flags, int32_t mode, int32_t *size);
int32_t tk_fc_close(TkFcConn *conn, int32_t handle);
int32_t tk_fc_read(TkFcConn *conn, int32_t handle, void *buf, int32_t count);
int32_t tk_fc_write(TkFcConn *conn, int32_t handle, const void *buf, int32_t count);
int32_t tk_fc_lseek(TkFcConn *conn, int32_t handle, int32_t offset);
int32_t tk_fc_ftruncate(TkFcConn *conn, int32_t handle, int32_t length);
int32_t tk_fc_fsync(TkFcConn *conn, int32_t handle);
int32_t tk_fc_fchmod(TkFcConn *conn, int32_t handle, int32_t mode);
int32_t tk_fc_setfd(TkFcConn *conn, int32_t handle, int32_t flags);
int32_t tk_fc_fstat(TkFcConn *conn, int32_t handle, DrvStat *st);
// Next entry of the connection's directory stream: name receives it
// (NUL-terminated, cut to cap - 1 bytes), *length its full length, or -1
// at the end of the directory.
int32_t tk_fc_readdir(TkFcConn *conn, char *name, size_t cap, int32_t *length);
int32_t tk_fc_rewinddir(TkFcConn *conn);

// The raw exchange, for callers that build unusual requests: send one
// request header and payload (0 or TK_FC_ERR_LINK), read one reply header
// (its status, or TK_FC_ERR_LINK), read n bytes that follow a reply. Only a
// missing reply marks the connection closed here: the op is the caller's.
int32_t tk_fc_send_request(TkFcConn *conn, int version, int op, int32_t arg, int32_t handle,
                        const void *payload, size_t length);
int32_t tk_fc_recv_reply(TkFcConn *conn);
int32_t tk_fc_recv_bytes(TkFcConn *conn, void *buf, size_t n);
// Words in the host's byte order.
void tk_fc_put_word(const TkFcConn *conn, unsigned char *p, int32_t value);
int32_t tk_fc_get_word(const TkFcConn *conn, const unsigned char *p);

// ---- Pipelined use of one connection, for callers that keep requests
// in flight (a file system's open files). Replies come in the order the
// requests were sent; each *_send is paired with its *_reply in that
// order.

// A close of handle sent without waiting, and its reply read later (the
// status; TK_FC_ERR_LINK, also when the status closes the connection).
int32_t tk_fc_close_send(TkFcConn *conn, int32_t handle);
int32_t tk_fc_close_reply(TkFcConn *conn);

// Sends a seek of handle to offset and a write of count bytes there,
// without waiting for the replies. 0, or TK_FC_ERR_LINK.
int32_t tk_fc_write_at_send(TkFcConn *conn, int32_t handle, int32_t offset, const void *buf,
                         int32_t count);
// The same for count bytes waiting in a pipe: they go from the pipe to the
// connection without a copy here. 0, or TK_FC_ERR_LINK (the pipe may then
// hold the rest).
int32_t tk_fc_write_at_send_pipe(TkFcConn *conn, int32_t handle, int32_t offset, int pipe,
                              int32_t count);
// Reads the two replies of one tk_fc_write_at_send(offset): the write's
// status (bytes written, or the host's failure); -EIO when the seek did
// not reach offset (the write then went elsewhere); TK_FC_ERR_LINK.
int32_t tk_fc_write_at_reply(TkFcConn *conn, int32_t offset);
// Reads up to count bytes at offset in one round trip: the seek, when
// seek is set (the handle's position is elsewhere), travels with the
// read. The number of bytes read, -EIO when the seek did not reach
// offset, the host's failure, or TK_FC_ERR_LINK.
int32_t tk_fc_read_at(TkFcConn *conn, int32_t handle, int32_t offset, void *buf, int32_t count,
                   bool seek);

// A byte order query sent without waiting, and its answer read later: a
// watcher's probe of whether the server still answers. 0 or the reply's
// status; TK_FC_ERR_LINK.
int32_t tk_fc_probe_send(TkFcConn *conn);
int32_t tk_fc_probe_reply(TkFcConn *conn);

// The status of count host paths in two round trips: every path opened
// without a status query, requests pipelined; then every handle that
// opened queried and closed, pipelined too. status[i]: 0 with st[i]
// filled, the host's failure of the open or the query, -ENAMETOOLONG for
// a path the protocol cannot carry (not sent), or TK_FC_ERR_LINK when no
// answer came. Returns how many paths, from the first, had their open
// answered: fewer than count when the connection broke or the server
// closed it (conn->closed is then set); the rest are for another
// connection.
size_t tk_fc_stat_paths(TkFcConn *conn, const char *const *paths, size_t count, DrvStat *st,
                     int32_t *status);
// Up to count entries of the connection's open directory stream in one
// round trip (count requests pipelined: past the end the server keeps
// answering "no more"). Their names are added to names in order, "." and
// ".." among them; *end is set when the end or a failure came. 0, or the
// first failure (the host's, or TK_FC_ERR_LINK).
int32_t tk_fc_readdir_many(TkFcConn *conn, size_t count, std::vector<std::string> *names, bool *end);
