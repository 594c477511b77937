/*
 * Stands in for the call service: rex_system_call records each request in fakeCalls, builds the
 * reply with fake_reply and writes it back over the caller's buffer. fake_reply chooses the
 * reply's shape by the request's first byte.
 */
#include "fake_sys.h"
#include "rex_sys.h"

#include <cstring>

std::vector<FakeCall> fakeCalls;

std::vector<unsigned char> fake_reply(const std::vector<unsigned char> &request)
{
    std::vector<unsigned char> reply;
    if (request.size() >= 2 && request[0] == 0xE0) {
        // E0 5C gives the five bytes FF 00 00 00 5C.
        reply = {0xFF, 0, 0, 0, request[1]};
    } else if (request.size() >= 3 && request[0] == 0xE1) {
        // The size is big-endian: E1 01 00 asks for 256 bytes.
        size_t n = (static_cast<size_t>(request[1]) << 8) | request[2];
        unsigned long sum = 0;
        for (unsigned char b : request)
            sum += b;
        unsigned long len = request.size();
        reply.resize(n);
        for (size_t i = 0; i < n; i++)
            reply[i] = static_cast<unsigned char>(i & 0xFF);
        unsigned char head[9] = {0,
                                 static_cast<unsigned char>(len >> 24),
                                 static_cast<unsigned char>(len >> 16),
                                 static_cast<unsigned char>(len >> 8),
                                 static_cast<unsigned char>(len),
                                 static_cast<unsigned char>(sum >> 24),
                                 static_cast<unsigned char>(sum >> 16),
                                 static_cast<unsigned char>(sum >> 8),
                                 static_cast<unsigned char>(sum)};
        // A reply shorter than nine bytes keeps only the header's first n bytes, and n of 0 gives
        // an empty reply.
        for (size_t i = 0; i < n && i < sizeof head; i++)
            reply[i] = head[i];
    } else {
        // The echo is one byte longer than the request, so a three-byte request gives four.
        reply.assign(request.size() + 1, 0);
        for (size_t i = 0; i < request.size(); i++)
            reply[i + 1] = request[i];
    }
    return reply;
}

void rex_system_call(unsigned char *data, int *length)
{
    std::vector<unsigned char> request(data, data + *length);
    fakeCalls.push_back({request, *length});
    std::vector<unsigned char> reply = fake_reply(request);
    // The channel promises room for max(request length, 512) bytes. A
    // longer reply is only reported, never sent, so only its length counts.
    size_t room = *length > 512 ? static_cast<size_t>(*length) : 512;
    // At most room bytes are written, while *length still reports the whole reply's size.
    memcpy(data, reply.data(), reply.size() < room ? reply.size() : room);
    *length = static_cast<int>(reply.size());
}
