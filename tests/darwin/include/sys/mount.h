// Darwin's <sys/mount.h> (xnu bsd/sys/mount.h) has nothing of Linux's: mount takes four
// arguments, there are no MS_* flags and no mount namespaces.
#pragma once

#include <sys/types.h>

#define MNT_RDONLY 0x00000001
#define MNT_NOSUID 0x00000008
#define MNT_NODEV 0x00000010
#define MNT_FORCE 0x00080000
#define MNT_NOFOLLOW 0x08000000

extern "C" {
int mount(const char*, const char*, int, void*);
int unmount(const char*, int);
}
