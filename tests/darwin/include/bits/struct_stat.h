// Darwin's struct stat with 64-bit inodes (xnu bsd/sys/stat.h, __DARWIN_STRUCT_STAT64): times
// are st_atimespec and friends, and st_flags holds the file flags.
#ifndef _BITS_STRUCT_STAT_H
#define _BITS_STRUCT_STAT_H 1

struct stat {
  __dev_t st_dev;
  __mode_t st_mode;
  __nlink_t st_nlink;
  __uint64_t st_ino;
  __uid_t st_uid;
  __gid_t st_gid;
  __dev_t st_rdev;
  struct timespec st_atimespec;
  struct timespec st_mtimespec;
  struct timespec st_ctimespec;
  struct timespec st_birthtimespec;
  __off_t st_size;
  __blkcnt_t st_blocks;
  __blksize_t st_blksize;
  __uint32_t st_flags;
  __uint32_t st_gen;
  __int32_t st_lspare;
  __int64_t st_qspare[2];
};

#define st_atime st_atimespec.tv_sec
#define st_mtime st_mtimespec.tv_sec
#define st_ctime st_ctimespec.tv_sec
#define st_birthtime st_birthtimespec.tv_sec

#define _STATBUF_ST_BLKSIZE
#define _STATBUF_ST_RDEV

#endif
