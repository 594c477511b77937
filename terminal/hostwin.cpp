// KAVZQ_DORV_WID as dorv writes it: decimal, never zero.
#include "hostwin.h"

#include <cerrno>
#include <cstdlib>

bool dorvTool_parseWindow(const char *text, unsigned long *window)
{
    // A leading digit is required because strtoul would also accept leading spaces and a sign, so
    // "-1" or " 7" fail here.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    // Cleared so that only an overflow from this strtoul call can leave errno set.
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    // Where unsigned long is 64 bits, "4294967296" parses without error but is refused by the
    // bound.
    if (errno != 0 || *end != '\0' || v == 0 || v > 0xFFFFFFFFUL)
        return false;
    *window = v;
    return true;
}
