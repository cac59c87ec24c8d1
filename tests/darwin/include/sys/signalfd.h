// Linux's own header: macOS has no <sys/signalfd.h>.
#ifdef VEXMO_DARWIN_VIEW
#error "<sys/signalfd.h> is Linux's: macOS has no such header"
#else
#include_next <sys/signalfd.h>
#endif
