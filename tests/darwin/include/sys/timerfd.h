// Linux's own header: macOS has no <sys/timerfd.h>.
#ifdef VEXMO_DARWIN_VIEW
#error "<sys/timerfd.h> is Linux's: macOS has no such header"
#else
#include_next <sys/timerfd.h>
#endif
