// Linux's own header: macOS has no <sys/sysmacros.h>.
#ifdef VEXMO_DARWIN_VIEW
#error "<sys/sysmacros.h> is Linux's: macOS has no such header"
#else
#include_next <sys/sysmacros.h>
#endif
