// The host's own window as the launched command finds it: dorv exports its
// window id in KAVZQ_DORV_WID, in decimal. The terminal tools read it here.
#pragma once

// The window id in text (KAVZQ_DORV_WID's value): a whole decimal number
// from 1 to 0xFFFFFFFF. False for anything else, including no text.
bool dorvTool_parseWindow(const char *text, unsigned long *window);
