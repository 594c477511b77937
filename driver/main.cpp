// dorv: runs a command on a networked X terminal and serves it from the
// host while it runs. Its exit status is the command's.
#include "dorv.h"

int main(int argc, char **argv)
{
    // In place before the display is opened: a connection lost at any
    // point ends the run the same way.
    XSetIOErrorHandler(dorvConnectionLost);
    dorv_startup(argc, argv);
    dorv_launch();
    dorv_loop();
}
