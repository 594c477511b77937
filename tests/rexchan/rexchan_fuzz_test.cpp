// Random and hostile input to both ends of the rex framing, run by CI in the
// sanitizer build: whatever a peer sends, no read or write may leave the
// data received or the assembly memory, and every request handed over must
// fit what arrived.
#include <gtest/gtest.h>

#include "fake_sys.h"
#include "rex.h"
#include "rexclient.h"
#include "xserver.h"

#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const int interestingTypes[] = {0, 2, 4, 5, 7, 8, 9, 11, 24, 25, 27, 32, 35, 36, 132, 255};
const int interestingLengths[] = {-128, -1, 0, 1, 15, 16, 17, 19, 20, 21, 25, 80, 99, 100, 124,
                                  125, 126, 127};

Bytes random_piece(std::mt19937 &rng, unsigned char sequence)
{
    std::uniform_int_distribution<int> any(0, 255);
    std::uniform_int_distribution<int> pick(0, 15);
    bool property = any(rng) < 40;
    int n = property ? std::uniform_int_distribution<int>(0, 600)(rng)
                     : std::uniform_int_distribution<int>(0, 20)(rng);
    if (!property && any(rng) < 200)
        n = 20;
    Bytes p(static_cast<size_t>(n));
    for (unsigned char &b : p)
        b = static_cast<unsigned char>(any(rng));
    if (n > 0)
        p[0] = static_cast<unsigned char>(property && any(rng) < 200 ? 32 : interestingTypes[pick(rng)]);
    if (n > 2 && any(rng) < 200)
        p[2] = static_cast<unsigned char>(
            interestingLengths[std::uniform_int_distribution<int>(0, 17)(rng)]);
    // Mostly the expected byte, so that requests get performed.
    if (n > 3 && any(rng) < 200) {
        p[3] = sequence;
        if (property)
            p[2] = sequence;
    }
    return p;
}

TEST(RexFuzz, HostSideTakesAnythingWithinBounds)
{
    std::mt19937 rng(4711);
    dorvCtx = {};   // closed: replies are built but go nowhere
    size_t performed = 0;
    for (int i = 0; i < 300000; i++) {
        Bytes piece = random_piece(rng, dorvCtx.sequence);
        fakeCalls.clear();
        // A copy of exactly the bytes received: the sanitizer sees any read
        // past them.
        std::vector<unsigned char> exact(piece);
        rex_recv_pkt(exact.empty() ? nullptr : exact.data(), static_cast<int>(exact.size()));
        ASSERT_LE(fakeCalls.size(), 1u);
        if (!fakeCalls.empty()) {
            performed++;
            const Bytes &req = fakeCalls[0].request;
            ASSERT_EQ(fakeCalls[0].lengthOnEntry, static_cast<int>(req.size()));
            if ((piece[0] & ~3) == 32) {
                ASSERT_EQ(req, Bytes(piece.begin() + 8, piece.end()));
            } else {
                ASSERT_LE(req.size(), 99u);
            }
        }
    }
    // The generator must actually reach the call service.
    EXPECT_GT(performed, 1000u);

    // A first event followed by far more continuations than it announced,
    // enough to run past the assembly memory if they were all taken.
    fakeCalls.clear();
    Bytes first(20, 0x55);
    first[0] = 24;
    first[2] = 127;
    first[3] = dorvCtx.sequence;
    rex_recv_pkt(first.data(), 20);
    Bytes cont(20, 0x66);
    cont[0] = 8;
    cont[2] = 16;
    cont[3] = dorvCtx.sequence;
    for (int i = 0; i < 100; i++)
        rex_recv_pkt(cont.data(), 20);
    EXPECT_TRUE(fakeCalls.empty());
}

TEST(RexFuzz, TerminalSideTakesAnythingWithinBounds)
{
    Display *d = XOpenDisplay(shared_xserver().local.c_str());
    ASSERT_NE(d, nullptr);
    Window rexWin = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    tk_rex_init(d, rexWin);
    std::mt19937 rng(815);
    for (int i = 0; i < 100000; i++) {
        Bytes piece = random_piece(rng, 0);
        piece.resize(20);
        XEvent e;
        memset(&e, 0, sizeof e);
        e.xclient.type = ClientMessage;
        e.xclient.message_type = 9;
        e.xclient.format = 8;
        // Notices name a host window; 7 makes the client read a property
        // from it, which must survive windows that do not exist.
        if (piece[0] == 2 && piece[1] == 7 && (i % 50) != 0)
            piece[1] = 1;
        memcpy(e.xclient.data.b, piece.data(), 20);
        EXPECT_TRUE(tk_rex_handle_event(&e));
    }
    XCloseDisplay(d);
}

} // namespace
