// Darwin's additions to <spawn.h> (xnu libsyscall/wrappers/spawn/spawn.h, bsd/sys/spawn.h):
// its own attribute flags and file actions; glibc's closefrom and tcsetpgrp actions are not
// there.
#include_next <spawn.h>

#ifndef VEXMO_DARWIN_SPAWN_H
#define VEXMO_DARWIN_SPAWN_H

#undef POSIX_SPAWN_SETSID
#define POSIX_SPAWN_SETSID 0x0400
#define POSIX_SPAWN_SETEXEC 0x0040
#define POSIX_SPAWN_START_SUSPENDED 0x0080
#define POSIX_SPAWN_CLOEXEC_DEFAULT 0x4000

extern "C" {
int posix_spawn_file_actions_addinherit_np(posix_spawn_file_actions_t*, int);
}

#pragma GCC poison posix_spawn_file_actions_addclosefrom_np posix_spawn_file_actions_addtcsetpgrp_np

#endif
