// Remote system call service (placeholder: every call is answered as not
// served until the calls are written).
#include "rex.h"
#include "rex_sys.h"

#include <cerrno>

int ignore_SIGCHLD = 0;
struct sigaction sigstat2;

int rex_map_errno(int)
{
    return 91;
}

void rex_system_call(unsigned char *data, int *length)
{
    prepare_err_msg(data, length, ESTRPIPE);
}
