// Linux's own header: macOS has no <sys/sendfile.h>.
#ifdef VEXMO_DARWIN_VIEW
#error "<sys/sendfile.h> is Linux's: macOS has no such header"
#else
#include_next <sys/sendfile.h>
#endif
