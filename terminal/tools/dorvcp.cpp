// dorvcp: a command for the terminal side that copies a host file through
// the host's file access server. "dorvcp HOSTPATH" writes the host file to
// standard output; "dorvcp -w HOSTPATH" writes standard input into it.
// It finds the server through _KAV_DORV_HOST and _KAV_DORV_PORT on dorv's
// own window (KAVZQ_DORV_WID) and connects from the display's host address.
#include "fdio.h"
#include "fileclient.h"
#include "hostwin.h"
#include "toolinfo.h"
#include "zq.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Copies one host file over the file access server. main checks the arguments, takes the display,
// dorv's window and the local address from tk_tool_host_environment, reads the server's host and
// port from that window, closes the display again, connects, and runs copyOut or copyIn before
// disconnecting. Each copy opens the host file first, moves the data in pieces of chunk (65536)
// bytes through a static buffer, and closes the handle only once all the data has moved. Any
// failure goes through fail or failStatus, which print one line on standard error and give exit
// status 1.
enum { chunk = 65536 };

const char *progname = "dorvcp";

const char helpText[] =
    "usage: dorvcp [-w] HOSTPATH\n"
    "Copies a host file through the file access server of the dorv that\n"
    "launched this command (dorv -access dorv).\n"
    "  dorvcp HOSTPATH     write the host file to standard output\n"
    "  dorvcp -w HOSTPATH  write standard input into the host file (created\n"
    "                      or truncated)\n"
    "  --help, --version\n"
    "Exit status: 0 when the whole file was copied, 1 otherwise.\n";

int fail(const char *what, const char *detail)
{
    fprintf(stderr, "%s: %s: %s\n", progname, what, detail);
    return 1;
}

// File client calls give negative statuses on failure. TK_FC_ERR_LINK means the connection itself
// is lost; any other status is read as a negated errno, so a status of -ENOENT prints the text of
// ENOENT.
int failStatus(const char *what, int32_t status)
{
    if (status == TK_FC_ERR_LINK)
        return fail(what, "connection to the host lost");
    return fail(what, strerror(-status));
}

// Reads until tk_fc_read gives 0, writing each piece to standard output.
int copyOut(TkFcConn *conn, const char *path)
{
    int32_t h = tk_fc_open(conn, path, DRV_O_RDONLY, 0, nullptr);
    if (h < 0)
        return failStatus(path, h);
    // Being static, the 64 KiB buffer lives outside the stack.
    static unsigned char buf[chunk];
    for (;;) {
        int32_t n = tk_fc_read(conn, h, buf, chunk);
        if (n < 0)
            return failStatus(path, n);
        if (n == 0)
            break;
        if (fwrite(buf, 1, static_cast<size_t>(n), stdout) != static_cast<size_t>(n))
            return fail("standard output", strerror(errno));
    }
    // The flush comes before the close, so output that fails only when it is flushed still fails
    // the copy.
    if (fflush(stdout) != 0)
        return fail("standard output", strerror(errno));
    int32_t status = tk_fc_close(conn, h);
    return status < 0 ? failStatus(path, status) : 0;
}

int copyIn(TkFcConn *conn, const char *path)
{
    // The file is created if missing and truncated if present, with mode 0666 as asked of the
    // host.
    int32_t h = tk_fc_open(conn, path, DRV_O_WRONLY | DRV_O_CREAT | DRV_O_TRUNC, 0666, nullptr);
    if (h < 0)
        return failStatus(path, h);
    static unsigned char buf[chunk];
    for (;;) {
        // Whole chunks, the last one short: each goes in as few writes as
        // the host takes.
        ssize_t n = ZqReadFull(0, buf, sizeof buf, ZQ_NO_DEADLINE);
        if (n < 0)
            return fail("standard input", strerror(errno));
        if (n == 0)
            break;
        ssize_t done = 0;
        while (done < n) {
            // The host may take fewer bytes than asked, so the rest is sent again. A write of 0
            // ends the copy, so a host that takes nothing cannot keep this loop going forever.
            int32_t w = tk_fc_write(conn, h, buf + done, static_cast<int32_t>(n - done));
            if (w < 0)
                return failStatus(path, w);
            if (w == 0)
                return fail(path, "host wrote nothing");
            done += w;
        }
    }
    int32_t status = tk_fc_close(conn, h);
    return status < 0 ? failStatus(path, status) : 0;
}

} // namespace

int main(int argc, char **argv)
{
    bool toHost = false;
    const char *path = nullptr;
    if (argc == 2 && tk_tool_info_option(argv[1], progname, helpText))
        return 0;
    // A lone "-w" has no path, so it falls through to the usage error.
    if (argc == 2 && strcmp(argv[1], "-w") != 0) {
        path = argv[1];
    } else if (argc == 3 && strcmp(argv[1], "-w") == 0) {
        toHost = true;
        path = argv[2];
    } else {
        fprintf(stderr, "%s : usage error : dorvcp [-w] HOSTPATH\n", progname);
        return 1;
    }

    const char *displayName = nullptr;
    unsigned long wid = 0;
    uint32_t local = 0;
    const char *what = nullptr, *why = nullptr;
    if (!tk_tool_host_environment(&displayName, &wid, &local, &what, &why))
        return fail(what, why);

    Display *display = XOpenDisplay(displayName);
    if (!display)
        return fail(displayName, "cannot open display");
    uint32_t host = 0;
    uint32_t port = 0;
    bool found = tk_tool_read_server(display, static_cast<Window>(wid), &host, &port);
    // Only the server's address is needed from X, so the display is closed before the copy.
    XCloseDisplay(display);
    if (!found)
        return fail("dorv window", "no file access server published");

    TkFcConn conn;
    if (tk_fc_connect(&conn, host, static_cast<int>(port), local) != 0)
        return fail("connect", strerror(errno));
    int result = toHost ? copyIn(&conn, path) : copyOut(&conn, path);
    tk_fc_disconnect(&conn);
    return result;
}
