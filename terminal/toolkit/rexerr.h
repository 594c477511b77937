// The error codes of rex error replies, read back on the terminal side: the
// host sends its own error numbers translated into the terminal's codes;
// here each code is turned into this machine's errno and its text.
#pragma once

#include <cstddef>

// This machine's errno for a peer error code, or 0 when the code names no
// error this side knows.
int rexerr_local(long code);

// A readable text for a peer error code: the local error's text, or a
// description of codes that stand for something else, or the bare code.
// Writes at most cap bytes (NUL included) into buf and returns buf.
const char *rexerr_text(long code, char *buf, size_t cap);
