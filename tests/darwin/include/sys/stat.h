// Darwin's additions to <sys/stat.h> (xnu bsd/sys/stat.h): file flags and the calls that set
// them, and the ACL-carrying filesec forms.
#include_next <sys/stat.h>

#ifndef VEXMO_DARWIN_SYS_STAT_H
#define VEXMO_DARWIN_SYS_STAT_H

typedef struct _filesec* filesec_t;

#define UF_SETTABLE 0x0000ffff
#define UF_NODUMP 0x00000001
#define UF_IMMUTABLE 0x00000002
#define UF_APPEND 0x00000004
#define UF_OPAQUE 0x00000008
#define UF_COMPRESSED 0x00000020
#define UF_TRACKED 0x00000040
#define UF_DATAVAULT 0x00000080
#define UF_HIDDEN 0x00008000
#define SF_SUPPORTED 0x009f0000
#define SF_SETTABLE 0x3fff0000
#define SF_ARCHIVED 0x00010000
#define SF_IMMUTABLE 0x00020000
#define SF_APPEND 0x00040000
#define SF_RESTRICTED 0x00080000
#define SF_NOUNLINK 0x00100000
#define SF_FIRMLINK 0x00800000
#define SF_DATALESS 0x40000000

extern "C" {
int chflags(const char*, __uint32_t);
int chmodx_np(const char*, filesec_t);
int fchflags(int, __uint32_t);
int fchmodx_np(int, filesec_t);
int fstatx_np(int, struct stat*, filesec_t);
int lchflags(const char*, __uint32_t);
int lstatx_np(const char*, struct stat*, filesec_t);
int statx_np(const char*, struct stat*, filesec_t);
}

#endif
