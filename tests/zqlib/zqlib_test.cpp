// The utility library against a private X server: atoms, properties, string
// lists, client messages; and the host-side helpers: environment editing,
// access names, path conversion, error output.
#include <gtest/gtest.h>

#include "prop_window.h"

#include <X11/Xatom.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

// Declared so the environment tests can read the process environment array and swap in arrays of
// their own.
extern char **environ;

namespace {

// Adds raw-byte writes and string-list reads on top of the fixture's display and window.
struct XFixture : PropWindowFixture {
    void put_bytes(Atom property, const std::string &bytes)
    {
        // Replaces any earlier value with the bytes as format-8 STRING; the sync makes sure the
        // server holds them before the next read.
        XChangeProperty(display, window, property, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(bytes.data()),
                        static_cast<int>(bytes.size()));
        XSync(display, False);
    }
    std::vector<std::string> read_list(Atom property)
    {
        char **list = nullptr;
        // The loop reads list[0] with no null check, so this expects ZqGetPropertyStrList to
        // return a NULL-terminated array even for an absent or empty property.
        ZqGetPropertyStrList(display, window, property, &list);
        std::vector<std::string> out;
        for (int i = 0; list[i] != nullptr; i++)
            out.push_back(list[i]);
        // Only list[0] goes to XFree and the array itself goes to free, which matches strings that
        // all point into one block starting at list[0]; an empty list frees just the array.
        if (list[0] != nullptr)
            XFree(list[0]);
        free(list);
        return out;
    }
};

TEST_F(XFixture, AtomsInternedTwiceKeepTheirIdsAndOrder)
{
    Atom first[ZQ_ATOM_COUNT];
    // Keeps the first ids so the second interning can be compared against them.
    memcpy(first, ZqAtom, sizeof first);
    ZqInternAtoms(display);
    for (int i = 0; i < ZQ_ATOM_COUNT; i++) {
        EXPECT_EQ(first[i], ZqAtom[i]) << AtomNames[i];
        char *name = XGetAtomName(display, ZqAtom[i]);
        // Each id must also name the string at the same index in AtomNames, so the enum and the
        // name table stay in step.
        EXPECT_STREQ(name, AtomNames[i]);
        XFree(name);
    }
    // Spot checks of two entries by literal name.
    EXPECT_STREQ(AtomNames[ZQ_DORVD_WID], "_KAV_DORVD_WID");
    EXPECT_STREQ(AtomNames[ZQ_REXD_REP_DATA], "_KAV_REXD_REP_DATA");
}

TEST_F(XFixture, StringListsReadAsWritten)
{
    Atom p = ZqAtom[ZQ_DORV_ARG];
    struct Case {
        std::string bytes;
        std::vector<std::string> strings;
    } cases[] = {
        {std::string("a\0b\0", 4), {"a", "b"}},
        {std::string("a\0b", 3), {"a"}},            // text after the last NUL is ignored
        {std::string("", 0), {}},                    // zero bytes: empty list
        {std::string("abc", 3), {}},                 // no NUL at all: empty list
        {std::string("\0\0", 2), {"", ""}},
    };
    // Each case replaces the whole property, so no bytes carry over from the case before.
    for (auto &c : cases) {
        put_bytes(p, c.bytes);
        EXPECT_EQ(read_list(p), c.strings);
    }
    XDeleteProperty(display, window, p);
    EXPECT_TRUE(read_list(p).empty());   // absent property
}

TEST_F(XFixture, EmptyListIsWrittenAsOneNul)
{
    Atom p = ZqAtom[ZQ_DORV_ENV];
    // Zero strings are stored as a single NUL byte, which reads back as one empty string and not
    // as the empty list that zero bytes give.
    ZqSetPropertyStrListn(display, window, p, nullptr, 0);
    unsigned char *data = nullptr;
    unsigned long n = 0;
    ZqGetPropertyData(display, window, p, False, XA_STRING, &data, &n);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(data[0], 0);
    XFree(data);
    EXPECT_EQ(read_list(p), std::vector<std::string>{""});

    // An empty string in the middle keeps its own slot, giving the bytes "x=1", NUL, NUL, "y=2",
    // NUL.
    char a[] = "x=1", b[] = "", c[] = "y=2";
    char *strings[] = {a, b, c, nullptr};
    ZqSetPropertyStrList(display, window, p, strings);
    EXPECT_EQ(read_list(p), (std::vector<std::string>{"x=1", "", "y=2"}));
}

// A list is written whole, not string by string: a reader that looks at
// any change notice sees a deleted property or a complete list of up to 256
// KiB. A larger list takes a few writes of at most that much, and no
// string of a longer earlier list survives a shorter new one.
TEST_F(XFixture, StringListIsDeletedThenWrittenInFewChanges)
{
    Atom p = ZqAtom[ZQ_DORV_ENV];
    // Notices of this window's property changes come back on the test's own connection, where they
    // are counted.
    XSelectInput(display, window, PropertyChangeMask);
    struct Case {
        int strings;
        size_t length;   // of each string, its NUL aside
        int writes;      // new-value notices expected
    };
    // For the third case each string takes 35 + 1 = 36 bytes, 20000 of them 720,000; that is more
    // than 2 × 262,144, so at 256 KiB per write it needs three writes. The fourth case: 15000 × 49
    // = 735,000, also three.
    const Case cases[] = {
        {3, 10, 1},
        {1000, 40, 1},
        {20000, 35, 3},   // 720,000 bytes, pieces end between strings
        {15000, 48, 3},   // 735,000 bytes, pieces end inside strings
        {2, 5, 1},        // shorter than the list before
    };
    for (const Case &c : cases) {
        std::vector<std::string> want;
        std::vector<char *> strings;
        for (int i = 0; i < c.strings; i++) {
            std::string s = std::to_string(i) + "=";
            // Each string is its index and "=", padded with a letter picked by the index mod 26;
            // index 27 at length 10 gives "27=bbbbbbb".
            s.resize(c.length, static_cast<char>('a' + i % 26));
            want.push_back(s);
        }
        // Pointers are taken only after want is complete, because growing want while filling it
        // could move the strings' bytes and leave earlier pointers dangling.
        for (std::string &s : want)
            strings.push_back(s.data());
        XSync(display, True);   // no notice of earlier writes
        ZqSetPropertyStrListn(display, window, p, strings.data(), c.strings);
        XSync(display, False);
        std::vector<int> states;
        XEvent e;
        // Only PropertyNotify events for this window are taken, and of these only the ones about p
        // are recorded.
        while (XCheckTypedWindowEvent(display, window, PropertyNotify, &e))
            if (e.xproperty.atom == p)
                states.push_back(e.xproperty.state);
        // An empty list would mean the write never reached the server, and the comparison below
        // would say nothing.
        ASSERT_FALSE(states.empty());
        std::vector<int> expected(static_cast<size_t>(c.writes), PropertyNewValue);
        if (states.front() == PropertyDelete)   // absent before the first case
            expected.insert(expected.begin(), PropertyDelete);
        EXPECT_EQ(states, expected) << c.strings << " strings";
        // Reading back must give exactly this case's strings, so a shorter list after a longer one
        // leaves nothing behind.
        EXPECT_EQ(read_list(p), want) << c.strings << " strings";
    }
}

TEST_F(XFixture, LargePropertyIsReadWhole)
{
    // 10000 bytes cycling through a to z, larger than a small first read.
    std::string big(10000, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<char>('a' + i % 26);
    put_bytes(ZqAtom[ZQ_REXD_REQ_DATA], big);
    unsigned char *data = nullptr;
    unsigned long n = 0;
    int format = 0;
    // With AnyPropertyType the call also reports the stored format, here 8.
    ZqGetPropertyData(display, window, ZqAtom[ZQ_REXD_REQ_DATA], False, AnyPropertyType, &data,
                      &n, &format);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(n, 10000u);
    EXPECT_EQ(format, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), n), big);
    XFree(data);
}

// Reads in one batch give what the reads one at a time give, whatever the
// property holds: absent, another type, formats 8, 16 and 32, longer than
// the first read (read again whole), and a window that is gone, which is
// refused without spoiling the reads around it.
int batchErrors = 0;
// Counts X errors while the batch runs; returning 0 lets Xlib carry on instead of exiting. The
// count is global because an Xlib error handler takes no user data.
int count_error(Display *, XErrorEvent *)
{
    batchErrors++;
    return 0;
}

TEST_F(XFixture, BatchReadsMatchSingleReads)
{
    // Created and destroyed at once, so its id is stale and any read on it raises an X error.
    Window gone = ZqCreatePropWindow(display);
    XDestroyWindow(display, gone);
    Atom a[6];
    for (int i = 0; i < 6; i++)
        a[i] = XInternAtom(display, ("ZQ_BATCH_TEST_" + std::to_string(i)).c_str(), False);
    std::string big(10000, 'x');
    XChangeProperty(display, window, a[0], XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>("a\0b\0"), 4);
    XChangeProperty(display, window, a[1], XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(big.data()), static_cast<int>(big.size()));
    // Format-32 data is handed to Xlib as an array of long; 0x7FFFFFFF is the largest value that
    // fits in 32 signed bits.
    long words[3] = {1, -2, 0x7FFFFFFF};
    XChangeProperty(display, window, a[2], XA_INTEGER, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(words), 3);
    short halves[2] = {-1, 7};
    XChangeProperty(display, window, a[3], XA_INTEGER, 16, PropModeReplace,
                    reinterpret_cast<unsigned char *>(halves), 2);
    // Makes sure a[4] is absent, for the case that reads a missing property.
    XDeleteProperty(display, window, a[4]);
    // Stored as INTEGER but read below as STRING, so this case is a type mismatch.
    XChangeProperty(display, window, a[5], XA_INTEGER, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>("zz"), 2);
    XSync(display, False);

    struct Case {
        Window w;
        Atom property, type;
    } cases[] = {
        {window, a[0], XA_STRING},        {window, a[1], XA_STRING},
        {window, a[2], XA_INTEGER},       {gone, a[0], XA_STRING},
        {window, a[3], AnyPropertyType},  {window, a[4], AnyPropertyType},
        {window, a[5], XA_STRING},        {window, a[2], AnyPropertyType},
    };
    const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
    std::vector<ZqPropRead> reads;
    for (const Case &c : cases)
        reads.push_back(ZqPropRead{c.w, c.property, c.type, 0});
    batchErrors = 0;
    // Exactly one error is expected, from the stale window; absent properties and type mismatches
    // must not raise any.
    XErrorHandler previous = XSetErrorHandler(count_error);
    ZqGetProperties(display, reads.data(), n);
    XSync(display, False);
    EXPECT_EQ(batchErrors, 1);
    for (int i = 0; i < n; i++) {
        const Case &c = cases[i];
        const ZqPropRead &r = reads[static_cast<size_t>(i)];
        // Only the stale-window read may be marked failed.
        EXPECT_EQ(r.failed != 0, c.w == gone) << i;
        unsigned char *data = nullptr;
        unsigned long nitems = 0;
        int format = 0;
        // The same read made alone, with the same arguments, is the reference the batch result
        // must equal.
        ZqGetPropertyData(display, c.w, c.property, False, c.type, &data, &nitems, &format);
        ASSERT_EQ(r.data == nullptr, data == nullptr) << i;
        EXPECT_EQ(r.nitems, nitems) << i;
        EXPECT_EQ(r.format, format) << i;
        // Bytes per item in client memory: format-32 items are longs, so a[2] takes 3 × 8 = 24
        // bytes where long has 8 bytes.
        size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
        if (data != nullptr) {
            EXPECT_EQ(memcmp(r.data, data, nitems * unit), 0) << i;
            EXPECT_EQ(r.data[nitems * unit], 0) << i;   // ended as the library ends it
            XFree(data);
            XFree(r.data);
        }
    }
    XSetErrorHandler(previous);
    // With AnyPropertyType the actual type is reported: INTEGER for a[3], and None for the absent
    // a[4].
    EXPECT_EQ(reads[4].actualType, XA_INTEGER);
    EXPECT_EQ(reads[5].actualType, static_cast<Atom>(None));
}

TEST_F(XFixture, PropertyOfAnotherTypeGivesNoData)
{
    long value = 42;
    XChangeProperty(display, window, ZqAtom[ZQ_DORV_OPT], XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char *>(&value), 1);
    // Seeded with a non-null pointer and 99, so the test sees a type mismatch clear both outputs
    // rather than leave them alone.
    unsigned char *data = reinterpret_cast<unsigned char *>(1);
    unsigned long n = 99;
    ZqGetPropertyData(display, window, ZqAtom[ZQ_DORV_OPT], False, XA_INTEGER, &data, &n);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(n, 0u);
    // The same property read with its stored type returns the value.
    ZqGetPropertyData(display, window, ZqAtom[ZQ_DORV_OPT], False, XA_CARDINAL, &data, &n);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(reinterpret_cast<long *>(data)[0], 42);
    XFree(data);
}

// A second client that creates a window (so it gets no-mask events sent
// there) and can redirect resizes on the root window.
struct Receiver {
    Display *display;
    Window window;
};

// Polls up to 200 times, 5 ms apart, about a second in all; XSync makes the connection read from
// the server so new events reach its queue. Returns false if none came.
static bool next_client_message(Display *display, XEvent *event)
{
    for (int i = 0; i < 200; i++) {
        if (XCheckTypedEvent(display, ClientMessage, event))
            return true;
        usleep(5000);
        XSync(display, False);
    }
    return false;
}

TEST_F(XFixture, ClientMessagesReachCreatorOrRootRedirector)
{
    Receiver r;
    r.display = XOpenDisplay(shared_xserver().local.c_str());
    ASSERT_NE(r.display, nullptr);
    r.window = XCreateSimpleWindow(r.display, DefaultRootWindow(r.display), 0, 0, 1, 1, 0, 0, 0);
    // ResizeRedirectMask on the root window can be held by only one client at a time, so this
    // needs no other client on the test server to hold it.
    XSelectInput(r.display, DefaultRootWindow(r.display), ResizeRedirectMask);
    XSync(r.display, False);

    long values[7] = {1, 2, 3, 4, 5, 6, 7};
    // Seven values are passed, but a format-32 ClientMessage holds five longs, so only the first
    // five are checked.
    EXPECT_NE(ZqSendClientMessage(display, r.window, ZqAtom[ZQ_DORV_KILL], values, 7), 0);
    XFlush(display);
    XEvent event;
    ASSERT_TRUE(next_client_message(r.display, &event));
    EXPECT_EQ(event.xclient.window, r.window);
    EXPECT_EQ(event.xclient.message_type, ZqAtom[ZQ_DORV_KILL]);
    EXPECT_EQ(event.xclient.format, 32);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(event.xclient.data.l[i], i + 1);

    // To the root window: delivered with ResizeRedirectMask, so the client
    // that redirects resizes there receives it.
    EXPECT_NE(ZqSendClientMessageInt(display, DefaultRootWindow(display), ZqAtom[ZQ_DORV_WID], 77), 0);
    XFlush(display);
    ASSERT_TRUE(next_client_message(r.display, &event));
    EXPECT_EQ(event.xclient.message_type, ZqAtom[ZQ_DORV_WID]);
    EXPECT_EQ(event.xclient.data.l[0], 77);

    // With a count of 0 the send is refused: the call returns 0, the library prints its XSendEvent
    // warning, and nothing reaches the receiver.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ZqSendClientMessage(display, r.window, ZqAtom[ZQ_DORV_KILL], values, 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nWarning!\nXSendEvent: conversion to wire protocol format failed\n");
    XFlush(display);
    XSync(r.display, False);
    EXPECT_FALSE(XCheckTypedEvent(r.display, ClientMessage, &event));
    XCloseDisplay(r.display);
}

TEST_F(XFixture, SendPropertyReturnsAfterPeerDeletes)
{
    std::string name = shared_xserver().local;
    // The child opens its own connection rather than use the parent's, since both processes
    // writing to one X connection would mix their requests.
    pid_t child = fork();
    if (child == 0) {
        // The peer, on its own connection: wait for the property to
        // appear, then delete it.
        Display *peer = XOpenDisplay(name.c_str());
        if (peer == nullptr)
            _exit(2);
        XSelectInput(peer, window, PropertyChangeMask);
        XSync(peer, False);
        for (;;) {
            XEvent e;
            XNextEvent(peer, &e);
            if (e.type == PropertyNotify && e.xproperty.atom == ZqAtom[ZQ_DORV_SIG] &&
                e.xproperty.state == PropertyNewValue) {
                XDeleteProperty(peer, window, ZqAtom[ZQ_DORV_SIG]);
                XSync(peer, False);
                _exit(0);
            }
        }
    }
    usleep(200000);   // let the peer select its input first
    long sig = 2;
    // Called without a timeout; it returns only once the peer has deleted the property, which the
    // read below confirms by finding none.
    ZqSendProperty(display, window, ZqAtom[ZQ_DORV_SIG], XA_INTEGER, 32, PropModeReplace,
                   reinterpret_cast<unsigned char *>(&sig), 1);
    unsigned char *data = nullptr;
    unsigned long n = 0;
    ZqGetPropertyData(display, window, ZqAtom[ZQ_DORV_SIG], False, XA_INTEGER, &data, &n);
    EXPECT_EQ(data, nullptr);
    int status = 0;
    // Status 0 means the child saw the new value and deleted it; 2 would mean it could not
    // connect.
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
}

// Environment editing works on the test process's own environment; each
// test restores the original array afterwards.
struct EnvFixture : ::testing::Test {
    char **saved = nullptr;
    // Each test starts as a process does, before any addition, and leaves
    // the process environment as it found it: restoring environ alone would
    // leave the library believing it owns (and may resize) that array.
    void SetUp() override
    {
        saved = environ;
        ZqForgetEnvCopy();
    }
    void TearDown() override
    {
        environ = saved;
        ZqForgetEnvCopy();
    }
    // Matches by prefix, so "ZQT_A" also counts "ZQT_AB=1".
    static int count(const char *prefix)
    {
        int n = 0;
        for (char **p = environ; *p; p++)
            if (strncmp(*p, prefix, strlen(prefix)) == 0)
                n++;
        return n;
    }
};

TEST_F(EnvFixture, PutReplacesInPlaceAndAppendsOnCopy)
{
    // Stack arrays stand in for the start-up environment, so the test can see whether they are
    // edited in place or copied.
    char a[] = "ZQT_A=0", ab[] = "ZQT_AB=1", other[] = "X=1";
    char *start[] = {ab, other, a, nullptr};
    environ = start;
    ZqPutEnv("ZQT_A", "2");   // replaced in place, no copy
    EXPECT_EQ(environ, start);
    EXPECT_STREQ(start[2], "ZQT_A=2");
    EXPECT_STREQ(start[0], "ZQT_AB=1");   // the name A never matches AB

    // A null value gives an empty one, "ZQT_NEW=".
    ZqPutEnv("ZQT_NEW", nullptr);   // appended: environ is now a copy
    EXPECT_NE(environ, start);
    EXPECT_EQ(start[3], nullptr);   // start-up array untouched
    EXPECT_STREQ(environ[3], "ZQT_NEW=");
    EXPECT_EQ(environ[4], nullptr);
    char **copy = environ;
    // Only the first '=' ends the name, so the value can hold another one.
    ZqPutEnv("ZQT_NEW", "x=y");
    EXPECT_EQ(environ, copy);
    EXPECT_STREQ(environ[3], "ZQT_NEW=x=y");
    ZqPutEnv("ZQT_NEW2", "v");   // later appends resize the copy
    EXPECT_STREQ(environ[4], "ZQT_NEW2=v");
    EXPECT_EQ(environ[5], nullptr);
}

TEST_F(EnvFixture, DeleteRemovesFirstOccurrenceOnly)
{
    char d1[] = "ZQT_D=1", x[] = "X=1", d2[] = "ZQT_D=2";
    char *start[] = {d1, x, d2, nullptr};
    environ = start;
    // Returns 1 for the removed entry; the entries after it move down one slot.
    EXPECT_EQ(ZqDeleteEnv("ZQT_D"), 1);
    EXPECT_STREQ(environ[0], "X=1");
    EXPECT_STREQ(environ[1], "ZQT_D=2");
    EXPECT_EQ(environ[2], nullptr);
    EXPECT_EQ(ZqDeleteEnv("ZQT_MISSING"), 0);
    // A miss returns 0 and leaves the array as it was, down to the same string pointer.
    EXPECT_EQ(environ[1], d2);
}

TEST_F(EnvFixture, OverlongNamesNeverTouchOtherEntries)
{
    std::string longName(300, 'N');
    // The entry's name is the first 254 characters of the 300-character name, so a comparison that
    // stopped at 254 characters would match it.
    std::string entry = longName.substr(0, 254) + "=keep";
    char *start[] = {entry.data(), nullptr};
    environ = start;
    // The entry is left alone and the new one is appended, so the whole name is compared.
    ZqPutEnv(longName.c_str(), "v");
    EXPECT_EQ(std::string(start[0]), entry);
    EXPECT_EQ(std::string(environ[1]), longName + "=v");
    // Deleting the long name reports no removal, and the 254-character entry is still untouched.
    EXPECT_EQ(ZqDeleteEnv(longName.c_str()), 0);
}

TEST(AccessNames, TranslationAndInference)
{
    struct Case {
        const char *name, *display, *wlo;
        int code;
    } cases[] = {
        {"tftp", nullptr, nullptr, 2},
        {"nfs", nullptr, nullptr, 1},
        {"nfs/tftp", nullptr, nullptr, 6},
        {"dap", nullptr, nullptr, 5},
        {"wlo", nullptr, nullptr, 8},
        {"dorv", "term:0", nullptr, 10},
        {nullptr, "terminal::0", nullptr, 5},
        {nullptr, "terminal:0", nullptr, 6},
        {"", "terminal:0", nullptr, 6},
        {nullptr, "terminal", nullptr, 0},
        {nullptr, nullptr, nullptr, 0},
        {nullptr, "10.1.1.5:0", "0", 8},        // WLO address equals the text after the last ':'
        {nullptr, "10.1.1.5:0.0", "0", 6},
        {nullptr, "node::srv:7", "7", 8},
    };
    for (auto &c : cases) {
        // The text buffer receives the same code in decimal, even for 0.
        char text[ZQ_ACCESS_TEXT_SIZE];
        EXPECT_EQ(ZqTranslateAccessName(c.name, text, c.display, c.wlo), c.code)
            << (c.name ? c.name : "(none)") << " " << (c.display ? c.display : "(none)");
        EXPECT_EQ(std::string(text), std::to_string(c.code));
    }
    // "dorv" with no display name gives -1.
    EXPECT_EQ(ZqTranslateAccessName("dorv", nullptr, nullptr, nullptr), -1);
}

TEST(AccessNames, BadNameIsReportedAndGivesZero)
{
    char text[ZQ_ACCESS_TEXT_SIZE];
    testing::internal::CaptureStderr();
    // Names are case-sensitive: "NFS" is refused with a message listing the accepted names, and
    // the result is 0 with text "0".
    EXPECT_EQ(ZqTranslateAccessName("NFS", text, "t:0", nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bad access setting \"NFS\", legal values are \"tftp\" \"nfs\" \"nfs/tftp\" \"dap\" "
              "\"wlo\" \"dorv\" \n");
    EXPECT_STREQ(text, "0");
}

TEST(PathSeparators, BothDirections)
{
    struct Case {
        const char *in;
        char from, to;
        const char *out;
    } cases[] = {
        {"C:\\users\\me", '\\', '/', "/C/users/me"},
        {"C:", '\\', '/', "/C"},
        {"\\\\server\\share", '\\', '/', "//server/share"},
        {"", '\\', '/', ""},
        {"x", '\\', '/', "x"},
        {"/C/users/me", '/', '\\', "C:\\users\\me"},
        {"/C", '/', '\\', "C:"},
        {"/usr/lib", '/', '\\', "\\usr\\lib"},
    };
    for (auto &c : cases) {
        std::string s = c.in;
        ZqChangePathSeparator(s.data(), c.from, c.to);
        EXPECT_EQ(s, c.out) << c.in;
    }
    // A null path is returned as null.
    EXPECT_EQ(ZqChangePathSeparator(nullptr, '\\', '/'), nullptr);
}

TEST(HostFacts, HostnameIsTerminatedWithinItsBuffer)
{
    char small[4];
    memset(small, 'x', sizeof small);
    // With 4 bytes the name may be cut, but it keeps room for its NUL, so at most 3 characters are
    // returned.
    int n = ZqGetHostname(small, sizeof small);
    EXPECT_LE(n, 3);
    EXPECT_EQ(small[n], '\0');
    char name[255];
    n = ZqGetHostname(name, sizeof name);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 254);
}

TEST(HostFacts, HostAddressOfTheXConnection)
{
    // Connects over TCP so the connection has a peer address to report.
    Display *d = XOpenDisplay(shared_xserver().tcp.c_str());
    ASSERT_NE(d, nullptr);
    char buffer[255];
    EXPECT_EQ(ZqGetHostAddr(d, buffer, sizeof buffer, ZQ_ACCESS_DAP), 0);
    int n = ZqGetHostAddr(d, buffer, sizeof buffer, ZQ_ACCESS_DORV);
    EXPECT_EQ(n, 9);
    EXPECT_STREQ(buffer, "127.0.0.1");
    // A 9-byte buffer cannot hold 9 characters and a NUL, so the result must not be 9.
    EXPECT_EQ(ZqGetHostAddr(d, buffer, 9, ZQ_ACCESS_DORV) == 9, false);   // no room for the NUL
    XCloseDisplay(d);
}

TEST(ErrorOutput, Styles)
{
    testing::internal::CaptureStderr();
    ZqWarning("w %d", 1);
    ZqErrorF("e%s", "f");
    errno = ENOENT;
    ZqError("z");
    // ZqWarning adds a "Warning!" heading and a newline; ZqErrorF adds no newline, so "ef" runs
    // into the next text; ZqError adds ": ", the errno text and a newline.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "\nWarning!\nw 1\nef" + std::string("z: ") + strerror(ENOENT) + "\n");
}

TEST(ErrorOutput, FatalErrorExitsWithErrno)
{
    // close(-1) sets errno to EBADF, and that value becomes the exit status; with errno 0 the
    // status is 0.
    EXPECT_EXIT(
        {
            errno = 0;
            close(-1);   // EBADF
            ZqFatalError("select");
        },
        testing::ExitedWithCode(EBADF), "\nFatal error!\nselect\n");
    EXPECT_EXIT(
        {
            errno = 0;
            ZqFatalError("x");
        },
        testing::ExitedWithCode(0), "Fatal error!");
}

TEST(Signals, InheritedIgnoreStaysAndChildrenAreCollected)
{
    // An ignore set before ZqSignal is kept, so the handler is not installed over it.
    signal(SIGUSR1, SIG_IGN);
    ZqSignal(SIGUSR1, ZqHandlerSIGCHLD);
    struct sigaction now;
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    signal(SIGUSR1, SIG_DFL);

    pid_t child = fork();
    if (child == 0)
        _exit(0);
    usleep(100000);
    // The handler, called directly, collects the child that has exited, so a later waitpid finds
    // no child and fails with ECHILD.
    ZqHandlerSIGCHLD(SIGCHLD);
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
