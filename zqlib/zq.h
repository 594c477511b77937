// The terminal property and host utility library: the atom vocabulary shared
// with the terminal, window-property and client-message helpers, environment
// editing, host facts, access-method names, signal helpers and the four
// styles of error output.
#pragma once

#include "props_batch.h"

#include <X11/Xlib.h>
#include <cstdint>

// Indices into AtomNames / ZqAtom. The order is the terminal's and is fixed.
enum ZqAtomIndex {
    ZQ_ZQ_LOCK = 0,        // _KAV_ZQ_LOCK (interned only)
    ZQ_DORVD_WID,          // root window: the launch daemon's window
    ZQ_DORV_WID,           // message type of the launch request
    ZQ_DORV_CMD,           // own window: command name
    ZQ_DORV_ARG,           // own window: command vector (string list)
    ZQ_DORV_ENV,           // own window: environment (string list)
    ZQ_DORV_LCK,           // own window: one NUL, written after CMD
    ZQ_DORV_OPT,           // own window: option bits
    ZQ_DORV_SIG,           // own window: forwarded signal; also keepalive type
    ZQ_DORV_EXIT,          // message type: the command has ended
    ZQ_DORV_HCMD,          // own window: host command name
    ZQ_DORV_HARG,          // own window: host command vector
    ZQ_DORV_HENV,          // own window: host command environment
    ZQ_DORV_HLCK,          // own window: host command trigger
    ZQ_WLO_ADDRESS,        // root window: WLO address text
    ZQ_DORV_KILL,          // message type, accepted and ignored
    ZQ_DORV_HOST,          // own window: file server address
    ZQ_DORV_PORT,          // own window: file server port
    ZQ_LOW_MEM,            // interned only
    ZQ_MEM_INFO,           // interned only
    ZQ_REXD_WID,           // daemon window: the terminal's rex window
    ZQ_REXD_REQ_DATA,      // own window: large rex request
    ZQ_REXD_REP_DATA,      // own window: large rex reply
    ZQ_ATOM_COUNT
};

// Client messages of this literal type carry rex packets (never interned).
enum { ZQ_REX_MESSAGE_TYPE = 9 };

// Access codes as the terminal numbers them.
enum {
    ZQ_ACCESS_NONE = 0,
    ZQ_ACCESS_NFS = 1,
    ZQ_ACCESS_TFTP = 2,
    ZQ_ACCESS_DAP = 5,
    ZQ_ACCESS_NFS_TFTP = 6,
    ZQ_ACCESS_WLO = 8,
    ZQ_ACCESS_DORV = 10,
};

// Room a caller gives ZqTranslateAccessName for the decimal code text.
enum { ZQ_ACCESS_TEXT_SIZE = 16 };

extern const char *const AtomNames[ZQ_ATOM_COUNT];
extern Atom ZqAtom[ZQ_ATOM_COUNT];

// Library state filled by ZqInitialize; nothing reads it back.
struct ZqState {
    int argc;
    char **argv;
    const char *name;
    Display *display;
};
extern ZqState _Zq;

// --- display, atoms, windows, properties, client messages ---
Display *ZqOpenDisplay(int argc, char **argv, const char *name);
void ZqInitialize(int argc, char **argv, const char *name, Display *display);
void ZqInternAtoms(Display *display);
Window ZqCreatePropWindow(Display *display);

// Reads a whole property. *data is none (nullptr) when the property is
// absent or of another type; release it with XFree. *nitems counts items of
// the property's format. If format is given it receives 8, 16 or 32 (0 when
// there is no data). Format-32 items arrive as an array of long, as Xlib
// delivers them.
int ZqGetPropertyData(Display *display, Window window, Atom property, Bool del,
                      Atom type, unsigned char **data, unsigned long *nitems,
                      int *format = nullptr);
// Reads a property of 32-bit numbers (a window id, an address, a port):
// of the given type and format 32. Returns how many items it holds (0 when
// it is absent or has another type or format) and stores the first in
// *first when there is one. Xlib hands format-32 items over as longs; only
// their low 32 bits are the value. Callers decide how many items they take:
// most insist on exactly one.
unsigned long ZqGetPropertyItem32(Display *display, Window window, Atom property, Bool del,
                                  Atom type, unsigned long *first);
int ZqGetPropertyStrList(Display *display, Window window, Atom property, char ***list);
// The string list in property data already read (data as ZqGetPropertyData
// gives it, which this takes over): the same array and release rules as
// ZqGetPropertyStrList. Data of a format other than 8 holds no list.
int ZqStrListFromData(unsigned char *data, unsigned long nitems, int format, char ***list);
// Writes n strings (a none entry counts as an empty one; no strings as one
// empty string) as a string list: deletes the property, then writes the
// whole list, in one request unless it is larger than 256 KiB.
void ZqSetPropertyStrListn(Display *display, Window window, Atom property,
                           char *const *strings, int n);
void ZqSetPropertyStrList(Display *display, Window window, Atom property,
                          char *const *strings);
// Writes a property and waits until the peer has deleted it, for at most
// timeoutMs milliseconds (negative: no limit). Returns 1 when the deletion
// was seen, 0 when the time ran out. Other events, property notices of the
// window included, stay queued for the caller.
int ZqSendProperty(Display *display, Window window, Atom property, Atom type, int format,
                   int mode, const unsigned char *data, int nelements, int timeoutMs = -1);
Status ZqSendClientMessageInt(Display *display, Window window, Atom type, long value);
Status ZqSendClientMessage(Display *display, Window window, Atom type,
                           const long *values, int n);
// A client message of format 8 carrying the 20 bytes at data (the rex
// channel's events), sent to the creator of window. Not flushed.
Status ZqSendClientBytes(Display *display, Window window, Atom type, const unsigned char data[20]);

// --- environment, host, access names, signals ---
char **ZqPutEnv(const char *name, const char *value);
int ZqDeleteEnv(const char *name);
void ZqForgetEnvCopy(void);
int ZqGetHostname(char *buffer, int size);
int ZqGetHostAddr(Display *display, char *buffer, int size, int access);
// The first IPv4 address that the host's own name (its first 64 bytes)
// resolves to, in network byte order; false when it resolves to none.
bool ZqGetHostIPv4(uint32_t *address);
char *ZqGetCwd(void);
char *ZqGetHomeDirName(void);
char *ZqChangePathSeparator(char *path, char from, char to);
int ZqTranslateAccessName(const char *name, char *text, const char *displayName,
                          const char *wloAddress);
void ZqSignal(int sig, void (*handler)(int));
void ZqHandlerSIGCHLD(int sig);

// --- the four styles of error output (standard error only) ---
void ZqErrorF(const char *format, ...) __attribute__((format(printf, 1, 2)));
void ZqError(const char *text);
void ZqWarning(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void ZqFatalError(const char *format, ...) __attribute__((format(printf, 1, 2)));
