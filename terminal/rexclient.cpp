// The terminal side of the rex channel. Each host program announces itself
// with notice 1 (its own window and the first sequence byte); requests go
// to that window as client messages of type 9 or, when long, in
// _KAV_REXD_REQ_DATA; replies come back to the rex window as events or, after
// notice 7, in _KAV_REXD_REP_DATA on the host's window. Notice 6 ends a
// host's channel.
#include "rexclient.h"
#include "zq.h"

#include <X11/Xatom.h>

#include <array>
#include <cstring>
#include <ctime>
#include <poll.h>

namespace {

enum {
    TYPE_NOTICE = 0,
    TYPE_SINGLE = 4,
    TYPE_CONT = 8,
    TYPE_FIRST = 24,
    TYPE_PROP = 32,
    EVENT_PAYLOAD = 16,
    EVENT_MAX = 64,        // longest request sent in events, as the host does
    PROP_HEADER = 8,
    REQ_PROP_MAX = 4096,   // the host reads at most this much of the request property
    REPLY_MAX = 512,       // longest reply a host sends
    ASSEMBLY_MAX = 99,     // longest packet a first event can announce
    NOTICE_OPEN = 1,
    NOTICE_EXIT = 6,
    NOTICE_EXCESS = 7
};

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
static unsigned char asmBuf[ASSEMBLY_MAX];
static int asmSize, asmCur;
static bool asmActive;
// Set by the error handler installed around requests on a host's window,
// which may be gone by the time we use it.
static bool xFailed;

static unsigned long get_be32(const unsigned char *p)
{
    return (static_cast<unsigned long>(p[0]) << 24) | (static_cast<unsigned long>(p[1]) << 16) |
           (static_cast<unsigned long>(p[2]) << 8) | static_cast<unsigned long>(p[3]);
}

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
    int status = XGetWindowProperty(rexDisplay, host, repAtom, 0, (PROP_HEADER + REPLY_MAX + 3) / 4,
                                    False, AnyPropertyType, &type, &format, &nitems, &after,
                                    &data);
    XSetErrorHandler(previous);
    if (status != Success || xFailed || data == nullptr) {
        if (data != nullptr)
            XFree(data);
        return;
    }
    if (format == 8 && nitems >= PROP_HEADER && (data[0] & ~3) == TYPE_PROP) {
        unsigned long length = get_be32(data + 4);
        if (length <= REPLY_MAX && length <= nitems - PROP_HEADER)
            got_reply(host, data[1], data[2], data + PROP_HEADER, static_cast<int>(length));
    }
    XFree(data);
}

static void handle_notice(const unsigned char *d)
{
    Window host = get_be32(d + 4);
    if (host == 0)
        return;
    switch (d[1]) {
    case NOTICE_OPEN: {
        RexHost *h = new_host(host);
        h->sequence = d[3];
        h->open = true;
        return;
    }
    case NOTICE_EXIT: {
        RexHost *h = find_host(host);
        if (h != nullptr)
            h->open = false;
        if (pending.active && pending.host == host)
            pending.ended = true;
        return;
    }
    case NOTICE_EXCESS:
        read_reply_property(host);
        return;
    default:
        return;
    }
}

static bool is_rex_event(const XEvent *event)
{
    return event->type == ClientMessage && event->xclient.message_type == 9 &&
           event->xclient.format == 8;
}

bool rexc_handle_event(const XEvent *event)
{
    if (rexDisplay == nullptr || !is_rex_event(event))
        return false;
    unsigned char d[20];
    memcpy(d, event->xclient.data.b, sizeof d);
    int len = static_cast<signed char>(d[2]);
    switch (d[0] & ~3) {
    case TYPE_NOTICE:
        handle_notice(d);
        break;
    case TYPE_SINGLE:
        if (len >= 0 && len <= EVENT_PAYLOAD)
            got_reply(0, d[1], d[3], d + 4, len);
        break;
    case TYPE_FIRST: {
        asmActive = false;
        if (len < 0)
            break;
        int events = (len + 19) / 20;
        int size = len - 4 * events;
        if (size <= EVENT_PAYLOAD || size > ASSEMBLY_MAX)
            break;
        memcpy(asmBuf, d + 4, EVENT_PAYLOAD);
        asmSize = size;
        asmCur = EVENT_PAYLOAD;
        asmActive = true;
        break;
    }
    case TYPE_CONT:
        if (!asmActive || len <= 0 || len > EVENT_PAYLOAD)
            break;
        if (asmCur + len > asmSize) {
            asmActive = false;
            break;
        }
        memcpy(asmBuf + asmCur, d + 4, static_cast<size_t>(len));
        asmCur += len;
        if (asmCur == asmSize) {
            asmActive = false;
            got_reply(0, d[1], d[3], asmBuf, asmSize);
        }
        break;
    default:
        break;
    }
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
    asmActive = false;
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

static void send_event(Window host, const unsigned char d[20])
{
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.display = rexDisplay;
    event.xclient.window = host;
    event.xclient.message_type = 9;
    event.xclient.format = 8;
    memcpy(event.xclient.data.b, d, 20);
    // Mask 0: the event goes to the creator of the host's window, the host
    // program.
    XSendEvent(rexDisplay, host, False, 0, &event);
}

// Sends one request; false when the host's window is gone.
static bool send_request(Window host, unsigned char tag, unsigned char sequence,
                         const unsigned char *request, int length)
{
    xFailed = false;
    XErrorHandler previous = XSetErrorHandler(ignore_x_error);
    if (length <= EVENT_PAYLOAD) {
        unsigned char d[20] = {};
        d[0] = TYPE_SINGLE;
        d[1] = tag;
        d[2] = static_cast<unsigned char>(length);
        d[3] = sequence;
        memcpy(d + 4, request, static_cast<size_t>(length));
        send_event(host, d);
    } else if (length <= EVENT_MAX) {
        int events = (length + EVENT_PAYLOAD - 1) / EVENT_PAYLOAD;
        unsigned char d[20] = {};
        d[0] = TYPE_FIRST;
        d[1] = tag;
        d[2] = static_cast<unsigned char>(length + 4 * events);
        d[3] = sequence;
        memcpy(d + 4, request, EVENT_PAYLOAD);
        send_event(host, d);
        for (int i = 1; i < events; i++) {
            int offset = i * EVENT_PAYLOAD;
            int n = length - offset < EVENT_PAYLOAD ? length - offset : EVENT_PAYLOAD;
            memset(d, 0, sizeof d);
            d[0] = TYPE_CONT;
            d[1] = tag;
            d[2] = static_cast<unsigned char>(n);
            d[3] = sequence;
            memcpy(d + 4, request + offset, static_cast<size_t>(n));
            send_event(host, d);
        }
    } else {
        static unsigned char prop[REQ_PROP_MAX];
        memset(prop, 0, PROP_HEADER);
        prop[0] = TYPE_PROP;
        prop[1] = tag;
        prop[2] = sequence;
        memcpy(prop + PROP_HEADER, request, static_cast<size_t>(length));
        XChangeProperty(rexDisplay, host, reqAtom, XA_STRING, 8, PropModeReplace, prop,
                        PROP_HEADER + length);
    }
    // The round trip makes an error for a vanished window arrive while our
    // handler is in place; queued events stay queued.
    XSync(rexDisplay, False);
    XSetErrorHandler(previous);
    return !xFailed;
}

static long long now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

static Bool rex_predicate(Display *, XEvent *event, XPointer)
{
    return is_rex_event(event) ? True : False;
}

int rexc_call(Window hostWindow, const unsigned char *request, int length,
              unsigned char *reply, int cap, int timeoutMs)
{
    if (rexDisplay == nullptr || request == nullptr || length < 1 ||
        length > REQ_PROP_MAX - PROP_HEADER || pending.active)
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
    long long deadline = now_ms() + (timeoutMs > 0 ? timeoutMs : 0);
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
        long long left = deadline - now_ms();
        if (left <= 0)
            break;
        struct pollfd p = {ConnectionNumber(rexDisplay), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
    }
    pending.active = false;
    return pending.done ? pending.length : -1;
}
