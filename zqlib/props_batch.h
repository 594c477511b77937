/* Property reads in one round trip: the requests of a batch go out
 * together and their replies are collected as they come back, instead of
 * one request and one wait per property. Plain C, since the X library's
 * request layouts that it builds on are C only. */
#ifndef ZQ_PROPS_BATCH_H
#define ZQ_PROPS_BATCH_H

#include <X11/Xlib.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One read of a batch. The caller fills the first four fields; the others
 * are the results, as ZqGetPropertyData gives them. */
typedef struct ZqPropRead {
    Window window;
    Atom property;
    Atom type;              /* the type asked for, or AnyPropertyType */
    long length;            /* 32-bit units to read at first; 0: all */
    unsigned char *data;    /* none when absent, of another type, or refused;
                               released with XFree */
    Atom actualType;        /* the property's type; None when it is absent */
    unsigned long nitems;   /* items of the property's format */
    int format;             /* 8, 16 or 32; 0 without data */
    int failed;             /* the server refused the read (a window that is
                               gone); the error went to the error handler */
    unsigned long after;    /* bytes left after the first read (0 once the
                               whole property has been read) */
} ZqPropRead;

/* Reads n properties from offset 0, the whole of each: every request is
 * sent before any reply is awaited, so that the batch costs one round trip.
 * A property longer than a length the caller named is read again whole (one
 * round trip more, for that one alone). Items of format 16 and 32 arrive as
 * short and long, as XGetWindowProperty hands them over. */
void ZqGetProperties(Display *display, ZqPropRead *reads, int n);

/* Appends to a STRING property (format 8) count bytes of the strings
 * laid end to end, each with its NUL, starting skip bytes in: one
 * ChangeProperty request, the same bytes as an XChangeProperty of the
 * joined list, but copied string by string into the library's output
 * buffer instead of into a joined copy first. Returns 0 and sends nothing
 * when count does not fit one request without the big-request extension. */
int ZqAppendStringBytes(Display *display, Window window, Atom property, char *const *strings,
                        int n, size_t skip, size_t count);

#ifdef __cplusplus
}
#endif

#endif
