// icaform: run by a web server for a form posted to it, writes the form's
// fields as an application/x-ica launch document on standard output.
// It writes nothing on standard error; the exit status is 0 when the whole
// document was written and 1 when writing it failed.
#include "convert.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

// Standard input one byte per read, so that nothing beyond the form is
// taken from the web server's stream.
int stdin_next(void *)
{
    unsigned char c;
    for (;;) {
        ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r == 1)
            return c;
        if (r < 0 && errno == EINTR)
            continue;
        return -1;
    }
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
