// Linux's own header: macOS has no <sys/inotify.h>.
#ifdef VEXMO_DARWIN_VIEW
#error "<sys/inotify.h> is Linux's: macOS has no such header"
#else
#include_next <sys/inotify.h>
#endif
