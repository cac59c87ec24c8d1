// Linux's own header: macOS has no <malloc.h>.
#ifdef VEXMO_DARWIN_VIEW
#error "<malloc.h> is Linux's: macOS has no such header"
#else
#include_next <malloc.h>
#endif
