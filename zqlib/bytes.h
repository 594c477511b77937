// Byte-level helpers shared by every wire format of the system: 32-bit words
// most significant byte first (the rex channel), words in the host's own
// order (the file access protocol), and a bounded cursor through which every
// read of received bytes goes. No casts of byte pointers to integer pointers
// anywhere else: these are the only places that turn bytes into numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// 4 bytes, most significant first, at any offset.
inline uint32_t ZqGetBE32(const unsigned char *p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void ZqPutBE32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// 4 bytes in the host's own byte order, at any offset.
inline int32_t ZqGetNative32(const unsigned char *p)
{
    int32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

inline void ZqPutNative32(unsigned char *p, int32_t v)
{
    memcpy(p, &v, sizeof v);
}

// A read position in received bytes and the end it must not pass. Every
// take checks that its bytes are there; a failed take leaves the cursor
// where it was and returns false.
struct ZqCursor {
    const unsigned char *p;
    const unsigned char *end;
};

inline ZqCursor ZqCursorOf(const unsigned char *data, size_t length)
{
    return ZqCursor{data, data + length};
}

inline size_t ZqRemaining(const ZqCursor &c)
{
    return static_cast<size_t>(c.end - c.p);
}

inline bool ZqTakeU8(ZqCursor *c, unsigned char *v)
{
    if (ZqRemaining(*c) < 1)
        return false;
    *v = *c->p++;
    return true;
}

inline bool ZqTakeBE32(ZqCursor *c, uint32_t *v)
{
    if (ZqRemaining(*c) < 4)
        return false;
    *v = ZqGetBE32(c->p);
    c->p += 4;
    return true;
}

// A signed word, most significant byte first: the rex channel's integers.
inline bool ZqTakeBEInt32(ZqCursor *c, int32_t *v)
{
    uint32_t u = 0;
    if (!ZqTakeBE32(c, &u))
        return false;
    *v = static_cast<int32_t>(u);
    return true;
}

inline bool ZqTakeNative32(ZqCursor *c, int32_t *v)
{
    if (ZqRemaining(*c) < 4)
        return false;
    *v = ZqGetNative32(c->p);
    c->p += 4;
    return true;
}

// n bytes as they stand: *out points at them inside the received data.
inline bool ZqTakeBytes(ZqCursor *c, size_t n, const unsigned char **out)
{
    if (ZqRemaining(*c) < n)
        return false;
    *out = c->p;
    c->p += n;
    return true;
}

// A string ended by a NUL that lies before the end; *out points at it and
// the cursor moves past its NUL. Fails when no NUL is found.
inline bool ZqTakeString(ZqCursor *c, const char **out)
{
    const void *nul = memchr(c->p, '\0', ZqRemaining(*c));
    if (nul == nullptr)
        return false;
    *out = reinterpret_cast<const char *>(c->p);
    c->p = static_cast<const unsigned char *>(nul) + 1;
    return true;
}
