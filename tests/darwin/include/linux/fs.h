// Linux's own header: macOS has no <linux/fs.h>.
#ifdef VEXMO_DARWIN_VIEW
#error "<linux/fs.h> is Linux's: macOS has no such header"
#else
#include_next <linux/fs.h>
#endif
