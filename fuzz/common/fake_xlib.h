// A link-time stand-in for the few X library functions that the utility
// library and the rex channel call. It keeps window properties in memory and
// answers XGetWindowProperty as the X library does over a real server:
// partial reads with the bytes left after them, the actual type and format
// with no data on a type mismatch, format-32 items as sign-extended longs,
// format-16 items as shorts, and one NUL after the data, in an allocation of
// exactly that size (so the address checker sees any read past it).
// Everything sent (events, property changes, flushes) is logged for the
// harness to check. Whatever a real server would answer with an X error
// (which ends the program through the default handler) is a finding here.
#pragma once

#include <X11/Xlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// A property as the fake server holds it: items of 8, 16 or 32 bits. A
// long property is described rather than spelled out: when length is
// larger than items.size(), the items repeat up to that many, so that
// setting, copying and racing one costs no more than a short one.
struct FakeProp {
    Atom type;
    int format;
    std::vector<uint32_t> items;
    size_t length = 0;   // at least items.size() is meant
};

// The number of items in the property, and item i (i below that number).
inline size_t fake_prop_size(const FakeProp &prop)
{
    return prop.length > prop.items.size() ? prop.length : prop.items.size();
}

inline uint32_t fake_prop_item(const FakeProp &prop, size_t i)
{
    return prop.items[i % prop.items.size()];
}

// One thing the program sent to the server, in order.
struct FakeXOp {
    enum Kind { SEND, FLUSH, CHANGE, DELETE, SELECT } kind;
    Window window;
    // SEND
    Bool propagate;
    long mask;
    XEvent event;
    // CHANGE, DELETE
    Atom property;
    Atom type;
    int format;
    int mode;
    std::vector<uint32_t> items;
};

// What the last XGetWindowProperty call handed back.
struct FakeReply {
    int status;
    Atom type;
    int format;
    unsigned long nitems;
    unsigned long after;
    unsigned char *data;
};

extern std::vector<FakeXOp> fakeXLog;
extern FakeReply fakeLastReply;
extern int fakeGetCalls;          // XGetWindowProperty calls since the last reset

// The display pointer handed to the code under test.
Display *fake_x_display(void);

// Forgets all properties, the log and the failure plan, releasing their
// memory (harnesses call it at the start and at the end of each input).
// Allocations handed out earlier stay counted until they are freed.
void fake_x_reset(void);

void fake_x_set_property(Window window, Atom property, const FakeProp &value);
void fake_x_remove_property(Window window, Atom property);
// Null when the window has no such property.
const FakeProp *fake_x_property(Window window, Atom property);

// A writer racing the reader: after the next XGetWindowProperty of this
// property has answered, the property takes this value (or disappears).
void fake_x_change_after_read(Window window, Atom property, bool present, const FakeProp &value);
// The n-th XGetWindowProperty from now (1 = the next) fails as the library
// fails when it cannot allocate the data: BadAlloc and nothing returned.
void fake_x_fail_read(int n);
// The n-th XSendEvent from now returns 0, as when the library cannot
// convert the event.
void fake_x_fail_send(int n);

// Drops the failures and changes planned above that have not happened.
void fake_x_clear_plans(void);

// Data blocks handed out by XGetWindowProperty and not yet released.
long fake_x_live(void);
