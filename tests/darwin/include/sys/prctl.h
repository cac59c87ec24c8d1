// Linux's own header: macOS has no <sys/prctl.h>.
#ifdef VEXMO_DARWIN_VIEW
#error "<sys/prctl.h> is Linux's: macOS has no such header"
#else
#include_next <sys/prctl.h>
#endif
