// Linux's own header: macOS has no <sys/personality.h>.
#ifdef VEXMO_DARWIN_VIEW
#error "<sys/personality.h> is Linux's: macOS has no such header"
#else
#include_next <sys/personality.h>
#endif
