// Darwin's additions to <stdio.h> (xnu bsd/sys/stdio.h, which Libc's <stdio.h> includes): the
// rename with flags, of which RENAME_SWAP exchanges two names in one step.
#include_next <stdio.h>

#ifndef VEXMO_DARWIN_STDIO_H
#define VEXMO_DARWIN_STDIO_H

#define RENAME_SECLUDE 0x00000001
#define RENAME_SWAP 0x00000002
#define RENAME_EXCL 0x00000004
#define RENAME_NOFOLLOW_ANY 0x00000010

extern "C" {
int renamex_np(const char*, const char*, unsigned int);
int renameatx_np(int, const char*, int, const char*, unsigned int);
}

#endif
