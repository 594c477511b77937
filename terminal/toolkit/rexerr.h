// The error codes of rex error replies, read back on the terminal side as
// text. The code-to-errno map is the wire's (rex_errno_of_code in
// rex_wire.h), shared with the host that fills the replies.
#pragma once

#include <cstddef>

// A readable text for a peer error code: the local error's text, or a
// description of codes that stand for something else, or the bare code.
// Writes at most cap bytes (NUL included) into buf and returns buf.
const char *tk_rexerr_text(long code, char *buf, size_t cap);
