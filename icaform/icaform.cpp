// icaform: run by a web server for a form posted to it, writes the form's
// fields as an application/x-ica launch document on standard output.
// It writes nothing on standard error; the exit status is 0 when the whole
// document was written and 1 when writing it failed.
#include "convert.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Standard input through the C library's buffer: one read() brings in
// what the web server has written so far, and the conversion still takes
// it byte by byte, stopping at the announced length. Bytes the buffer took
// beyond the form are never used; no one else reads this stream.
int stdin_next(void *)
{
    int c = getc_unlocked(stdin);
    return c == EOF ? -1 : c;
}

bool stdout_write(void *, const char *data, size_t len)
{
    return fwrite(data, 1, len, stdout) == len;
}

} // namespace

int main()
{
    IcaSource in = {stdin_next, nullptr};
    IcaSink out = {stdout_write, nullptr};
    bool written = ica_convert(getenv("CONTENT_LENGTH"), in, out);
    if (fflush(stdout) != 0 || ferror(stdout))
        written = false;
    return written ? 0 : 1;
}
