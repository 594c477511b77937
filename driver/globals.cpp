// Definitions of the launch driver's process-wide globals. They live in a
// library of their own so that the file access server and the tests can
// link them without the rest of the driver.
#include "dorv.h"

Display *dpy = nullptr;
char *dpyname = nullptr;
int dorvSelectTimeout = DORV_DEFAULT_PERIOD;
volatile int dorvSignal = 0;
pid_t dorvServerPid = -1;
