// Darwin's copy-on-write clones (xnu bsd/sys/clonefile.h).
#pragma once

#include <stdint.h>

#define CLONE_NOFOLLOW 0x0001
#define CLONE_NOOWNERCOPY 0x0002
#define CLONE_ACL 0x0004
#define CLONE_NOFOLLOW_ANY 0x0008

extern "C" {
int clonefileat(int, const char*, int, const char*, uint32_t);
int fclonefileat(int, int, const char*, uint32_t);
int clonefile(const char*, const char*, uint32_t);
}
