// Linux's own header: macOS has no <sys/fsuid.h>.
#ifdef VEXMO_DARWIN_VIEW
#error "<sys/fsuid.h> is Linux's: macOS has no such header"
#else
#include_next <sys/fsuid.h>
#endif
