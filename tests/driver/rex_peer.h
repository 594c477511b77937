// The terminal's rex role played on the test's own connection, beside the
// stand-in's launch daemon, for loop tests that need dorv busy in a call or
// that send requests the way a terminal may: a rex window named in
// _KAV_REXD_WID before dorv starts, the opening notice, and calls sent in
// events or in the request property with any format. The stand-in's own rex
// client would only ever send well-formed packets in format 8, so the test
// writes the raw events and properties itself.
#pragma once

#include "loop_support.h"
#include "rex_wire.h"

#include <X11/Xatom.h>
#include <cstring>
#include <vector>

struct RexPeer {
    Window rexWin = 0;
    Window host = 0;              // dorv's own window, from notice 1
    unsigned char sequence = 0;   // the byte the next request carries
    unsigned char tag = 0;
};

// The next rex event at the rex window, within timeoutMs.
inline bool rex_peer_next(Display *d, RexPeer *peer, unsigned char out[20], int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += 5) {
        XEvent e;
        while (XCheckTypedWindowEvent(d, peer->rexWin, ClientMessage, &e)) {
            if (e.xclient.message_type == ZQ_REX_MESSAGE_TYPE) {
                memcpy(out, e.xclient.data.b, 20);
                return true;
            }
        }
        usleep(5000);
        XSync(d, False);
    }
    return false;
}

// Starts dorv like start(), with the test's rex window named on the
// stand-in's daemon window in place of the stand-in's own, and takes the
// opening notice.
inline bool start_with_rex(DorvRunning *run, RexPeer *peer, const std::vector<std::string> &argv,
                           const std::vector<std::string> &env = test_env(""))
{
    if (!open_standin_and_peer(run))
        return false;
    Display *d = run->peer;
    peer->rexWin = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    long id = static_cast<long>(peer->rexWin);
    XChangeProperty(d, dorvd_window(), ZqAtom[ZQ_REXD_WID], XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&id), 1);
    XSync(d, False);
    if (!spawn_and_wait_launch(run, argv, env))
        return false;
    unsigned char notice[20];
    RexNotice n;
    if (!rex_peer_next(d, peer, notice, 5000) || !rex_decode_notice(notice, 20, &n) ||
        n.code != REX_NOTICE_OPEN || n.window != run->w) {
        ADD_FAILURE() << "no opening notice";
        return false;
    }
    peer->host = run->w;
    peer->sequence = n.sequence;
    return true;
}

// How a request is sent: in events, or in the request property written with
// the given format (8, 16 or 32).
enum RexCarrier { REX_IN_EVENTS = 0, REX_IN_PROPERTY_8 = 8, REX_IN_PROPERTY_16 = 16,
                  REX_IN_PROPERTY_32 = 32 };

// Sends a request without waiting for the reply.
inline void rex_peer_send(Display *d, RexPeer *peer, const std::vector<unsigned char> &request,
                          RexCarrier carrier = REX_IN_EVENTS)
{
    int length = static_cast<int>(request.size());
    unsigned char tag = peer->tag++;
    if (carrier == REX_IN_EVENTS) {
        RexEventData events[REX_EVENTS_MAX];
        int count = rex_encode_events(tag, peer->sequence, request.data(), length, events);
        ASSERT_GT(count, 0);
        for (int i = 0; i < count; i++)
            ZqSendClientBytes(d, peer->host, ZQ_REX_MESSAGE_TYPE, events[i].data());
        XFlush(d);
        return;
    }
    std::vector<unsigned char> prop(REX_REQ_PROP_READ);
    int size = rex_encode_request_property(tag, peer->sequence, request.data(), length,
                                           prop.data(), prop.size());
    ASSERT_GT(size, 0);
    // Whole items of the format; the padding is past the request and the
    // host does not read it.
    int unit = carrier / 8;
    int items = (size + unit - 1) / unit;
    prop.resize(static_cast<size_t>(items * unit), 0);
    if (carrier == REX_IN_PROPERTY_32) {
        // Xlib takes format-32 items as longs and sends their low 32 bits.
        std::vector<long> words(static_cast<size_t>(items));
        for (int i = 0; i < items; i++) {
            uint32_t w;
            memcpy(&w, prop.data() + 4 * i, 4);
            words[static_cast<size_t>(i)] = static_cast<long>(w);
        }
        XChangeProperty(d, peer->host, ZqAtom[ZQ_REXD_REQ_DATA], XA_STRING, 32,
                        PropModeReplace, reinterpret_cast<unsigned char *>(words.data()), items);
    } else {
        XChangeProperty(d, peer->host, ZqAtom[ZQ_REXD_REQ_DATA], XA_STRING, carrier,
                        PropModeReplace, prop.data(), items);
    }
    XFlush(d);
}

// Waits for the reply to the request sent last, in events (up to 64
// bytes; longer replies are not used here), and takes its sequence byte for
// the next request.
inline bool rex_peer_reply(Display *d, RexPeer *peer, std::vector<unsigned char> *reply,
                           int timeoutMs)
{
    unsigned char buf[REX_ANNOUNCE_MAX];
    RexAssembly st{};
    for (;;) {
        unsigned char ev[20];
        if (!rex_peer_next(d, peer, ev, timeoutMs))
            return false;
        RexPacket packet{};
        if (rex_reassemble(&st, buf, sizeof buf, ev, sizeof ev, &packet)) {
            peer->sequence = packet.sequence;
            reply->assign(packet.data, packet.data + packet.length);
            return true;
        }
    }
}

inline std::vector<unsigned char> rex_request(const RexRequest &r)
{
    std::vector<unsigned char> out(REX_MAX_REQUEST);
    int n = rex_encode_request(&r, out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}
