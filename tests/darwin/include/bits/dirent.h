// Darwin's struct dirent with 64-bit inodes (xnu bsd/sys/dirent.h, __DARWIN_STRUCT_DIRENTRY):
// d_seekoff and d_namlen, no d_off, and names up to 1024 bytes.
struct dirent {
  __uint64_t d_ino;
  __uint64_t d_seekoff;
  __uint16_t d_reclen;
  __uint16_t d_namlen;
  __uint8_t d_type;
  char d_name[1024];
};

#define d_fileno d_ino

#define _DIRENT_HAVE_D_NAMLEN
#define _DIRENT_HAVE_D_RECLEN
#undef _DIRENT_HAVE_D_OFF
#define _DIRENT_HAVE_D_TYPE
#define _DIRENT_MATCHES_DIRENT64 0
