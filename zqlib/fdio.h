// Reading and writing whole buffers on descriptors, and the monotonic
// millisecond clock their deadlines are counted in. No X: every socket
// path of the system goes through here, on the host and the terminal side,
// in the tests and the benchmarks alike.
#pragma once

#include <cstddef>
#include <sys/types.h>

// No deadline: wait as long as the descriptor itself does (a blocking one
// until it is ready, one with receive or send timeouts until they expire).
constexpr long long ZQ_NO_DEADLINE = -1;

// Milliseconds of the monotonic clock, for deadlines and intervals.
long long ZqNowMs(void);

// Reads until n bytes are in, the stream ends or reading fails, waiting no
// later than deadline (a ZqNowMs value, or ZQ_NO_DEADLINE). An interrupted
// call is made again. Returns the count read: n, or fewer when the stream
// ended first; -1 when reading failed or the deadline passed (errno then
// says which: ETIMEDOUT for the deadline).
ssize_t ZqReadFull(int fd, void *buf, size_t n, long long deadline);

// Exactly n bytes: true when all of them came.
bool ZqReadExact(int fd, void *buf, size_t n, long long deadline);

// Writes all n bytes, as for ZqReadFull. A socket whose peer is gone fails
// with EPIPE instead of raising SIGPIPE. True when all of them went.
bool ZqWriteAll(int fd, const void *buf, size_t n, long long deadline);
