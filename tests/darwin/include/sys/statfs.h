// Linux's own header: macOS has no <sys/statfs.h>.
#ifdef VEXMO_DARWIN_VIEW
#error "<sys/statfs.h> is Linux's: macOS has no such header"
#else
#include_next <sys/statfs.h>
#endif
