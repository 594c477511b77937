/* The command every session of scale_bench runs. The daemon that starts it
 * inherited two pipes from scale_bench and hands them on: descriptor 3,
 * where this command says it is running (one byte), and descriptor 4,
 * which it reads until scale_bench closes the other end. Then it ends with
 * status 0. Linked statically, so that starting it costs no more than a
 * fork and an exec: the figure is dorv's and the daemon's, not a shell's. */
#include <unistd.h>

int main(void)
{
    char byte = 'u';
    if (write(3, &byte, 1) != 1)
        return 1;
    char buffer[64];
    ssize_t n;
    while ((n = read(4, buffer, sizeof buffer)) > 0) {
    }
    return n == 0 ? 0 : 1;
}
