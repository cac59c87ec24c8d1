// Darwin's widths for the types glibc builds from these macros (xnu bsd/sys/_types.h,
// bsd/arm/_types.h, bsd/i386/_types.h): mode_t and nlink_t are 16 bits, dev_t, blksize_t and
// suseconds_t 32, off_t, blkcnt_t and rlim_t are long long.
#include_next <bits/typesizes.h>

#undef __MODE_T_TYPE
#define __MODE_T_TYPE __U16_TYPE
#undef __NLINK_T_TYPE
#define __NLINK_T_TYPE __U16_TYPE
#undef __DEV_T_TYPE
#define __DEV_T_TYPE __S32_TYPE
#undef __BLKSIZE_T_TYPE
#define __BLKSIZE_T_TYPE __S32_TYPE
#undef __SUSECONDS_T_TYPE
#define __SUSECONDS_T_TYPE __S32_TYPE
#undef __OFF_T_TYPE
#define __OFF_T_TYPE signed long long int
#undef __BLKCNT_T_TYPE
#define __BLKCNT_T_TYPE signed long long int
#undef __RLIM_T_TYPE
#define __RLIM_T_TYPE unsigned long long int
