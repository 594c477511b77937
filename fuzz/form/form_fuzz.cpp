// Fuzz target: the form converter (icaform/convert.h), as the web server
// drives it: CONTENT_LENGTH and a stream of form bytes.
//
// Input: byte 0 says how CONTENT_LENGTH is given (bits 0-1: 0 not set,
// 1 a text taken from the input up to its NUL, 2 and 3 a number from the
// next two bytes, written with the white space, sign or trailing text that
// bits 2-4 ask for); bit 5 makes the output fail after as many writes as
// the next byte says. The rest of the input is standard input.
//
// Checked: the document begins with the fixed header and section line;
// every line feed goes out as CR LF; the number is read as atoi reads it;
// no byte past the announced length is taken from the stream (a lone
// carriage return may look at one byte more, as text-mode reading must),
// and the bytes after it cannot change the document; a failed write is
// reported and nothing is written after it.
#include "convert.h"
#include "input.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char HEADER[] = "Content-type: application/x-ica\r\n\r\n[dummy header]\r\n";

struct Stream {
    const unsigned char *bytes;   // exactly n bytes from the allocator
    size_t n;
    size_t taken;
};

int stream_next(void *ctx)
{
    Stream *s = static_cast<Stream *>(ctx);
    if (s->taken >= s->n)
        return -1;
    return s->bytes[s->taken++];
}

struct Output {
    std::string text;
    int writes;
    int failAt;        // the write that fails (1 = the first); 0 = none
    bool failed;
};

bool output_write(void *ctx, const char *data, size_t len)
{
    Output *o = static_cast<Output *>(ctx);
    FUZZ_CHECK(!o->failed, "the converter wrote again after a failed write");
    FUZZ_CHECK(len > 0, "empty write");
    if (++o->writes == o->failAt) {
        o->failed = true;
        return false;
    }
    o->text.append(data, len);
    return true;
}

// Runs the converter over a private copy of the stream bytes.
bool convert(const char *contentLength, const std::string &stream, Output *out, size_t *taken)
{
    unsigned char *copy = static_cast<unsigned char *>(malloc(stream.size() + 1));
    memcpy(copy, stream.data(), stream.size());
    Stream s{copy, stream.size(), 0};
    bool ok = ica_convert(contentLength, IcaSource{stream_next, &s}, IcaSink{output_write, out});
    *taken = s.taken;
    free(copy);
    return ok;
}

// atoi's reading of the number, without its overflow: clamped to int.
int reference_length(const char *text)
{
    if (text == nullptr)
        return 0;
    errno = 0;
    long long v = strtoll(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in = fuzz_input(data, size);
    uint8_t mode = fuzz_u8(&in);
    std::string lengthText;
    bool lengthSet = true;
    switch (mode & 3) {
    case 0:
        lengthSet = false;
        break;
    case 1:
        lengthText = fuzz_cstring(&in, 24);
        break;
    default: {
        int n = fuzz_be16(&in) % 1100;
        if (mode & 4)
            lengthText += " \t";
        if (mode & 8)
            lengthText += "+";
        lengthText += std::to_string(n);
        if (mode & 16)
            lengthText += "x9";
        break;
    }
    }
    Output out{};
    if (mode & 32)
        out.failAt = 1 + fuzz_u8(&in) % 16;
    std::string stream(reinterpret_cast<const char *>(in.p), fuzz_left(in));

    char *text = lengthSet ? strdup(lengthText.c_str()) : nullptr;
    int announced = reference_length(text);
    FUZZ_CHECK(ica_content_length(text) == announced, "CONTENT_LENGTH \"%s\" read as %d, atoi reads %d",
               lengthText.c_str(), ica_content_length(text), announced);

    size_t taken = 0;
    bool ok = convert(text, stream, &out, &taken);
    FUZZ_CHECK(ok == !out.failed, "converter returned %d with the output %s", ok, out.failed ? "failed" : "fine");

    // The fixed start, whole or as far as the output got before failing.
    size_t headerLen = sizeof HEADER - 1;
    size_t common = out.text.size() < headerLen ? out.text.size() : headerLen;
    FUZZ_CHECK(out.text.compare(0, common, HEADER, common) == 0, "document does not begin with the header");
    if (!out.failed) {
        FUZZ_CHECK(out.text.size() >= headerLen, "document shorter than its header");
        FUZZ_CHECK(out.text.size() >= 2 && out.text.compare(out.text.size() - 2, 2, "\r\n") == 0,
                   "document does not end with CR LF");
    }
    for (size_t i = 0; i < out.text.size(); i++)
        if (out.text[i] == '\n')
            FUZZ_CHECK(i > 0 && out.text[i - 1] == '\r', "line feed at %zu without its carriage return", i);

    // The stream bytes the announced length covers, read in text mode.
    size_t raw = 0;
    size_t delivered = 0;
    bool stopped = false;    // by the byte 26
    bool loneCR = false;     // the last byte delivered was a lone CR
    if (announced > 0 && announced <= icaFormMax) {
        while (delivered < size_t(announced) && raw < stream.size()) {
            unsigned char c = static_cast<unsigned char>(stream[raw]);
            if (c == 26) {
                raw++;
                stopped = true;
                break;
            }
            loneCR = c == '\r' && !(raw + 1 < stream.size() && stream[raw + 1] == '\n');
            raw += (c == '\r' && !loneCR) ? 2 : 1;
            delivered++;
        }
    }
    FUZZ_CHECK(taken <= raw + (loneCR ? 1 : 0), "%zu stream bytes taken for CONTENT_LENGTH %d (%zu cover it)",
               taken, announced, raw);
    if (announced <= 0 || announced > icaFormMax)
        FUZZ_CHECK(out.failed || out.text == HEADER, "fields written without a usable CONTENT_LENGTH");

    // Whatever follows the announced form cannot change the document.
    if (!out.failed && (stopped || delivered == size_t(announced)) && raw < stream.size()) {
        std::string other = stream.substr(0, raw) + "Z&evil=1&x=%41\r\n";
        Output out2{};
        size_t taken2 = 0;
        convert(text, other, &out2, &taken2);
        FUZZ_CHECK(out2.text == out.text, "bytes after the announced length changed the document");
    }
    free(text);
    return 0;
}
