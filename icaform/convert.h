// The form-to-document conversion of icaform, kept apart from the program's
// entry so that it can be driven with any input and its output compared
// byte for byte.
#pragma once

#include <cstddef>

// The largest form the converter accepts, in bytes after text-mode reading.
constexpr int icaFormMax = 999;
// The longest field name written, in characters before its "=".
constexpr size_t icaNameMax = 50;
// The longest field value written, in characters.
constexpr size_t icaValueMax = 51;

// What nextSoon() gives when no byte came within its short wait.
constexpr int icaNotYet = -2;

// Raw bytes of standard input: next() gives the next byte (0 to 255), or
// -1 at the end of the input or on a read error. nextSoon() is asked only
// for a byte that may lie beyond the form (the line feed after a final
// carriage return): it gives the byte if it is there or comes within a
// short wait, -1 at the end, icaNotYet otherwise. Without it next() is
// used, for sources whose bytes are all there at once.
struct IcaSource {
    int (*next)(void *ctx);
    void *ctx;
    int (*nextSoon)(void *ctx) = nullptr;
};

// Where the document goes. The bytes handed over are final (line feeds
// already turned into CR LF). write() returns false when writing failed.
struct IcaSink {
    bool (*write)(void *ctx, const char *data, size_t len);
    void *ctx;
};

// The number in text as atoi reads it: leading white space, an optional
// sign, then decimal digits up to the first other character; 0 without
// digits or without text. Numbers beyond the range of int are clamped to
// it instead of overflowing.
int ica_content_length(const char *text);

// Reads up to want bytes (want <= cap) from in, as standard input reads in
// text mode: CR LF is delivered as LF, and the byte 26 ends the input. A
// carriage return as the last wanted byte is a line feed when in.nextSoon
// finds the LF after it; otherwise it stays, and the byte looked at (if
// any) is dropped, as it lies beyond the form.
// Returns how many bytes were stored; fewer than want when the input ended.
size_t ica_read_form(IcaSource in, size_t want, char *buf, size_t cap);

// Decodes n bytes of form encoding from in into out (cap >= n: the result
// is never longer than its source). Returns the length of the result,
// which may contain any byte, zero included.
size_t ica_decode(const char *in, size_t n, char *out, size_t cap);

// Writes one "name=value" line for each field of the decoded text that has
// a value and can be written whole. Returns false when writing failed.
bool ica_write_fields(const char *text, size_t n, IcaSink out);

// The whole conversion for one request: the CGI header and section line,
// then the fields of the form announced by contentLength (the value of
// CONTENT_LENGTH, or null when it is not set) and read from in.
// Returns false when writing failed.
bool ica_convert(const char *contentLength, IcaSource in, IcaSink out);
