// A stand-in for the call service: the channel calls rex_system_call and
// nothing else of the service, so linking the channel with this one
// function instead of the real service lets tests control exactly what
// comes back for each request.
#pragma once

#include <vector>

// Requests performed so far, as the channel handed them over.
struct FakeCall {
    std::vector<unsigned char> request;
    int lengthOnEntry;
};
extern std::vector<FakeCall> fakeCalls;

// Request forms the stand-in understands:
//   E0 n          an error reply carrying code n
//   E1 hh ll ...  a reply of hhll bytes: 00, request length (4 bytes),
//                 sum of the request bytes (4 bytes), then i & 0xFF at i
//   anything else 00 followed by the request bytes (an echo)
// fake_reply computes the same reply for the test to compare with.
std::vector<unsigned char> fake_reply(const std::vector<unsigned char> &request);
