// The host's own window as the launched command finds it: dorv exports its
// window id in KAVZQ_DORV_WID, in decimal, and publishes the file access
// server's address and port on that window. The terminal tools read them
// here.
#pragma once

#include <X11/Xlib.h>
#include <stdint.h>

// XOpenDisplay, tried a few times over half a second: a busy server may
// refuse a connection for a moment. nullptr if it never succeeds.
Display *tk_tool_open_display(const char *displayName);

// The window id in text (KAVZQ_DORV_WID's value): a whole decimal number
// from 1 to 0xFFFFFFFF. False for anything else, including no text.
bool tk_tool_parse_window(const char *text, unsigned long *window);

// What a tool that reaches the host needs from its environment: the display
// name (DISPLAY), the host's window (KAVZQ_DORV_WID) and this side's own
// address, the display's host (connections must come from there). True, or
// false with *what and *why set for the tool's message.
bool tk_tool_host_environment(const char **displayName, unsigned long *window, uint32_t *local,
                              const char **what, const char **why);

// The file access server's address and port as dorv published them on its
// window (_KAV_DORV_HOST, _KAV_DORV_PORT). False when either is missing.
bool tk_tool_read_server(Display *display, Window hostWindow, uint32_t *host, uint32_t *port);
