// Darwin's format macros for 64-bit types, which are long long there (Libc include/inttypes.h).
#include_next <inttypes.h>
#undef PRId64
#define PRId64 "lld"
#undef PRIi64
#define PRIi64 "lli"
#undef PRIu64
#define PRIu64 "llu"
#undef PRIx64
#define PRIx64 "llx"
#undef PRIX64
#define PRIX64 "llX"
#undef PRIo64
#define PRIo64 "llo"
#undef SCNd64
#define SCNd64 "lld"
#undef SCNu64
#define SCNu64 "llu"
