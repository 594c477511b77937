// Building raw rex requests and running them through the call service in
// this process.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// One request argument: a string (sent with its NUL) or a 4-byte integer.
struct Arg {
    bool isInt;
    int32_t value;
    std::string text;
    Arg(int32_t v) : isInt(true), value(v) {}
    Arg(const char *s) : isInt(false), value(0), text(s) {}
    Arg(const std::string &s) : isInt(false), value(0), text(s) {}
};

Bytes request(unsigned call, std::initializer_list<Arg> args = {});

// Runs rex_system_call on a copy of the request in memory of exactly
// max(request size, 512) bytes and returns the reply (length checked to
// lie within that memory).
Bytes call(const Bytes &req);

// The 5-byte error reply carrying a peer code.
Bytes error_reply(int32_t peerCode);

int32_t be32(const Bytes &b, size_t offset);
