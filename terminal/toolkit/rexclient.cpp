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

// A call begun with tk_rex_begin. A host takes one request at a time (each
// carries the sequence byte of the reply before it), so of the calls to one
// host only the oldest is out; the others wait for it to finish.
struct Call {
    bool used;
    Window host;
    unsigned char tag;
    bool sent;            // the request is out (false: it waits its turn)
    unsigned char sentSequence;   // the byte the request went out with
    bool resend;          // a late reply showed that byte was stale
    bool done;            // the reply arrived
    bool ended;           // notice 6 from the host came instead, or its window is gone
    unsigned long order;  // when it was begun, for the turns
    int length;           // reply bytes held
    unsigned char reply[REX_MAX_REPLY];
    int requestLength;
    unsigned char request[REX_MAX_REQUEST];
};

} // namespace

// Connection given by the daemon; set once by tk_rex_init. Rex events are
// told by their type alone, not by the window they name.
static Display *rexDisplay;
static Atom reqAtom, repAtom;
// Host programs known from their notices; a new host takes a free slot or,
// when there is none, the slot of a closed channel.
static std::array<RexHost, 32> hosts;
// Calls under way; begun by tk_rex_begin, freed by tk_rex_finish or
// tk_rex_abandon. Changed only on the connection's thread.
static std::array<Call, TK_REX_CALLS_MAX> calls;
static unsigned long callsBegun;   // order of the latest call
// The host each tag went to. Replies in events do not name their host;
// the tag does, also for a reply that arrives after its call gave up and
// still tells that host's next sequence byte.
static std::array<Window, 256> tagHost;
// Tag of the next request; replies are matched to their call by it.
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

// The call of host that is out, or none.
static Call *call_out(Window host)
{
    for (Call &c : calls)
        if (c.used && c.sent && !c.done && !c.ended && c.host == host)
            return &c;
    return nullptr;
}

// A complete reply packet from host (0 when not known: the tag tells).
static void got_reply(Window host, unsigned char tag, unsigned char sequence,
                      const unsigned char *data, int length)
{
    if (host == 0)
        host = tagHost[tag];
    RexHost *h = find_host(host);
    if (h != nullptr)
        h->sequence = sequence;
    Call *c = call_out(host);
    if (c == nullptr)
        return;
    if (tag != c->tag) {
        // The reply to a call that gave up waiting. If it moved the host on
        // past the byte our request carried, the host has dropped that
        // request: it goes again with the new byte. Had the host performed
        // it, it would have expected the byte we sent.
        if (sequence != c->sentSequence)
            c->resend = true;
        return;
    }
    int n = length < REX_MAX_REPLY ? length : REX_MAX_REPLY;
    if (n > 0)
        memcpy(c->reply, data, static_cast<size_t>(n));
    c->length = n;
    c->done = true;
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
        for (Call &c : calls)
            if (c.used && c.host == host)
                c.ended = true;
        return;
    }
    case REX_NOTICE_EXCESS:
        read_reply_property(host);
        return;
    default:
        return;
    }
}

static void send_due(void);

static bool is_rex_event(const XEvent *event)
{
    return event->type == ClientMessage && event->xclient.message_type == ZQ_REX_MESSAGE_TYPE &&
           event->xclient.format == 8;
}

// The terminal receives only replies and notices. A reply in a single
// event is taken where it lies; the assembly memory holds only packets
// that span several events, so one in progress survives a single event.
bool tk_rex_handle_event(const XEvent *event)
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
    send_due();
    return true;
}

void tk_rex_init(Display *display, Window)
{
    rexDisplay = display;
    reqAtom = XInternAtom(display, AtomNames[ZQ_REXD_REQ_DATA], False);
    repAtom = XInternAtom(display, AtomNames[ZQ_REXD_REP_DATA], False);
    hosts = {};
    calls = {};
    tagHost = {};
    assembly = {};
}

Display *tk_rex_display(void)
{
    return rexDisplay;
}

bool tk_rex_channel_open(Window hostWindow)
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

// Sends what is due: a request whose byte a late reply showed stale, and
// for each host without a call out, the oldest call that waits its turn.
static void send_due(void)
{
    for (Call &c : calls) {
        if (!c.used || c.done || c.ended)
            continue;
        RexHost *h = find_host(c.host);
        if (h == nullptr || !h->open) {
            c.ended = true;
            continue;
        }
        if (c.sent && !c.resend)
            continue;
        if (!c.sent) {
            bool older = false;
            for (const Call &o : calls)
                older = older || (o.used && !o.done && !o.ended && o.host == c.host &&
                                  o.order < c.order);
            if (older)
                continue;
        }
        c.sent = true;
        c.resend = false;
        c.sentSequence = h->sequence;
        tagHost[c.tag] = c.host;
        if (!send_request(c.host, c.tag, c.sentSequence, c.request, c.requestLength))
            c.ended = true;
    }
}

int tk_rex_begin(Window hostWindow, const unsigned char *request, int length)
{
    if (rexDisplay == nullptr || request == nullptr || length < 1 || length > REX_MAX_REQUEST)
        return -1;
    // Late replies already queued tell the host's current sequence byte.
    XEvent event;
    while (XCheckIfEvent(rexDisplay, &event, rex_predicate, nullptr))
        tk_rex_handle_event(&event);
    RexHost *h = find_host(hostWindow);
    if (h == nullptr || !h->open)
        return -1;
    for (size_t i = 0; i < calls.size(); i++) {
        Call &c = calls[i];
        if (c.used)
            continue;
        c = {};
        c.used = true;
        c.host = hostWindow;
        c.tag = nextTag++;
        c.order = ++callsBegun;
        c.requestLength = length;
        memcpy(c.request, request, static_cast<size_t>(length));
        send_due();
        return static_cast<int>(i);
    }
    return -1;
}

int tk_rex_finish(int call, unsigned char *reply, int cap)
{
    if (call < 0 || static_cast<size_t>(call) >= calls.size() || !calls[static_cast<size_t>(call)].used)
        return -1;
    Call &c = calls[static_cast<size_t>(call)];
    if (!c.done && !c.ended)
        return TK_REX_WAITING;
    int n = -1;
    if (c.done) {
        n = c.length < cap ? c.length : (cap > 0 ? cap : 0);
        if (n > 0)
            memcpy(reply, c.reply, static_cast<size_t>(n));
    }
    c.used = false;
    send_due();
    return n;
}

void tk_rex_abandon(int call)
{
    if (call < 0 || static_cast<size_t>(call) >= calls.size())
        return;
    // A request that is out is still answered; its reply then moves the
    // host's sequence on as any late reply does.
    calls[static_cast<size_t>(call)].used = false;
    send_due();
}

int tk_rex_call(Window hostWindow, const unsigned char *request, int length,
              unsigned char *reply, int cap, int timeoutMs)
{
    int call = tk_rex_begin(hostWindow, request, length);
    if (call < 0)
        return -1;
    long long deadline = ZqNowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        // Only rex events are taken from the queue; the daemon's other
        // events stay where they are.
        XEvent event;
        if (XCheckIfEvent(rexDisplay, &event, rex_predicate, nullptr)) {
            tk_rex_handle_event(&event);
            continue;
        }
        int n = tk_rex_finish(call, reply, reply != nullptr ? cap : 0);
        if (n != TK_REX_WAITING)
            return n;
        long long left = deadline - ZqNowMs();
        if (left <= 0)
            break;
        struct pollfd p = {ConnectionNumber(rexDisplay), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
    }
    tk_rex_abandon(call);
    return -1;
}
