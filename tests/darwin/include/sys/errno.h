// Darwin's error numbers glibc lacks (xnu bsd/sys/errno.h): ENOATTR, what the extended
// attribute calls report for an attribute that is not there (glibc's ENODATA).
#include_next <sys/errno.h>

#ifndef VEXMO_DARWIN_SYS_ERRNO_H
#define VEXMO_DARWIN_SYS_ERRNO_H

#define ENOATTR 93 /* Attribute not found */

#endif
