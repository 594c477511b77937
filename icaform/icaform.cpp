// icaform: run by a web server for a form posted to it, writes the form's
// fields as an application/x-ica launch document on standard output.
// It writes nothing on standard error; the exit status is 0 when the whole
// document was written and 1 when writing it failed.
#include "convert.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

namespace {

// How long the byte after a final carriage return is waited for. A web
// server writes the body in one go, so a line feed that belongs to it is
// there at once; one that keeps the input open after the body must not
// hold the answer up for long.
constexpr int kFollowingByteMs = 100;

// Standard input, read in blocks: one read() brings in what the web
// server has written so far, and the conversion still takes it byte by
// byte, stopping at the announced length. Bytes read beyond the form are
// never used; no one else reads this descriptor.
struct StdinBuffer {
    unsigned char bytes[4096];
    size_t pos = 0;   // next byte to hand out
    size_t len = 0;   // bytes held
};

StdinBuffer stdinBuffer;   // filled and drained only by the two readers below

// Refills the buffer; false at the end of the input or on an error.
bool stdin_fill(StdinBuffer *b)
{
    for (;;) {
        ssize_t n = read(STDIN_FILENO, b->bytes, sizeof b->bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        b->pos = 0;
        b->len = static_cast<size_t>(n);
        return true;
    }
}

int stdin_next(void *)
{
    StdinBuffer *b = &stdinBuffer;
    if (b->pos == b->len && !stdin_fill(b))
        return -1;
    return b->bytes[b->pos++];
}

int stdin_next_soon(void *ctx)
{
    StdinBuffer *b = &stdinBuffer;
    if (b->pos < b->len)
        return b->bytes[b->pos++];
    // A file or a closed pipe answers at once (with its byte or its end);
    // an open pipe with nothing in it is given the short wait.
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, kFollowingByteMs);
    while (r < 0 && errno == EINTR);
    if (r == 0)
        return icaNotYet;
    return stdin_next(ctx);
}

bool stdout_write(void *, const char *data, size_t len)
{
    return fwrite(data, 1, len, stdout) == len;
}

} // namespace

int main()
{
    IcaSource in = {stdin_next, nullptr, stdin_next_soon};
    IcaSink out = {stdout_write, nullptr};
    bool written = ica_convert(getenv("CONTENT_LENGTH"), in, out);
    if (fflush(stdout) != 0 || ferror(stdout))
        written = false;
    return written ? 0 : 1;
}
