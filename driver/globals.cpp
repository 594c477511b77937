// Definitions of the launch driver's process-wide globals.
#include "dorv.h"

Display *dpy = nullptr;
char *dpyname = nullptr;
int dorvSelectTimeout = DORV_DEFAULT_PERIOD;
volatile int dorvSignal = 0;
pid_t dorvServerPid = -1;
