// Texts for the peer error codes of the rex channel.
#include "rexerr.h"

#include "rex_wire.h"

#include <cstdio>
#include <cstring>

const char *tk_rexerr_text(long code, char *buf, size_t cap)
{
    if (cap == 0)
        return buf;
    // Two codes mean more than their names: the host sends 91 for every
    // error of its own that its table does not list, and 92 for a call it
    // does not serve.
    if (code == REX_CODE_UNLISTED)
        snprintf(buf, cap, "an error the host could not translate (code 91)");
    else if (code == REX_CODE_NOT_SERVED)
        snprintf(buf, cap, "call not served by the host (code 92)");
    else if (int local = rex_errno_of_code(code); local != 0)
        snprintf(buf, cap, "%s", strerror(local));
    else
        snprintf(buf, cap, "host error code %ld", code);
    return buf;
}
