// Linux's own header: macOS has no <sys/epoll.h>.
#ifdef VEXMO_DARWIN_VIEW
#error "<sys/epoll.h> is Linux's: macOS has no such header"
#else
#include_next <sys/epoll.h>
#endif
