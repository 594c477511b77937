// The write that waits for its peer (ZqSendProperty): what arrives during
// the wait stays queued in order, the wait has a bound when asked for one,
// and a late deletion of an earlier write does not end a later wait.
#include <gtest/gtest.h>

#include "fdio.h"
#include "prop_window.h"

#include <X11/Xatom.h>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct SendProperty : PropWindowFixture {
    int send(long value, int timeoutMs)
    {
        return ZqSendProperty(display, window, ZqAtom[ZQ_DORV_SIG], XA_INTEGER, 32,
                              PropModeReplace, reinterpret_cast<unsigned char *>(&value), 1,
                              timeoutMs);
    }
};

TEST_F(SendProperty, WhatArrivesDuringTheWaitStaysQueuedInOrder)
{
    Atom other = ZqAtom[ZQ_DORV_HLCK];
    std::string name = shared_xserver().local;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        // The terminal: before it takes the property it writes a request of
        // its own and sends a message.
        Display *peer = XOpenDisplay(name.c_str());
        if (peer == nullptr)
            _exit(2);
        ZqInternAtoms(peer);
        XSelectInput(peer, window, PropertyChangeMask);
        XSync(peer, False);
        if (write(ready[1], "r", 1) != 1)
            _exit(2);
        for (;;) {
            XEvent e;
            XNextEvent(peer, &e);
            if (e.type == PropertyNotify && e.xproperty.atom == ZqAtom[ZQ_DORV_SIG] &&
                e.xproperty.state == PropertyNewValue) {
                static const unsigned char lock = 0;
                XChangeProperty(peer, window, other, XA_STRING, 8, PropModeReplace, &lock, 1);
                ZqSendClientMessageInt(peer, window, ZqAtom[ZQ_DORV_EXIT], 7);
                XDeleteProperty(peer, window, ZqAtom[ZQ_DORV_SIG]);
                XSync(peer, False);
                _exit(0);
            }
        }
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_EQ(send(2, -1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);

    // Our own write's notice, the peer's request, its message: in order.
    // The deletion that ended the wait is gone.
    XSync(display, False);
    std::vector<std::string> seen;
    while (XPending(display) > 0) {
        XEvent e;
        XNextEvent(display, &e);
        if (e.type == PropertyNotify)
            seen.push_back(std::string(e.xproperty.atom == other ? "request" : "sig") +
                           (e.xproperty.state == PropertyNewValue ? " new" : " deleted"));
        else if (e.type == ClientMessage)
            seen.push_back("message " + std::to_string(e.xclient.data.l[0]));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"sig new", "request new", "message 7"}));
}

TEST_F(SendProperty, AWaitWithABoundEndsWhenNobodyTakesTheProperty)
{
    long long start = ZqNowMs();
    EXPECT_EQ(send(2, 300), 0);
    EXPECT_GE(ZqNowMs() - start, 300);
    // The property is still there for a terminal that takes it later.
    unsigned long value = 0;
    EXPECT_EQ(ZqGetPropertyItem32(display, window, ZqAtom[ZQ_DORV_SIG], False, XA_INTEGER, &value), 1u);
    EXPECT_EQ(value, 2u);
}

TEST_F(SendProperty, ALateDeletionOfAnEarlierWriteDoesNotEndTheNextWait)
{
    EXPECT_EQ(send(2, 100), 0);
    // The terminal takes the first value only now, before the next write.
    Display *peer = XOpenDisplay(shared_xserver().local.c_str());
    ASSERT_NE(peer, nullptr);
    XDeleteProperty(peer, window, ZqAtom[ZQ_DORV_SIG]);
    XSync(peer, False);
    XCloseDisplay(peer);
    EXPECT_EQ(send(15, 300), 0);
    unsigned long value = 0;
    EXPECT_EQ(ZqGetPropertyItem32(display, window, ZqAtom[ZQ_DORV_SIG], False, XA_INTEGER, &value), 1u);
    EXPECT_EQ(value, 15u);
}

} // namespace
