// Linux's own header: macOS has no <mntent.h>.
#ifdef VEXMO_DARWIN_VIEW
#error "<mntent.h> is Linux's: macOS has no such header"
#else
#include_next <mntent.h>
#endif
