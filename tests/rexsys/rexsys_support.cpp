/*
 * Helpers that build raw request bytes, hand them to rex_system_call in a writable buffer and read
 * words back out of replies. A request is one call byte followed by each argument in order. A
 * reply starts with a status byte, and an error reply is 0xFF followed by a big-endian peer code.
 */
#include "rexsys_support.h"

#include "bytes.h"
#include "rex_sys.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>

Bytes request(unsigned call, std::initializer_list<Arg> args)
{
    // Only the low byte of call is sent, so 0x105 would go out as 0x05.
    Bytes b{static_cast<unsigned char>(call)};
    for (const Arg &a : args) {
        if (a.isInt) {
            uint32_t v = static_cast<uint32_t>(a.value);
            // Integers go most significant byte first, so -2 becomes FF FF FF FE.
            b.insert(b.end(), {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                               static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)});
        } else {
            b.insert(b.end(), a.text.begin(), a.text.end());
            b.push_back(0);
        }
    }
    return b;
}

Bytes call(const Bytes &req)
{
    // The service writes its reply over the request in the same buffer, so the buffer gets at
    // least 512 bytes even for a 1-byte request.
    size_t room = std::max<size_t>(req.size(), 512);
    std::unique_ptr<unsigned char[]> mem(new unsigned char[room]);
    std::copy(req.begin(), req.end(), mem.get());
    int length = static_cast<int>(req.size());
    rex_system_call(mem.get(), &length);
    EXPECT_GE(length, 1);
    EXPECT_LE(length, static_cast<int>(room));
    EXPECT_LE(length, 512);
    // After a failed expectation an empty reply is returned instead of copying past the buffer.
    if (length < 1 || length > static_cast<int>(room))
        return {};
    return Bytes(mem.get(), mem.get() + length);
}

Bytes error_reply(int32_t peerCode)
{
    uint32_t v = static_cast<uint32_t>(peerCode);
    return {0xFF, static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
            static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

int32_t be32(const Bytes &b, size_t offset)
{
    // A word that would run past the end fails the test and yields 0 rather than being read.
    if (offset + 4 > b.size()) {
        ADD_FAILURE() << "reply too short for a word at " << offset;
        return 0;
    }
    return static_cast<int32_t>(ZqGetBE32(b.data() + offset));
}
