// Linux's own header: macOS has no <sys/eventfd.h>.
#ifdef VEXMO_DARWIN_VIEW
#error "<sys/eventfd.h> is Linux's: macOS has no such header"
#else
#include_next <sys/eventfd.h>
#endif
