// The fake X library: see fake_xlib.h.
#include "fake_xlib.h"
#include "input.h"
#include "props_batch.h"

#include <X11/Xatom.h>
#include <X11/XKBlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <algorithm>
#include <type_traits>

std::vector<FakeXOp> fakeXLog;
FakeReply fakeLastReply;
int fakeGetCalls;

namespace {

enum : Window { FAKE_ROOT = 0x1D1, FAKE_CREATED = 0x00200001 };

// The properties, in slots kept from one input to the next: a slot is
// emptied, not released, and a new property takes an empty slot, so that
// its items reuse the memory of an earlier one. Allocating afresh for every
// property cost more than the code under test (each allocation is filled
// and its shadow poisoned by the address checker). Linear search: an input
// holds a handful of properties at a time.
struct Slot {
    Window window;
    Atom property;
    bool present;
    FakeProp value;
};
std::vector<Slot> slots;

struct PendingChange {
    bool armed;
    Window window;
    Atom property;
    bool present;
    FakeProp value;
};
PendingChange pending;

int failReadIn;   // countdown to the failing read; 0 = none planned
int failSendIn;   // countdown to the failing send; 0 = none planned

// Data handed out and not yet released: a few at a time, in a vector kept
// from one input to the next (no allocation per read).
std::vector<void *> live;

std::remove_pointer_t<_XPrivDisplay> displayRecord;
Screen screenRecord;
bool displayReady;

int unit_of(int format)
{
    return format == 8 ? 1 : format == 16 ? 2 : 4;
}

Slot *find_slot(Window window, Atom property)
{
    for (Slot &slot : slots)
        if (slot.present && slot.window == window && slot.property == property)
            return &slot;
    return nullptr;
}

// The property's slot, made present: its own, an empty one, or a new one.
// Its value is whatever it held before; the caller sets it.
FakeProp &put_slot(Window window, Atom property)
{
    Slot *slot = find_slot(window, property);
    for (size_t i = 0; slot == nullptr && i < slots.size(); i++)
        if (!slots[i].present)
            slot = &slots[i];
    if (slot == nullptr) {
        slots.emplace_back();
        slot = &slots.back();
    }
    slot->window = window;
    slot->property = property;
    slot->present = true;
    return slot->value;
}

void remove_slot(Window window, Atom property)
{
    if (Slot *slot = find_slot(window, property))
        slot->present = false;
}

} // namespace

Display *fake_x_display(void)
{
    if (!displayReady) {
        memset(&displayRecord, 0, sizeof displayRecord);
        memset(&screenRecord, 0, sizeof screenRecord);
        screenRecord.root = FAKE_ROOT;
        displayRecord.default_screen = 0;
        displayRecord.nscreens = 1;
        displayRecord.screens = &screenRecord;
        displayRecord.fd = -1;
        displayReady = true;
    }
    return reinterpret_cast<Display *>(&displayRecord);
}

void fake_x_reset(void)
{
    // The property slots and the log are emptied and keep their memory for
    // the next input; libFuzzer, which looks for leaks when an input
    // allocates more than it frees, then finds the next input (and its
    // rerun) balanced, and the leak checker sees the memory still reachable.
    for (Slot &slot : slots)
        slot.present = false;
    pending.armed = false;
    failReadIn = 0;
    failSendIn = 0;
    fakeXLog.clear();
    fakeLastReply = FakeReply{};
    fakeGetCalls = 0;
}

// A property repeats its items only when it has some.
static void check_described(const FakeProp &value)
{
    FUZZ_CHECK(value.length <= value.items.size() || !value.items.empty(),
               "fake X library: a property of %zu items described by none", value.length);
}

void fake_x_set_property(Window window, Atom property, const FakeProp &value)
{
    check_described(value);
    put_slot(window, property) = value;
}

void fake_x_remove_property(Window window, Atom property)
{
    remove_slot(window, property);
}

const FakeProp *fake_x_property(Window window, Atom property)
{
    Slot *slot = find_slot(window, property);
    return slot != nullptr ? &slot->value : nullptr;
}

void fake_x_change_after_read(Window window, Atom property, bool present, const FakeProp &value)
{
    if (present)
        check_described(value);
    pending.armed = true;
    pending.window = window;
    pending.property = property;
    pending.present = present;
    pending.value = value;
}

void fake_x_fail_read(int n)
{
    failReadIn = n;
}

void fake_x_fail_send(int n)
{
    failSendIn = n;
}

void fake_x_clear_plans(void)
{
    // Disarmed only: the value keeps its memory for the next plan.
    pending.armed = false;
    failReadIn = 0;
    failSendIn = 0;
}

long fake_x_live(void)
{
    return static_cast<long>(live.size());
}

static unsigned char *hand_out(size_t n)
{
    unsigned char *p = static_cast<unsigned char *>(malloc(n));
    if (p == nullptr)
        abort();
    live.push_back(p);
    return p;
}

int XGetWindowProperty(Display *, Window w, Atom property, long long_offset, long long_length,
                       Bool del, Atom req_type, Atom *actual_type_return,
                       int *actual_format_return, unsigned long *nitems_return,
                       unsigned long *bytes_after_return, unsigned char **prop_return)
{
    // The library sets every result first, whatever happens next.
    *actual_type_return = None;
    *actual_format_return = 0;
    *nitems_return = 0;
    *bytes_after_return = 0;
    *prop_return = nullptr;
    fakeGetCalls++;

    int status = Success;
    if (failReadIn > 0 && --failReadIn == 0) {
        status = BadAlloc;
    } else {
        Slot *slot = find_slot(w, property);
        if (slot != nullptr) {
            FakeProp &prop = slot->value;
            int unit = unit_of(prop.format);
            uint64_t total = uint64_t(fake_prop_size(prop)) * uint64_t(unit);
            if (req_type != AnyPropertyType && req_type != prop.type) {
                // Type and format of what is there, its length, no items.
                *actual_type_return = prop.type;
                *actual_format_return = prop.format;
                *bytes_after_return = static_cast<unsigned long>(total);
                *prop_return = hand_out(1);
                (*prop_return)[0] = 0;
            } else {
                // The protocol carries offset and length as 32-bit units.
                uint64_t start = 4 * uint64_t(static_cast<uint32_t>(long_offset));
                FUZZ_CHECK(start <= total, "XGetWindowProperty: offset %ld past a %llu-byte property (BadValue)",
                           long_offset, static_cast<unsigned long long>(total));
                uint64_t want = 4 * uint64_t(static_cast<uint32_t>(long_length));
                uint64_t got = total - start < want ? total - start : want;
                size_t n = static_cast<size_t>(got / uint64_t(unit));
                size_t first = static_cast<size_t>(start / uint64_t(unit));
                // Items as the library stores them: bytes, shorts, longs.
                size_t memUnit = prop.format == 8 ? 1 : prop.format == 16 ? sizeof(short) : sizeof(long);
                unsigned char *out = hand_out(n * memUnit + 1);
                size_t period = prop.items.size();
                size_t k = n > 0 ? first % period : 0;
                const uint32_t *items = prop.items.data();
                // One loop per format: this fill is the most frequent work
                // of a long read.
                if (prop.format == 8) {
                    for (size_t i = 0; i < n; i++, k = k + 1 == period ? 0 : k + 1)
                        out[i] = static_cast<unsigned char>(items[k]);
                } else if (prop.format == 16) {
                    for (size_t i = 0; i < n; i++, k = k + 1 == period ? 0 : k + 1) {
                        short v = static_cast<short>(static_cast<uint16_t>(items[k]));
                        memcpy(out + i * memUnit, &v, sizeof v);
                    }
                } else {
                    for (size_t i = 0; i < n; i++, k = k + 1 == period ? 0 : k + 1) {
                        long v = static_cast<long>(static_cast<int32_t>(items[k]));
                        memcpy(out + i * memUnit, &v, sizeof v);
                    }
                }
                out[n * memUnit] = 0;
                *actual_type_return = prop.type;
                *actual_format_return = prop.format;
                *nitems_return = n;
                *bytes_after_return = static_cast<unsigned long>(total - start - got);
                *prop_return = out;
                if (del && *bytes_after_return == 0)
                    slot->present = false;
            }
        }
    }
    fakeLastReply = FakeReply{status, *actual_type_return, *actual_format_return, *nitems_return,
                              *bytes_after_return, *prop_return};
    if (pending.armed && pending.window == w && pending.property == property) {
        pending.armed = false;
        if (pending.present)
            put_slot(w, property) = pending.value;
        else
            remove_slot(w, property);
    }
    return status;
}

int XFree(void *data)
{
    if (data == nullptr)
        return 1;   // as free(NULL)
    auto it = std::find(live.begin(), live.end(), data);
    FUZZ_CHECK(it != live.end(), "XFree of memory the library did not hand out (or freed twice)");
    live.erase(it);
    free(data);
    return 1;
}

int XChangeProperty(Display *, Window w, Atom property, Atom type, int format, int mode,
                    const unsigned char *data, int nelements)
{
    FUZZ_CHECK(format == 8 || format == 16 || format == 32, "XChangeProperty: format %d (BadValue)", format);
    FUZZ_CHECK(mode == PropModeReplace || mode == PropModePrepend || mode == PropModeAppend,
               "XChangeProperty: mode %d (BadValue)", mode);
    FUZZ_CHECK(nelements >= 0, "XChangeProperty: %d elements", nelements);
    FakeXOp op{};
    op.kind = FakeXOp::CHANGE;
    op.window = w;
    op.property = property;
    op.type = type;
    op.format = format;
    op.mode = mode;
    // The library reads elements of the size it stores them in.
    op.items.reserve(static_cast<size_t>(nelements));
    for (int i = 0; i < nelements; i++) {
        uint32_t v;
        if (format == 8) {
            v = data[i];
        } else if (format == 16) {
            short s;
            memcpy(&s, data + size_t(i) * sizeof s, sizeof s);
            v = static_cast<uint16_t>(s);
        } else {
            long l;
            memcpy(&l, data + size_t(i) * sizeof l, sizeof l);
            v = static_cast<uint32_t>(l);
        }
        op.items.push_back(v);
    }
    Slot *slot = find_slot(w, property);
    if (mode == PropModeReplace || slot == nullptr) {
        FakeProp &prop = put_slot(w, property);
        prop.type = type;
        prop.format = format;
        prop.items = op.items;
        prop.length = 0;
    } else {
        FakeProp &prop = slot->value;
        FUZZ_CHECK(prop.type == type && prop.format == format,
                   "XChangeProperty: appending to a property of another type or format (BadMatch)");
        // A described long property is spelled out before it changes.
        std::vector<uint32_t> &items = prop.items;
        if (prop.length > items.size()) {
            std::vector<uint32_t> whole(prop.length);
            for (size_t i = 0; i < whole.size(); i++)
                whole[i] = fake_prop_item(prop, i);
            items.swap(whole);
        }
        prop.length = 0;
        if (mode == PropModeAppend)
            items.insert(items.end(), op.items.begin(), op.items.end());
        else
            items.insert(items.begin(), op.items.begin(), op.items.end());
    }
    fakeXLog.push_back(std::move(op));
    return 1;
}

int XDeleteProperty(Display *, Window w, Atom property)
{
    remove_slot(w, property);
    FakeXOp op{};
    op.kind = FakeXOp::DELETE;
    op.window = w;
    op.property = property;
    fakeXLog.push_back(std::move(op));
    return 1;
}

Status XSendEvent(Display *, Window w, Bool propagate, long event_mask, XEvent *event_send)
{
    FakeXOp op{};
    op.kind = FakeXOp::SEND;
    op.window = w;
    op.propagate = propagate;
    op.mask = event_mask;
    op.event = *event_send;
    fakeXLog.push_back(std::move(op));
    if (failSendIn > 0 && --failSendIn == 0)
        return 0;
    return 1;
}

int XFlush(Display *)
{
    FakeXOp op{};
    op.kind = FakeXOp::FLUSH;
    fakeXLog.push_back(std::move(op));
    return 1;
}

int XSelectInput(Display *, Window w, long event_mask)
{
    FakeXOp op{};
    op.kind = FakeXOp::SELECT;
    op.window = w;
    op.mask = event_mask;
    fakeXLog.push_back(std::move(op));
    return 1;
}

int XWindowEvent(Display *, Window, long, XEvent *)
{
    // No event queue is modelled: waiting here would wait for ever.
    fuzz_fail("XWindowEvent: the fake server has no events to wait for");
}

Bool XCheckIfEvent(Display *, XEvent *, Bool (*)(Display *, XEvent *, XPointer), XPointer)
{
    // No event queue is modelled: a wait for a peer's answer would never end.
    fuzz_fail("XCheckIfEvent: the fake server has no events to look through");
}

long XMaxRequestSize(Display *)
{
    // What every usual server grants without the big-request extension.
    return 65535;
}

Bool XkbIgnoreExtension(Bool)
{
    return True;
}

// The library's streamed append of a string list's bytes: checked as the
// real one checks (one request without the big-request extension), then
// the same append as an XChangeProperty of the joined bytes.
int ZqAppendStringBytes(Display *display, Window window, Atom property, char *const *strings,
                        int n, size_t skip, size_t count)
{
    size_t units = (count + 3) >> 2;
    if (units > 65535 - 6 || static_cast<long>(units + 6) > XMaxRequestSize(display))
        return 0;
    std::string joined;
    for (int i = 0; i < n && joined.size() < skip + count; i++) {
        const char *s = strings[i] != nullptr ? strings[i] : "";
        joined.append(s, strlen(s) + 1);
    }
    joined.resize(skip + count, '\0');
    XChangeProperty(display, window, property, XA_STRING, 8, PropModeAppend,
                    reinterpret_cast<const unsigned char *>(joined.data() + skip),
                    static_cast<int>(count));
    return 1;
}

Display *XOpenDisplay(const char *)
{
    return fake_x_display();
}

Status XInternAtoms(Display *, char **names, int count, Bool, Atom *atoms_return)
{
    // Above the predefined atoms, one per name, in order.
    for (int i = 0; i < count; i++) {
        FUZZ_CHECK(names[i] != nullptr && names[i][0] != '\0', "XInternAtoms: empty name %d", i);
        atoms_return[i] = static_cast<Atom>(0x100 + i);
    }
    return 1;
}

Window XCreateWindow(Display *, Window, int, int, unsigned int, unsigned int, unsigned int, int,
                     unsigned int, Visual *, unsigned long, XSetWindowAttributes *)
{
    return FAKE_CREATED;
}
