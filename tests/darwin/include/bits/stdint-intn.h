// Darwin's exact-width types (xnu bsd/sys/_types/_int64_t.h): int64_t is long long, not long.
#ifndef _BITS_STDINT_INTN_H
#define _BITS_STDINT_INTN_H 1
#include <bits/types.h>
typedef __int8_t int8_t;
typedef __int16_t int16_t;
typedef __int32_t int32_t;
typedef long long int64_t;
#endif
