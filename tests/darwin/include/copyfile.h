// Darwin's file copying (copyfile copyfile.h): the calls and flags the program may use.
#pragma once

#include <stdint.h>
#include <sys/types.h>

typedef struct _copyfile_state* copyfile_state_t;
typedef uint32_t copyfile_flags_t;

#define COPYFILE_ACL (1 << 0)
#define COPYFILE_STAT (1 << 1)
#define COPYFILE_XATTR (1 << 2)
#define COPYFILE_DATA (1 << 3)
// The groups nest: SECURITY is 2 | 1 = 3, METADATA 3 | 4 = 7 and ALL 7 | 8 = 15. None holds the
// clone, no-follow or exclusive bits, which have to be or'ed in.
#define COPYFILE_SECURITY (COPYFILE_STAT | COPYFILE_ACL)
#define COPYFILE_METADATA (COPYFILE_SECURITY | COPYFILE_XATTR)
#define COPYFILE_ALL (COPYFILE_METADATA | COPYFILE_DATA)
#define COPYFILE_CLONE_FORCE (1 << 25)
#define COPYFILE_NOFOLLOW_SRC (1 << 18)
#define COPYFILE_NOFOLLOW_DST (1 << 19)
#define COPYFILE_NOFOLLOW (COPYFILE_NOFOLLOW_SRC | COPYFILE_NOFOLLOW_DST)
#define COPYFILE_EXCL (1 << 17)

extern "C" {
int copyfile(const char* from, const char* to, copyfile_state_t state, copyfile_flags_t flags);
int fcopyfile(int from_fd, int to_fd, copyfile_state_t, copyfile_flags_t flags);
// A state from here is released with copyfile_state_free; callers that need none pass a null state
// to the copy calls.
copyfile_state_t copyfile_state_alloc(void);
int copyfile_state_free(copyfile_state_t);
}
