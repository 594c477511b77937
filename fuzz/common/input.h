// The fuzz input as a stream of small decisions. Every take is bounded by
// what is left; once the input is used up each take gives its default, so
// any prefix of an input is itself a complete, meaningful input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

struct FuzzInput {
    const uint8_t *p;
    const uint8_t *end;
};

inline FuzzInput fuzz_input(const uint8_t *data, size_t size)
{
    return FuzzInput{data, data + size};
}

inline size_t fuzz_left(const FuzzInput &in)
{
    return static_cast<size_t>(in.end - in.p);
}

inline uint8_t fuzz_u8(FuzzInput *in, uint8_t dflt = 0)
{
    if (in->p == in->end)
        return dflt;
    return *in->p++;
}

inline uint16_t fuzz_be16(FuzzInput *in, uint16_t dflt = 0)
{
    if (fuzz_left(*in) < 2)
        return dflt;
    uint16_t v = static_cast<uint16_t>(in->p[0] << 8 | in->p[1]);
    in->p += 2;
    return v;
}

inline uint32_t fuzz_be32(FuzzInput *in, uint32_t dflt = 0)
{
    if (fuzz_left(*in) < 4)
        return dflt;
    uint32_t v = static_cast<uint32_t>(in->p[0]) << 24 | static_cast<uint32_t>(in->p[1]) << 16 |
                 static_cast<uint32_t>(in->p[2]) << 8 | static_cast<uint32_t>(in->p[3]);
    in->p += 4;
    return v;
}

// Up to n bytes as they stand (fewer when the input ends first).
inline std::vector<uint8_t> fuzz_bytes(FuzzInput *in, size_t n)
{
    size_t k = n < fuzz_left(*in) ? n : fuzz_left(*in);
    std::vector<uint8_t> v(in->p, in->p + k);
    in->p += k;
    return v;
}

// A C string: the bytes up to the next NUL (which is consumed) or up to max
// bytes or the end of the input, whichever comes first. Made in one piece:
// growing it byte by byte reallocated it several times per string.
inline std::string fuzz_cstring(FuzzInput *in, size_t max)
{
    size_t avail = fuzz_left(*in) < max ? fuzz_left(*in) : max;
    const void *nul = avail > 0 ? memchr(in->p, 0, avail) : nullptr;
    size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - in->p) : avail;
    std::string s(reinterpret_cast<const char *>(in->p), n);
    in->p += nul != nullptr ? n + 1 : n;
    return s;
}

// A report of a broken rule: the message on standard error, then abort, so
// that libFuzzer keeps the input as a crash reproducer.
[[noreturn]] void fuzz_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

#define FUZZ_CHECK(cond, ...)          \
    do {                               \
        if (!(cond))                   \
            fuzz_fail(__VA_ARGS__);    \
    } while (0)
