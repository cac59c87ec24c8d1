// Darwin's additions to <unistd.h> (Libc include/unistd.h, with uuid_t from
// sys/_types/_uuid_t.h): the host's UUID.
#include_next <unistd.h>

#ifndef VEXMO_DARWIN_UNISTD_H
#define VEXMO_DARWIN_UNISTD_H

#include <time.h>

typedef unsigned char __darwin_uuid_t[16];
typedef __darwin_uuid_t uuid_t;

extern "C" {
int gethostuuid(uuid_t, const struct timespec*);
}

#endif
