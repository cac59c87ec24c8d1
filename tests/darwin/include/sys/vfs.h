// Linux's own header: macOS has no <sys/vfs.h>.
#ifdef VEXMO_DARWIN_VIEW
#error "<sys/vfs.h> is Linux's: macOS has no such header"
#else
#include_next <sys/vfs.h>
#endif
