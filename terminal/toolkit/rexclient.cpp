// The terminal side of the rex channel. Each host program announces itself
// with notice 1 (its own window and the first sequence byte); requests go
// to that window as client messages of type 9 or, when long, in
// _KAV_REXD_REQ_DATA; replies come back to the rex window as events or, after
// notice 7, in _KAV_REXD_REP_DATA on the host's window. Notice 6 ends a
// host's channel.
#include "rexclient.h"
#include "rex_wire.h"
#include "fdio.h"
#include "zq.h"

#include <X11/Xatom.h>

#include <array>
#include <cstring>
#include <ctime>
#include <poll.h>

namespace {

struct RexHost {
    Window host;             // the host program's own window; 0 = slot free
    unsigned char sequence;  // the byte the next request must carry
    bool open;               // between notice 1 and notice 6
};

// The call being waited for in rexc_call.
struct Pending {
    bool active;
    Window host;
    unsigned char tag;
    unsigned char *reply;
    int cap;
    int length;   // bytes copied to reply
    bool done;    // the reply arrived
    bool ended;   // notice 6 from the host arrived instead
    unsigned char sentSequence;   // the byte the request went out with
    bool resend;  // a late reply showed that byte was stale
};

} // namespace

// Connection given by the daemon; set once by rexc_init. Rex events are
// told by their type alone, not by the window they name.
static Display *rexDisplay;
static Atom reqAtom, repAtom;
// Host programs known from their notices; a new host takes a free slot or,
// when there is none, the slot of a closed channel.
static std::array<RexHost, 32> hosts;
static Pending pending;
// The host of the most recent call. Replies in events do not name their
// host; one that arrives after its call gave up still tells that host's
// next sequence byte.
static Window lastHost;
// Tag of the next request; replies are matched to the call by it.
static unsigned char nextTag;
// Assembly of a reply that spans several events.
static unsigned char asmBuf[REX_ANNOUNCE_MAX];
static RexAssembly assembly;
// Set by the error handler installed around requests on a host's window,
// which may be gone by the time we use it.
static bool xFailed;

static RexHost *find_host(Window host)
{
    for (RexHost &h : hosts)
        if (h.host != 0 && h.host == host)
            return &h;
    return nullptr;
}

static RexHost *new_host(Window host)
{
    RexHost *slot = find_host(host);
    for (RexHost &h : hosts) {
        if (slot != nullptr)
            break;
        if (h.host == 0)
            slot = &h;
    }
    for (RexHost &h : hosts) {
        if (slot != nullptr)
            break;
        if (!h.open)
            slot = &h;
    }
    if (slot == nullptr)
        slot = &hosts[static_cast<size_t>(host % hosts.size())];
    slot->host = host;
    return slot;
}

static int ignore_x_error(Display *, XErrorEvent *)
{
    xFailed = true;
    return 0;
}

// A complete reply packet from host (0 when not known).
static void got_reply(Window host, unsigned char tag, unsigned char sequence,
                      const unsigned char *data, int length)
{
    if (host == 0)
        host = pending.active ? pending.host : lastHost;
    RexHost *h = find_host(host);
    if (h != nullptr)
        h->sequence = sequence;
    if (!pending.active || pending.done || host != pending.host)
        return;
    if (tag != pending.tag) {
        // The reply to a call that gave up waiting. If it moved the host on
        // past the byte our request carried, the host has dropped that
        // request: it goes again with the new byte. Had the host performed
        // it, it would have expected the byte we sent.
        if (sequence != pending.sentSequence)
            pending.resend = true;
        return;
    }
    int n = length < pending.cap ? length : pending.cap;
    if (n > 0)
        memcpy(pending.reply, data, static_cast<size_t>(n));
    pending.length = n;
    pending.done = true;
}

// Reads a large reply from _KAV_REXD_REP_DATA on the host's window.
static void read_reply_property(Window host)
{
    Atom type = None;
    int format = 0;
    unsigned long nitems = 0, after = 0;
    unsigned char *data = nullptr;
    xFailed = false;
    XErrorHandler previous = XSetErrorHandler(ignore_x_error);
    int status = XGetWindowProperty(rexDisplay, host, repAtom, 0, (REX_REPLY_PROP + 3) / 4,
                                    False, AnyPropertyType, &type, &format, &nitems, &after,
                                    &data);
    XSetErrorHandler(previous);
    if (status != Success || xFailed || data == nullptr) {
        if (data != nullptr)
            XFree(data);
        return;
    }
    RexPacket packet;
    if (format == 8 && rex_decode_reply_property(data, nitems, &packet))
        got_reply(host, packet.tag, packet.sequence, packet.data, packet.length);
    XFree(data);
}

static void handle_notice(const RexNotice &notice)
{
    Window host = notice.window;
    if (host == 0)
        return;
    switch (notice.code) {
    case REX_NOTICE_OPEN: {
        RexHost *h = new_host(host);
        h->sequence = notice.sequence;
        h->open = true;
        return;
    }
    case REX_NOTICE_EXIT: {
        RexHost *h = find_host(host);
        if (h != nullptr)
            h->open = false;
        if (pending.active && pending.host == host)
            pending.ended = true;
        return;
    }
    case REX_NOTICE_EXCESS:
        read_reply_property(host);
        return;
    default:
        return;
    }
}

static bool is_rex_event(const XEvent *event)
{
    return event->type == ClientMessage && event->xclient.message_type == ZQ_REX_MESSAGE_TYPE &&
           event->xclient.format == 8;
}

// The terminal receives only replies and notices. A reply in a single
// event is taken where it lies; the assembly memory holds only packets
// that span several events, so one in progress survives a single event.
bool rexc_handle_event(const XEvent *event)
{
    if (rexDisplay == nullptr || !is_rex_event(event))
        return false;
    unsigned char d[REX_EVENT_DATA];
    memcpy(d, event->xclient.data.b, sizeof d);
    RexNotice notice;
    RexPacket packet;
    if (rex_decode_notice(d, sizeof d, &notice))
        handle_notice(notice);
    else if (rex_reassemble(&assembly, asmBuf, sizeof asmBuf, d, sizeof d, &packet))
        got_reply(0, packet.tag, packet.sequence, packet.data, packet.length);
    return true;
}

void rexc_init(Display *display, Window)
{
    rexDisplay = display;
    reqAtom = XInternAtom(display, AtomNames[ZQ_REXD_REQ_DATA], False);
    repAtom = XInternAtom(display, AtomNames[ZQ_REXD_REP_DATA], False);
    hosts = {};
    pending = {};
    lastHost = 0;
    assembly = {};
}

Display *rexc_display(void)
{
    return rexDisplay;
}

bool rexc_channel_open(Window hostWindow)
{
    const RexHost *h = find_host(hostWindow);
    return h != nullptr && h->open;
}

// The host's window was created by the host program: the event goes to it.
static void send_event(Window host, const RexEventData &d)
{
    ZqSendClientBytes(rexDisplay, host, ZQ_REX_MESSAGE_TYPE, d.data());
}

// Sends one request; false when the host's window is gone. The terminal
// sends only requests: what does not fit in events goes in the request
// property, which the host reads up to REX_REQ_PROP_READ bytes.
static bool send_request(Window host, unsigned char tag, unsigned char sequence,
                         const unsigned char *request, int length)
{
    xFailed = false;
    XErrorHandler previous = XSetErrorHandler(ignore_x_error);
    RexEventData events[REX_EVENTS_MAX];
    int count = rex_encode_events(tag, sequence, request, length, events);
    if (count > 0) {
        for (int i = 0; i < count; i++)
            send_event(host, events[i]);
    } else {
        static unsigned char prop[REX_REQ_PROP_READ];
        int size = rex_encode_request_property(tag, sequence, request, length, prop, sizeof prop);
        if (size > 0)
            XChangeProperty(rexDisplay, host, reqAtom, XA_STRING, 8, PropModeReplace, prop,
                            size);
    }
    // The round trip makes an error for a vanished window arrive while our
    // handler is in place; queued events stay queued.
    XSync(rexDisplay, False);
    XSetErrorHandler(previous);
    return !xFailed;
}

static Bool rex_predicate(Display *, XEvent *event, XPointer)
{
    return is_rex_event(event) ? True : False;
}

int rexc_call(Window hostWindow, const unsigned char *request, int length,
              unsigned char *reply, int cap, int timeoutMs)
{
    if (rexDisplay == nullptr || request == nullptr || length < 1 ||
        length > REX_MAX_REQUEST || pending.active)
        return -1;
    RexHost *h = find_host(hostWindow);
    if (h == nullptr || !h->open)
        return -1;
    // Late replies already queued tell the host's current sequence byte.
    XEvent event;
    while (XCheckIfEvent(rexDisplay, &event, rex_predicate, nullptr))
        rexc_handle_event(&event);
    if (!h->open)
        return -1;
    pending = {};
    pending.active = true;
    pending.host = hostWindow;
    pending.tag = nextTag++;
    pending.reply = reply;
    pending.cap = reply != nullptr && cap > 0 ? cap : 0;
    lastHost = hostWindow;
    pending.sentSequence = h->sequence;
    if (!send_request(hostWindow, pending.tag, h->sequence, request, length)) {
        pending.active = false;
        return -1;
    }
    long long deadline = ZqNowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    while (!pending.done && !pending.ended) {
        if (pending.resend) {
            pending.resend = false;
            pending.sentSequence = h->sequence;
            if (!send_request(hostWindow, pending.tag, h->sequence, request, length))
                break;
        }
        // Only rex events are taken from the queue; the daemon's other
        // events stay where they are.
        if (XCheckIfEvent(rexDisplay, &event, rex_predicate, nullptr)) {
            rexc_handle_event(&event);
            continue;
        }
        long long left = deadline - ZqNowMs();
        if (left <= 0)
            break;
        struct pollfd p = {ConnectionNumber(rexDisplay), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
    }
    pending.active = false;
    return pending.done ? pending.length : -1;
}
