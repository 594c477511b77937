/*
 * Prints a failed fuzz check's printf-style message to standard error, then aborts the process.
 */
#include "input.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void fuzz_fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // The leading newline keeps the message off any partly written line of earlier output.
    fputs("\nFUZZ CHECK FAILED: ", stderr);
    vfprintf(stderr, format, args);
    fputs("\n", stderr);
    va_end(args);
    // Aborting raises SIGABRT, so the fuzzer records the current input as a crash.
    abort();
}
