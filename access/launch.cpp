// (placeholder until the file access server lands)
#include "access.h"

int dorvAccess_start(Display *, Window)
{
    return 0;
}

void dorvAccess_stop(void)
{
}
