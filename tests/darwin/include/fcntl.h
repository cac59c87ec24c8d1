// Darwin's additions to <fcntl.h> (xnu bsd/sys/fcntl.h): its own open flags and commands, and
// the filesec calls that carry an ACL.
#include_next <fcntl.h>

#ifndef VEXMO_DARWIN_FCNTL_H
#define VEXMO_DARWIN_FCNTL_H

#include <sys/stat.h>

#define O_EVTONLY 0x00008000
#define O_SYMLINK 0x00200000
#define O_NOFOLLOW_ANY 0x20000000
#define O_EXEC 0x40000000
#define AT_SYMLINK_NOFOLLOW_ANY 0x0800
#define F_NOCACHE 48
#define F_GETPATH 50
// fsync on Darwin may leave data in the drive's own cache; this command also asks the drive to
// flush it.
#define F_FULLFSYNC 51

typedef enum {
  FILESEC_OWNER = 1,
  FILESEC_GROUP = 2,
  FILESEC_UUID = 3,
  FILESEC_MODE = 4,
  FILESEC_ACL = 5,
  FILESEC_GRPUUID = 6,
  FILESEC_ACL_RAW = 100,
  FILESEC_ACL_ALLOCSIZE = 101
} filesec_property_t;

extern "C" {
// The filesec stands where open takes a mode. One from filesec_init or filesec_dup belongs to the
// caller, who releases it with filesec_free.
int openx_np(const char*, int, filesec_t);
filesec_t filesec_init(void);
filesec_t filesec_dup(filesec_t);
void filesec_free(filesec_t);
int filesec_get_property(filesec_t, filesec_property_t, void*);
int filesec_query_property(filesec_t, filesec_property_t, int*);
int filesec_set_property(filesec_t, filesec_property_t, const void*);
int filesec_unset_property(filesec_t, filesec_property_t);
}
// Marker values for the pointer argument of filesec_set_property, not addresses to read from.
#define _FILESEC_UNSET_PROPERTY ((void*)0)
#define _FILESEC_REMOVE_ACL ((void*)1)

#endif
