// Conversion of a posted form into an application/x-ica document: text-mode
// reading of the form data, one decoding pass, the split into fields and
// the document's lines, every line feed sent as CR LF.
//
// What is done with input beyond what the document can carry:
// - CONTENT_LENGTH not set, 0, negative or not a number: no form data is
//   read; the document is the header and section line alone.
// - CONTENT_LENGTH above 999: the form is refused whole (nothing is read,
//   no field is written) rather than cut at some point inside a field.
// - Input that ends before CONTENT_LENGTH bytes: the bytes that did arrive
//   are the form data, as when a byte 26 ends the input.
// - A carriage return as the last announced byte: CONTENT_LENGTH counts
//   CR LF as the one line feed it becomes, so the LF after it belongs to
//   the form. It is taken when it is there or comes within a short wait;
//   a web server may keep the input open after the body, so it is not
//   waited for longer, and without it the carriage return stays.
// - A malformed escape ("%" not followed by two hexadecimal digits) is not
//   an escape: the "%" is kept as an ordinary byte and so is what follows.
// - A field with a name over 50 characters, a value over 51 characters or
//   a zero byte (from %00) in its name or value is left out whole; the
//   fields around it are written as usual. A cut name or value would put a
//   different setting into the document, and a zero byte cannot be carried
//   by its text.
// - Text with no "=" left in it is a name without a value and ends the
//   form: the name runs to the end of the text, so nothing follows it.
#include "convert.h"

#include <climits>
#include <cstring>

namespace {

// The value of one hexadecimal digit, or -1 for any other byte.
int hex_digit(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// White space as isspace() sees it in the C locale; spelled out so that
// the program's locale can never change what CONTENT_LENGTH means.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Sends len bytes of document text, each line feed as CR LF.
bool put_text(IcaSink out, const char *text, size_t len)
{
    size_t start = 0;
    for (size_t i = 0; i < len; i++) {
        if (text[i] != '\n')
            continue;
        if (i > start && !out.write(out.ctx, text + start, i - start))
            return false;
        if (!out.write(out.ctx, "\r\n", 2))
            return false;
        start = i + 1;
    }
    if (len > start && !out.write(out.ctx, text + start, len - start))
        return false;
    return true;
}

bool put_string(IcaSink out, const char *text)
{
    return put_text(out, text, strlen(text));
}

} // namespace

int ica_content_length(const char *text)
{
    if (text == nullptr)
        return 0;
    const char *p = text;
    while (is_space(*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        p++;
    }
    // Accumulated as a negative number so that INT_MIN fits; clamped
    // instead of overflowing like atoi would.
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        if (value > LLONG_MIN / 100)
            value = value * 10 - (*p - '0');
    }
    if (!negative)
        value = -value;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return int(value);
}

size_t ica_read_form(IcaSource in, size_t want, char *buf, size_t cap)
{
    if (want > cap)
        want = cap;
    size_t got = 0;
    // A byte read after a carriage return to see whether a line feed
    // follows, and not yet delivered; -2 when there is none.
    int pending = -2;
    while (got < want) {
        int c = pending != -2 ? pending : in.next(in.ctx);
        pending = -2;
        if (c < 0 || c == 26)
            break;
        if (c == '\r') {
            // As the last wanted byte, the one after it may never come:
            // it is looked for with a bounded wait, and used only if it is
            // the line feed.
            bool last = got + 1 == want;
            int following = last && in.nextSoon != nullptr ? in.nextSoon(in.ctx) : in.next(in.ctx);
            if (following == '\n')
                c = '\n';
            else if (!last)
                pending = following;
        }
        buf[got++] = char(c);
    }
    return got;
}

size_t ica_decode(const char *in, size_t n, char *out, size_t cap)
{
    size_t o = 0;
    for (size_t i = 0; i < n && o < cap; i++) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '+') {
            out[o++] = ' ';
        } else if (c == '%' && n - i > 2 && hex_digit(static_cast<unsigned char>(in[i + 1])) >= 0 &&
                   hex_digit(static_cast<unsigned char>(in[i + 2])) >= 0) {
            int high = hex_digit(static_cast<unsigned char>(in[i + 1]));
            int low = hex_digit(static_cast<unsigned char>(in[i + 2]));
            out[o++] = char(high * 16 + low);
            i += 2;
        } else {
            out[o++] = char(c);
        }
    }
    return o;
}

bool ica_write_fields(const char *text, size_t n, IcaSink out)
{
    size_t pos = 0;
    while (pos < n) {
        // The name runs up to and including the next "="; an "&" before it
        // belongs to the name.
        const char *eq = static_cast<const char *>(memchr(text + pos, '=', n - pos));
        if (eq == nullptr)
            break;
        size_t nameLen = size_t(eq - (text + pos)) + 1;
        size_t valueStart = pos + nameLen;
        // The value runs up to the next "&" or the end; it may hold "=".
        const char *amp = static_cast<const char *>(memchr(text + valueStart, '&', n - valueStart));
        size_t valueEnd = amp != nullptr ? size_t(amp - text) : n;
        size_t valueLen = valueEnd - valueStart;

        bool whole = nameLen - 1 <= icaNameMax && valueLen <= icaValueMax &&
                     memchr(text + pos, '\0', nameLen + valueLen) == nullptr;
        if (valueLen > 0 && whole) {
            if (!put_text(out, text + pos, nameLen + valueLen) || !put_string(out, "\n"))
                return false;
        }
        pos = amp != nullptr ? valueEnd + 1 : n;
    }
    return true;
}

bool ica_convert(const char *contentLength, IcaSource in, IcaSink out)
{
    // The header and section line go out before any input is read.
    if (!put_string(out, "Content-type: application/x-ica\n\n") || !put_string(out, "[dummy header]\n"))
        return false;
    int want = ica_content_length(contentLength);
    if (want <= 0 || want > icaFormMax)
        return true;

    char form[icaFormMax];
    size_t got = ica_read_form(in, size_t(want), form, sizeof form);
    char text[icaFormMax];
    size_t n = ica_decode(form, got, text, sizeof text);
    return ica_write_fields(text, n, out);
}
