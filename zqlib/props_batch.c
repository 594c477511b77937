/* Property reads in one round trip, and a long string list written without
 * a joined copy of it. Reads: the X library waits for each reply of
 * XGetWindowProperty before the next request can go out; here the requests
 * of a batch are queued together and one handler takes their replies as
 * they arrive, ahead of a final request whose reply ends the wait (the way
 * the library itself reads several replies at once). Replies are checked
 * against their own length before anything is copied. */
#include "props_batch.h"

#include <X11/Xlibint.h>
#include <X11/Xatom.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* The read of a property when the caller names no length, in 32-bit
 * units: the whole of it, however long, in the batch's one round trip (the
 * server sends what the property holds; 4 x this still fits the 32 bits
 * it counts bytes in). */
enum { FIRST_READ_UNITS = 0x3FFFFFFF };

struct Batch {
    ZqPropRead *reads;
    int n;
    uint64_t first;                 /* sequence number of reads[0] */
};

/* The data of a GetProperty reply of avail bytes after its header, in the
 * shape XGetWindowProperty hands it over (with a NUL after the last item);
 * none when the reply does not hold what it announces. */
static unsigned char *copy_items(const unsigned char *bytes, unsigned long avail, int format,
                                 unsigned long nitems)
{
    unsigned long unit = format == 8 ? 1 : format == 16 ? 2 : format == 32 ? 4 : 0;
    if (unit == 0 || nitems > avail / unit || nitems >= (unsigned long)INT_MAX / 8)
        return NULL;
    size_t size = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
    unsigned char *out = malloc(nitems * size + 1);
    if (out == NULL)
        return NULL;
    if (format == 8) {
        memcpy(out, bytes, nitems);
    } else if (format == 16) {
        for (unsigned long i = 0; i < nitems; i++) {
            uint16_t v;
            memcpy(&v, bytes + 2 * i, 2);
            short s = (short)v;
            memcpy(out + i * sizeof s, &s, sizeof s);
        }
    } else {
        for (unsigned long i = 0; i < nitems; i++) {
            int32_t v;
            memcpy(&v, bytes + 4 * i, 4);
            long l = v;   /* as the library widens them */
            memcpy(out + i * sizeof l, &l, sizeof l);
        }
    }
    out[nitems * size] = 0;
    return out;
}

static Bool take_reply(Display *dpy, xReply *rep, char *buf, int len, XPointer closure)
{
    struct Batch *b = (struct Batch *)closure;
    uint64_t seq = X_DPY_GET_LAST_REQUEST_READ(dpy);
    if (seq < b->first || seq - b->first >= (uint64_t)b->n)
        return False;
    int i = (int)(seq - b->first);
    ZqPropRead *r = &b->reads[i];
    if (rep->generic.type == X_Error) {
        /* Left to the error handler, as for any other request. */
        r->failed = 1;
        return False;
    }
    xGetPropertyReply header;
    const xGetPropertyReply *p =
        (const xGetPropertyReply *)_XGetAsyncReply(dpy, (char *)&header, rep, buf, len, 0, False);
    unsigned long avail = (unsigned long)p->length << 2;
    int wanted = p->propertyType != None &&
                 (r->type == AnyPropertyType || p->propertyType == r->type) &&
                 avail <= (unsigned long)INT_MAX / 2;
    r->data = NULL;
    r->nitems = 0;
    r->format = 0;
    r->after = 0;
    r->actualType = p->propertyType;
    unsigned char *bytes = NULL;
    if (wanted && p->format == 8 && p->nItems <= avail) {
        /* Bytes go straight to where the caller takes them (a long
         * string list is the common large reply). */
        bytes = malloc(p->nItems + 1);
        if (bytes != NULL) {
            _XGetAsyncData(dpy, (char *)bytes, buf, len, SIZEOF(xGetPropertyReply),
                           (int)p->nItems, (int)avail);
            bytes[p->nItems] = 0;
            r->data = bytes;
        }
    } else if (wanted && p->format != 8) {
        bytes = malloc(avail > 0 ? avail : 1);
        if (bytes != NULL) {
            _XGetAsyncData(dpy, (char *)bytes, buf, len, SIZEOF(xGetPropertyReply), (int)avail,
                           (int)avail);
            r->data = copy_items(bytes, avail, p->format, p->nItems);
            free(bytes);
        }
    }
    if (r->data == NULL)
        _XGetAsyncData(dpy, NULL, buf, len, SIZEOF(xGetPropertyReply), 0,
                       avail <= (unsigned long)INT_MAX ? (int)avail : INT_MAX);
    else {
        r->nitems = p->nItems;
        r->format = p->format;
        r->after = p->bytesAfter;
    }
    return True;
}

void ZqGetProperties(Display *dpy, ZqPropRead *reads, int n)
{
    if (n <= 0)
        return;
    for (int i = 0; i < n; i++) {
        reads[i].data = NULL;
        reads[i].nitems = 0;
        reads[i].format = 0;
        reads[i].failed = 0;
        reads[i].after = 0;
        reads[i].actualType = None;
    }
    struct Batch batch = {reads, n, 0};
    _XAsyncHandler async;
    LockDisplay(dpy);
    /* The handler is in place before any of the requests can be sent, so
     * that the library expects their replies. */
    async.next = dpy->async_handlers;
    async.handler = take_reply;
    async.data = (XPointer)&batch;
    dpy->async_handlers = &async;
    batch.first = X_DPY_GET_REQUEST(dpy) + 1;
    for (int i = 0; i < n; i++) {
        xGetPropertyReq *req;
        GetReq(GetProperty, req);
        req->window = (CARD32)reads[i].window;
        req->property = (CARD32)reads[i].property;
        req->type = (CARD32)reads[i].type;
        req->delete = False;
        req->longOffset = 0;
        req->longLength = (CARD32)(reads[i].length > 0 ? reads[i].length : FIRST_READ_UNITS);
    }
    /* The reply to this one comes after all of theirs. */
    xGetInputFocusReply focus;
    xReq *last;
    GetEmptyReq(GetInputFocus, last);
    (void)last;
    _XReply(dpy, (xReply *)&focus, 0, xTrue);
    DeqAsyncHandler(dpy, &async);
    UnlockDisplay(dpy);
    SyncHandle();

    /* What did not fit a first read of the length the caller named: read
     * again whole, as one property is read on its own. */
    for (int i = 0; i < n; i++) {
        ZqPropRead *r = &reads[i];
        if (r->after == 0)
            continue;
        XFree(r->data);
        r->data = NULL;
        r->nitems = 0;
        r->format = 0;
        long first = r->length > 0 ? r->length : FIRST_READ_UNITS;
        long length = first + (long)((r->after + 4) >> 2);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, left = 0;
        unsigned char *data = NULL;
        int status = XGetWindowProperty(dpy, r->window, r->property, 0, length, False, r->type,
                                        &type, &format, &count, &left, &data);
        r->actualType = status == Success ? type : None;
        if (status == Success && type != None &&
            (r->type == AnyPropertyType || type == r->type)) {
            r->data = data;
            r->nitems = count;
            r->format = format;
        } else if (status == Success && data != NULL) {
            XFree(data);
        }
        r->failed = status != Success;
        r->after = 0;
    }
}

/* Copies n bytes to the end of the output buffer, sending the buffer
 * whenever it is full. The request under way is completed by later
 * copies: the library sends what the buffer holds as raw bytes. */
static void put_bytes(Display *dpy, const char *bytes, size_t n)
{
    while (n > 0) {
        if (dpy->bufptr >= dpy->bufmax)
            _XSend(dpy, NULL, 0);
        size_t room = (size_t)(dpy->bufmax - dpy->bufptr);
        size_t take = n < room ? n : room;
        memcpy(dpy->bufptr, bytes, take);
        dpy->bufptr += take;
        bytes += take;
        n -= take;
    }
}

int ZqAppendStringBytes(Display *dpy, Window window, Atom property, char *const *strings, int n,
                        size_t skip, size_t count)
{
    /* The request's own 6 units and the data's must fit the 16-bit length. */
    size_t units = (count + 3) >> 2;
    if (units > 65535 - 6 || (long)(units + 6) > XMaxRequestSize(dpy))
        return 0;
    /* Where the bytes start: string first, offset off into it. */
    int first = 0;
    size_t off = skip;
    while (first < n) {
        size_t len = (strings[first] != NULL ? strlen(strings[first]) : 0) + 1;
        if (off < len)
            break;
        off -= len;
        first++;
    }
    LockDisplay(dpy);
    xChangePropertyReq *req;
    GetReq(ChangeProperty, req);
    req->mode = PropModeAppend;
    req->window = (CARD32)window;
    req->property = (CARD32)property;
    req->type = XA_STRING;
    req->format = 8;
    req->nUnits = (CARD32)count;
    req->length = (CARD16)(req->length + units);
    size_t left = count;
    for (int i = first; i < n && left > 0; i++) {
        const char *s = strings[i] != NULL ? strings[i] : "";
        size_t len = strlen(s) + 1;   /* the NUL is part of the list */
        size_t take = len - off < left ? len - off : left;
        put_bytes(dpy, s + off, take);
        left -= take;
        off = 0;
    }
    /* Past the last string (a count the strings do not hold): NULs, so
     * that the request stays as long as it says; then the padding. */
    static const char zeros[4] = {0, 0, 0, 0};
    while (left > 0) {
        size_t take = left < sizeof zeros ? left : sizeof zeros;
        put_bytes(dpy, zeros, take);
        left -= take;
    }
    put_bytes(dpy, zeros, (size_t)(-count & 3));
    UnlockDisplay(dpy);
    SyncHandle();
    return 1;
}
