// dorv: runs a command on a networked X terminal and serves it from the
// host while it runs. Its exit status is the command's.
#include "dorv.h"

int main(int argc, char **argv)
{
    dorv_startup(argc, argv);
    dorv_launch();
    dorv_loop();
}
