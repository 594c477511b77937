// Window properties and client messages: whole-property reads, string
// lists, a write that waits for the peer to consume it, and client
// messages addressed to the creator of a window.
#include "zq.h"
#include "fdio.h"

#include <X11/Xatom.h>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>

int ZqGetPropertyData(Display *display, Window window, Atom property, Bool del, Atom type,
                      unsigned char **data, unsigned long *nitems, int *format)
{
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *bytes = nullptr;

    // All of it in one round trip, however long: the server answers with
    // what the property holds, so asking for the most a request can name
    // costs nothing when it is short. (4 x this length still fits the
    // 32 bits the server computes the byte count in.)
    const long whole = 0x3FFFFFFF;
    int status = XGetWindowProperty(display, window, property, 0, whole, del, type, &actualType,
                                    &actualFormat, &count, &after, &bytes);
    if (status != Success || actualType == None ||
        (type != AnyPropertyType && actualType != type)) {
        // Absent, or of another type: no data, whatever the library left.
        if (status == Success && bytes != nullptr)
            XFree(bytes);
        bytes = nullptr;
        count = 0;
        actualFormat = 0;
    }
    *data = bytes;
    *nitems = count;
    if (format != nullptr)
        *format = actualFormat;
    return status;
}

unsigned long ZqGetPropertyItem32(Display *display, Window window, Atom property, Bool del,
                                  Atom type, unsigned long *first)
{
    unsigned char *data = nullptr;
    unsigned long nitems = 0;
    int format = 0;
    ZqGetPropertyData(display, window, property, del, type, &data, &nitems, &format);
    if (data == nullptr || format != 32)
        nitems = 0;
    if (nitems > 0) {
        long item;
        memcpy(&item, data, sizeof item);
        *first = static_cast<unsigned long>(item) & 0xFFFFFFFFUL;
    }
    if (data != nullptr)
        XFree(data);
    return nitems;
}

int ZqGetPropertyStrList(Display *display, Window window, Atom property, char ***list)
{
    unsigned char *data = nullptr;
    unsigned long nitems = 0;
    int format = 0;
    ZqGetPropertyData(display, window, property, False, XA_STRING, &data, &nitems, &format);
    return ZqStrListFromData(data, nitems, format, list);
}

int ZqStrListFromData(unsigned char *data, unsigned long nitems, int format, char ***list)
{
    // Only format 8 holds a byte string; any other format counts as no list.
    unsigned long nbytes = (data != nullptr && format == 8) ? nitems : 0;
    unsigned long count = 0;
    for (unsigned long i = 0; i < nbytes; i++)
        if (data[i] == '\0')
            count++;

    char **array = static_cast<char **>(calloc(count + 1, sizeof(char *)));
    if (array == nullptr) {
        if (data != nullptr)
            XFree(data);
        *list = nullptr;
        return -1;
    }
    unsigned long pos = 0;
    for (unsigned long i = 0; i < count; i++) {
        array[i] = reinterpret_cast<char *>(data + pos);
        while (data[pos] != '\0')
            pos++;
        pos++;
    }
    // With no string the caller cannot reach the data through entry 0, so it
    // is released here.
    if (count == 0 && data != nullptr)
        XFree(data);
    *list = array;
    return static_cast<int>(count);
}

// The most bytes one write of a string list carries: 256 KiB, and never
// more than one request can hold beside the 24 bytes of its own header, so
// that no write needs the big-request extension.
static size_t strlist_write_limit(Display *display)
{
    long units = XMaxRequestSize(display);
    size_t room = units > 6 ? static_cast<size_t>(units - 6) * 4 : 4;
    const size_t limit = 256 * 1024;
    return room < limit ? room : limit;
}

void ZqSetPropertyStrListn(Display *display, Window window, Atom property,
                           char *const *strings, int n)
{
    static char empty[] = "";
    char *const emptyList[1] = {empty};
    if (n <= 0) {
        strings = emptyList;
        n = 1;
    }
    size_t total = 0;
    for (int i = 0; i < n; i++)
        total += (strings[i] != nullptr ? strlen(strings[i]) : 0) + 1;
    // Deleted first, so that no part of an earlier list survives whatever
    // happens to the writes.
    XDeleteProperty(display, window, property);
    // One write for any usual list; a very large one in a few. Readers
    // take the list only after a later signal (the launch message, the
    // host-command lock), when it is whole either way. The strings go
    // straight into the requests: a joined copy of a 10,000-string
    // environment would be half a megabyte of fresh memory to fill first.
    // Of a list in several writes the short piece goes first: a server
    // makes each append a new copy of the whole property so far, so the
    // copies are smallest when the full pieces come last.
    size_t limit = strlist_write_limit(display);
    size_t piece = total % limit != 0 ? total % limit : limit;
    for (size_t at = 0; at < total; at += piece, piece = limit) {
        if (ZqAppendStringBytes(display, window, property, strings, n, at, piece))
            continue;
        // Not expected with the limit above (the first piece, the largest,
        // is the only one that could fail): one append per string gives
        // the terminal the same bytes.
        XDeleteProperty(display, window, property);
        for (int i = 0; i < n; i++) {
            const char *s = strings[i] != nullptr ? strings[i] : "";
            XChangeProperty(display, window, property, XA_STRING, 8, PropModeAppend,
                            reinterpret_cast<const unsigned char *>(s),
                            static_cast<int>(strlen(s) + 1));
        }
        return;
    }
}

void ZqSetPropertyStrList(Display *display, Window window, Atom property,
                          char *const *strings)
{
    int n = 0;
    while (strings != nullptr && strings[n] != nullptr)
        n++;
    ZqSetPropertyStrListn(display, window, property, strings, n);
}

// What the wait for the peer's deletion looks for in the event queue. Only
// a deletion made after our write counts: one of an earlier write (whose
// wait ran out) must not end this wait. The serial of an event is the last
// of our requests the server had processed when it sent the event, so a
// deletion after our write carries at least the write's own serial.
struct AwaitedDeletion {
    Window window;
    Atom property;
    unsigned long writeSerial;
};

static Bool is_awaited_deletion(Display *, XEvent *event, XPointer arg)
{
    const AwaitedDeletion *a = reinterpret_cast<const AwaitedDeletion *>(arg);
    return event->type == PropertyNotify && event->xproperty.window == a->window &&
                   event->xproperty.atom == a->property &&
                   event->xproperty.state == PropertyDelete &&
                   event->xproperty.serial >= a->writeSerial
               ? True
               : False;
}

int ZqSendProperty(Display *display, Window window, Atom property, Atom type, int format,
                   int mode, const unsigned char *data, int nelements, int timeoutMs)
{
    XSelectInput(display, window, PropertyChangeMask);
    AwaitedDeletion awaited = {window, property, NextRequest(display)};
    XChangeProperty(display, window, property, type, format, mode, data, nelements);
    // The peer acknowledges by deleting the property. Only that deletion is
    // taken from the queue: everything else that arrives meanwhile (a host
    // command request, rex traffic, the exit message, the notice of our own
    // write) stays queued, in order, for the caller to handle afterwards.
    long long deadline = ZqNowMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        XEvent event;
        // Looks through the queue, then flushes and reads what has arrived.
        if (XCheckIfEvent(display, &event, is_awaited_deletion, reinterpret_cast<XPointer>(&awaited)))
            return 1;
        int wait = -1;
        if (timeoutMs >= 0) {
            long long left = deadline - ZqNowMs();
            if (left <= 0)
                return 0;
            wait = left > 1000000 ? 1000000 : static_cast<int>(left);
        }
        // A signal only shortens this wait; the loop above goes on.
        struct pollfd p = {ConnectionNumber(display), POLLIN, 0};
        poll(&p, 1, wait);
    }
}

Status ZqSendClientMessageInt(Display *display, Window window, Atom type, long value)
{
    return ZqSendClientMessage(display, window, type, &value, 1);
}

// A client message event addressed to window, its data left zero.
static XEvent client_message(Display *display, Window window, Atom type, int format)
{
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = window;
    event.xclient.message_type = type;
    event.xclient.format = format;
    return event;
}

Status ZqSendClientBytes(Display *display, Window window, Atom type, const unsigned char data[20])
{
    XEvent event = client_message(display, window, type, 8);
    memcpy(event.xclient.data.b, data, sizeof event.xclient.data.b);
    // Mask 0: the event goes to the creator of the window.
    return XSendEvent(display, window, False, 0, &event);
}

Status ZqSendClientMessage(Display *display, Window window, Atom type, const long *values,
                           int n)
{
    if (n < 1) {
        ZqWarning("XSendEvent: conversion to wire protocol format failed");
        return 0;
    }
    if (n > 5)
        n = 5;
    XEvent event = client_message(display, window, type, 32);
    for (int i = 0; i < n; i++)
        event.xclient.data.l[i] = values[i];

    // The root window is reached through its redirecting client; any other
    // window through its creator (no mask).
    long mask = window == RootWindow(display, DefaultScreen(display)) ? ResizeRedirectMask
                                                                       : NoEventMask;
    Status status = XSendEvent(display, window, False, mask, &event);
    if (status == 0) {
        ZqWarning("XSendEvent: conversion to wire protocol format failed");
        return 0;
    }
    return status;
}
